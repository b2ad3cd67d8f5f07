/*
 * Encodes and decodes the messages that open a data channel, and turns a decoded open into the
 * event the transport reports. Numbers are big-endian and pass through small read and put helpers
 * without bounds checks, so decode_open tests the size before it reads. A 12-byte header holds the
 * two text lengths at offsets 8 and 10; label and protocol follow it in that order.
 */
#include "dcep.h"

namespace webrtc::dcep {
namespace {

constexpr size_t header_size = 12;

uint16_t read16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t read32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Guards the cast to ChannelType in decode_open, which by itself would take any byte.
bool known_type(uint8_t type) {
  switch (type) {
    case 0x00: case 0x01: case 0x02: case 0x80: case 0x81: case 0x82: return true;
    default: return false;
  }
}

}  // namespace

base::Result<Open> decode_open(std::span<const uint8_t> message) {
  if (message.size() < header_size) return base::fail("DATA_CHANNEL_OPEN of {} bytes is too short", message.size());
  if (message[0] != message_open) return base::fail("not a DATA_CHANNEL_OPEN (type {})", message[0]);
  if (!known_type(message[1])) return base::fail("unknown channel type {:#04x}", message[1]);
  // Two 16-bit lengths held in size_t cannot overflow the sum below. The match must be exact: a
  // 4-byte label and no protocol need 12 + 4 + 0 = 16 bytes.
  size_t label_length = read16(message, 8);
  size_t protocol_length = read16(message, 10);
  if (header_size + label_length + protocol_length != message.size())
    return base::fail("DATA_CHANNEL_OPEN lengths {} and {} do not fit its {} bytes", label_length, protocol_length,
                      message.size());
  Open open;
  open.type = static_cast<ChannelType>(message[1]);
  open.priority = read16(message, 2);
  open.reliability = read32(message, 4);
  auto text = [&](size_t at, size_t length) {
    return std::string(reinterpret_cast<const char*>(message.data() + at), length);
  };
  open.label = text(header_size, label_length);
  open.protocol = text(header_size + label_length, protocol_length);
  return open;
}

Bytes encode_open(const Open& open) {
  Bytes out{message_open, static_cast<uint8_t>(open.type)};
  put16(out, open.priority);
  put32(out, open.reliability);
  // Lengths have 16 bits on the wire, so label and protocol must each be at most 65535 bytes.
  put16(out, static_cast<uint16_t>(open.label.size()));
  put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Bytes encode_ack() { return {message_ack}; }

ChannelOpened to_event(uint16_t stream, const Open& open) {
  ChannelOpened event;
  event.id = stream;
  event.label = open.label;
  event.protocol = open.protocol;
  // The type byte is split in two: 0x81 has the high bit set, so unordered, and low bits 0x01, so
  // reliability is a retransmission count. For a reliable type neither limit is set.
  uint8_t type = static_cast<uint8_t>(open.type);
  event.ordered = (type & 0x80) == 0;
  if ((type & 0x7F) == 0x01) event.max_retransmits = open.reliability;
  if ((type & 0x7F) == 0x02) event.max_packet_life_time_ms = open.reliability;
  event.priority = open.priority;
  return event;
}

}  // namespace webrtc::dcep
