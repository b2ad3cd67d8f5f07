#pragma once
// The data-channel establishment protocol: DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried on the channel's own SCTP stream with PPID 50.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <base/error.h>

#include "webrtc/transport.h"

namespace webrtc::dcep {

// SCTP payload protocol identifiers of data channels.
inline constexpr uint32_t ppid_control = 50;
inline constexpr uint32_t ppid_string = 51;
inline constexpr uint32_t ppid_binary = 53;
inline constexpr uint32_t ppid_string_empty = 56;
inline constexpr uint32_t ppid_binary_empty = 57;

inline constexpr uint8_t message_ack = 0x02;
inline constexpr uint8_t message_open = 0x03;

// Channel types; the high bit means unordered.
enum class ChannelType : uint8_t {
  Reliable = 0x00,
  PartialReliableRexmit = 0x01,
  PartialReliableTimed = 0x02,
  ReliableUnordered = 0x80,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimedUnordered = 0x82,
};

struct Open {
  ChannelType type = ChannelType::Reliable;
  uint16_t priority = 0;
  // Retransmissions or lifetime in ms, by type; 0 for reliable channels.
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

// Decodes a DATA_CHANNEL_OPEN. Refuses a wrong message type, an unknown
// channel type, and lengths that do not add up to the message's size.
base::Result<Open> decode_open(std::span<const uint8_t> message);
Bytes encode_open(const Open& open);
Bytes encode_ack();

// The channel as the transport reports it.
ChannelOpened to_event(uint16_t stream, const Open& open);

}  // namespace webrtc::dcep
