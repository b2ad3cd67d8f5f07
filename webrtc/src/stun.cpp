/*
 * Reads and writes STUN messages with the attributes that ICE uses. decode checks the framing,
 * walks the attributes and notes where the integrity attribute starts; it has no key, so
 * check_integrity verifies the MAC afterwards over the same bytes. Writer goes the other way: the
 * constructor lays down the header, attribute calls append to it, and finish adds integrity, then
 * fingerprint, and returns the buffer. Both trailers cover the header's length field, which is why
 * it is rewritten before each is computed.
 */
#include "webrtc/stun.h"

#include <openssl/crypto.h>

#include <cstring>

#include "webrtc/crypto.h"

namespace webrtc::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegritySize = 20;

// These readers take big-endian values and check no bounds, so callers must first make sure the
// bytes are there.
uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t read64(const uint8_t* p) { return uint64_t(read32(p)) << 32 | read32(p + 4); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}
void set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = uint8_t(v >> 8);
  out[at + 1] = uint8_t(v);
}

// The pieces are hashed as one continuous run, which lets check_integrity put a changed header
// before the original body without copying the body.
std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::span<const ByteView> pieces) {
  ByteView k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  return default_crypto_provider().hmac_sha1.hmac_sha1(k, pieces);
}

// Reads a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value.
std::optional<SocketAddress> read_address(const uint8_t* v, size_t len, bool xored, const uint8_t* header) {
  // A reserved byte, the family and the port come first, so 4 bytes must exist before v[1] is
  // read. The full value is then exactly 8 bytes for IPv4 or 20 for IPv6.
  if (len < 4) return std::nullopt;
  SocketAddress address;
  uint8_t family = v[1];
  address.port = read16(v + 2);
  if (family == 0x01) {
    if (len != 8) return std::nullopt;
    std::memcpy(address.ip.bytes.data(), v + 4, 4);
  } else if (family == 0x02) {
    if (len != 20) return std::nullopt;
    address.ip.family = Family::V6;
    std::memcpy(address.ip.bytes.data(), v + 4, 16);
  } else {
    return std::nullopt;
  }
  // The port is masked with the cookie's upper half, 0x2112, so 0x3326 on the wire is port 0x1234.
  // An IPv4 address uses only the cookie; an IPv6 address uses the transaction id as well.
  if (xored) {
    address.port ^= uint16_t(kMagicCookie >> 16);
    // The cookie and the transaction id follow each other in the header.
    for (size_t i = 0; i < address.ip.size(); ++i) address.ip.bytes[i] ^= header[4 + i];
  }
  return address;
}

}  // namespace

// The common reflected CRC-32, which gives 0xCBF43926 for the text "123456789". The table is built
// on the first call and then shared.
uint32_t crc32(std::span<const uint8_t> bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The size test comes first so that the header reads stay in range. The length field leaves out
// the 20-byte header: a message without attributes has length 0, and one with a single 4-byte
// value has length 8 and 28 bytes in all. Trailing bytes make the test fail.
bool looks_like_stun(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || (bytes[0] & 0xC0) != 0) return false;
  if (read32(bytes.data() + 4) != kMagicCookie) return false;
  size_t length = read16(bytes.data() + 2);
  return length % 4 == 0 && length + kHeaderSize == bytes.size();
}

base::Result<Message> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxMessageSize) return base::fail("stun message over {} bytes", kMaxMessageSize);
  if (!looks_like_stun(bytes)) return base::fail("not a stun message");
  const uint8_t* data = bytes.data();
  Message message;
  uint16_t type = read16(data);
  // The class bits sit at positions 4 and 8, between the method bits. Type 0x0101 gives method 1
  // and class 2, a success response.
  message.method = uint16_t((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  message.cls = Class(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(message.transaction_id.data(), data + 8, 12);

  size_t at = kHeaderSize;
  size_t count = 0;
  while (at < bytes.size()) {
    if (++count > kMaxAttributes) return base::fail("stun message with over {} attributes", kMaxAttributes);
    if (bytes.size() - at < 4) return base::fail("truncated stun attribute");
    uint16_t attr_type = read16(data + at);
    size_t len = read16(data + at + 2);
    // Values are padded to a multiple of 4, so a length of 5 takes 8 bytes. The next test
    // subtracts from the bytes left, which cannot wrap because at least 4 remain.
    size_t padded = (len + 3) & ~size_t(3);
    if (padded > bytes.size() - at - 4) return base::fail("stun attribute runs past the message");
    const uint8_t* v = data + at + 4;
    // Keeps the attribute's start after at moves on; the CRC range and integrity_offset both need
    // it.
    size_t here = at;
    at += 4 + padded;

    // FINGERPRINT has to be the last attribute, so anything after it fails the whole message.
    if (message.has_fingerprint) return base::fail("stun attribute after fingerprint");
    if (attr_type == attr::kFingerprint) {
      if (len != 4) return base::fail("bad stun fingerprint");
      // The CRC covers everything before the attribute, with the length as sent.
      uint32_t expected = crc32(bytes.subspan(0, here)) ^ kFingerprintXor;
      if (read32(v) != expected) return base::fail("stun fingerprint mismatch");
      message.has_fingerprint = true;
      continue;
    }
    // Later attributes lie outside the MAC, so their contents must not reach the message as if
    // they were authenticated.
    if (message.integrity_offset) continue;  // only FINGERPRINT counts after integrity

    switch (attr_type) {
      case attr::kMessageIntegrity:
        if (len != kIntegritySize) return base::fail("bad stun message integrity");
        message.integrity_offset = here;
        break;
      case attr::kUsername:
        if (len > kMaxUsername) return base::fail("stun username over {} bytes", kMaxUsername);
        message.username = std::string(reinterpret_cast<const char*>(v), len);
        break;
      case attr::kPriority:
        if (len != 4) return base::fail("bad stun priority");
        message.priority = read32(v);
        break;
      case attr::kIceControlling:
        if (len != 8) return base::fail("bad stun ice-controlling");
        message.ice_controlling = read64(v);
        break;
      case attr::kIceControlled:
        if (len != 8) return base::fail("bad stun ice-controlled");
        message.ice_controlled = read64(v);
        break;
      case attr::kUseCandidate:
        if (len != 0) return base::fail("bad stun use-candidate");
        message.use_candidate = true;
        break;
      case attr::kMappedAddress:
      case attr::kXorMappedAddress: {
        bool xored = attr_type == attr::kXorMappedAddress;
        auto address = read_address(v, len, xored, data);
        if (!address) return base::fail("bad stun address");
        (xored ? message.xor_mapped_address : message.mapped_address) = *address;
        break;
      }
      case attr::kErrorCode: {
        if (len < 4) return base::fail("bad stun error code");
        if (len - 4 > kMaxReason) return base::fail("stun error reason over {} bytes", kMaxReason);
        // The hundreds digit and the remainder are stored apart: 4 and 87 give 487. The limit of
        // 99 is needed because 3 and 150 would otherwise pass as 450.
        uint16_t code = uint16_t((v[2] & 0x07) * 100 + v[3]);
        if (code < 300 || code > 699 || v[3] > 99) return base::fail("bad stun error code");
        message.error = ErrorCode{code, std::string(reinterpret_cast<const char*>(v + 4), len - 4)};
        break;
      }
      default:
        // Types below 0x8000 must be understood by the receiver, so they are collected for the
        // caller to act on; higher ones may be ignored.
        if (attr_type < 0x8000) message.unknown_required.push_back(attr_type);
        break;
    }
  }
  return message;
}

// The message must have been decoded from these same bytes, because its offset is used to find the
// MAC. A missing attribute returns false just as a wrong MAC does.
bool check_integrity(std::span<const uint8_t> bytes, const Message& message, std::string_view key) {
  if (!message.integrity_offset) return false;
  size_t at = *message.integrity_offset;
  if (at + 4 + kIntegritySize > bytes.size() || at < kHeaderSize) return false;
  // The MAC covers the message up to the attribute, with the length field set
  // as if MESSAGE-INTEGRITY were the last attribute.
  std::array<uint8_t, kHeaderSize> header;
  std::copy(bytes.begin(), bytes.begin() + kHeaderSize, header.begin());
  // With the attribute at offset 40 the length becomes 40 + 4 + 20 - 20 = 44, which leaves out a
  // fingerprint that follows. Only the copied header is changed.
  const auto length = uint16_t(at + 4 + kIntegritySize - kHeaderSize);
  header[2] = uint8_t(length >> 8);
  header[3] = uint8_t(length);
  const ByteView pieces[] = {header, bytes.subspan(kHeaderSize, at - kHeaderSize)};
  auto mac = hmac_sha1(key, pieces);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guessed MAC was right.
  return CRYPTO_memcmp(mac.data(), bytes.data() + at + 4, kIntegritySize) == 0;
}

// Spreads the bits the opposite way to decode: method 1 with class 2 gives 0x0101. The length
// stays 0 until finish sets it.
Writer::Writer(Class cls, uint16_t method, const TransactionId& transaction_id, uint8_t padding) : padding_(padding) {
  uint16_t c = uint16_t(cls);
  uint16_t type = uint16_t((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 | (c & 1) << 4 | (c & 2) << 7);
  put16(bytes_, type);
  put16(bytes_, 0);
  put32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), transaction_id.begin(), transaction_id.end());
}

// The length field holds the size without padding: a 5-byte value is written as 5 and followed by
// 3 padding bytes. The value must not point into bytes_, which may move as it grows.
Writer& Writer::attribute(uint16_t type, std::span<const uint8_t> value) {
  put16(bytes_, type);
  put16(bytes_, uint16_t(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  while (bytes_.size() % 4) bytes_.push_back(padding_);
  return *this;
}

Writer& Writer::username(std::string_view name) {
  return attribute(attr::kUsername, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

Writer& Writer::software(std::string_view text) {
  return attribute(attr::kSoftware, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Writer& Writer::priority(uint32_t value) {
  uint8_t v[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return attribute(attr::kPriority, v);
}

static std::array<uint8_t, 8> be64(uint64_t value) {
  std::array<uint8_t, 8> v{};
  for (int i = 0; i < 8; ++i) v[i] = uint8_t(value >> (56 - 8 * i));
  return v;
}

Writer& Writer::ice_controlled(uint64_t tie_breaker) { return attribute(attr::kIceControlled, be64(tie_breaker)); }
Writer& Writer::ice_controlling(uint64_t tie_breaker) { return attribute(attr::kIceControlling, be64(tie_breaker)); }
Writer& Writer::use_candidate() { return attribute(attr::kUseCandidate, {}); }

// Reads the cookie and transaction id back from bytes_, where the constructor put them, so the
// mask matches the one read_address removes.
Writer& Writer::xor_mapped_address(const SocketAddress& address) {
  std::vector<uint8_t> v;
  v.push_back(0);
  v.push_back(address.ip.family == Family::V4 ? 0x01 : 0x02);
  put16(v, uint16_t(address.port ^ (kMagicCookie >> 16)));
  for (size_t i = 0; i < address.ip.size(); ++i) v.push_back(uint8_t(address.ip.bytes[i] ^ bytes_[4 + i]));
  return attribute(attr::kXorMappedAddress, v);
}

Writer& Writer::error_code(uint16_t code, std::string_view reason) {
  // Two zero bytes, then the code split as decode expects: 487 becomes 4 and 87.
  std::vector<uint8_t> v = {0, 0, uint8_t(code / 100), uint8_t(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return attribute(attr::kErrorCode, v);
}

// Integrity has to come before the fingerprint, whose CRC also covers it. The buffer is moved out,
// so the Writer is finished after this call.
std::vector<uint8_t> Writer::finish(std::optional<std::string_view> integrity_key, bool fingerprint) {
  if (integrity_key) {
    // Counts the attribute that is about to be added: 40 bytes so far give 44, the same length
    // check_integrity rebuilds.
    set16(bytes_, 2, uint16_t(bytes_.size() + 4 + kIntegritySize - kHeaderSize));
    const ByteView pieces[] = {bytes_};
    auto mac = hmac_sha1(*integrity_key, pieces);
    attribute(attr::kMessageIntegrity, mac);
  }
  if (fingerprint) {
    // The 8 is the attribute's 4-byte header and 4-byte CRC: 64 bytes so far give a length of 52.
    set16(bytes_, 2, uint16_t(bytes_.size() + 8 - kHeaderSize));
    uint32_t crc = crc32(bytes_) ^ kFingerprintXor;
    uint8_t v[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    attribute(attr::kFingerprint, v);
  }
  // Sets the length when neither trailer was requested; otherwise it writes the same number again.
  set16(bytes_, 2, uint16_t(bytes_.size() - kHeaderSize));
  return std::move(bytes_);
}

}  // namespace webrtc::stun
