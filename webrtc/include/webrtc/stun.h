#pragma once
// STUN messages (RFC 8489, RFC 5389): decoding with bounds on everything a
// peer controls, MESSAGE-INTEGRITY (HMAC-SHA1 over a short-term password)
// and FINGERPRINT (CRC-32 xor 0x5354554E). Used by the ICE agent and by the
// phone link's own STUN client.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <base/error.h>

#include "webrtc/address.h"

namespace webrtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Limits on decoded input. A message longer than kMaxMessageSize, with more
// than kMaxAttributes attributes, a USERNAME longer than kMaxUsername bytes or
// an error reason longer than kMaxReason bytes is refused.
inline constexpr size_t kMaxMessageSize = 2048;  // the largest datagram the sockets hand in
inline constexpr size_t kMaxAttributes = 64;
inline constexpr size_t kMaxUsername = 513;
inline constexpr size_t kMaxReason = 763;

enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };
inline constexpr uint16_t kBinding = 0x001;

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

struct ErrorCode {
  uint16_t code = 0;  // 300..699, e.g. 400, 401, 487
  std::string reason;
};

// A decoded message: the attributes the stack reads, the rest skipped.
struct Message {
  Class cls = Class::Request;
  uint16_t method = kBinding;
  TransactionId transaction_id{};
  std::optional<std::string> username;
  std::optional<uint32_t> priority;
  std::optional<uint64_t> ice_controlling;
  std::optional<uint64_t> ice_controlled;
  bool use_candidate = false;
  std::optional<SocketAddress> mapped_address;
  std::optional<SocketAddress> xor_mapped_address;
  std::optional<ErrorCode> error;
  // Comprehension-required attribute types (below 0x8000) this codec does not know.
  std::vector<uint16_t> unknown_required;
  bool has_fingerprint = false;
  // Where MESSAGE-INTEGRITY starts in the decoded bytes; none when absent.
  // Attributes after it (other than FINGERPRINT) are ignored.
  std::optional<size_t> integrity_offset;
};

// Cheap test for the demultiplexer: the top two bits are zero, the magic
// cookie is in place and the length field matches the datagram.
bool looks_like_stun(std::span<const uint8_t> bytes);

// Decodes one message. Refused: a bad header, an attribute that runs past the
// end, a known attribute of the wrong size, a FINGERPRINT that is not last or
// does not match, and anything over the limits above. The error text never
// carries attribute contents.
base::Result<Message> decode(std::span<const uint8_t> bytes);

// True when `message` (decoded from `bytes`) carries a MESSAGE-INTEGRITY that
// matches `key`. Compared in constant time.
bool check_integrity(std::span<const uint8_t> bytes, const Message& message, std::string_view key);

// Writes a message attribute by attribute, in the order of the calls, then
// MESSAGE-INTEGRITY and FINGERPRINT. Padding bytes are `padding` (zero unless
// a known byte pattern must be reproduced).
class Writer {
 public:
  Writer(Class cls, uint16_t method, const TransactionId& transaction_id, uint8_t padding = 0);

  Writer& username(std::string_view name);
  Writer& software(std::string_view text);
  Writer& priority(uint32_t value);
  Writer& ice_controlled(uint64_t tie_breaker);
  Writer& ice_controlling(uint64_t tie_breaker);
  Writer& use_candidate();
  Writer& xor_mapped_address(const SocketAddress& address);
  Writer& error_code(uint16_t code, std::string_view reason);
  Writer& attribute(uint16_t type, std::span<const uint8_t> value);

  // The finished message (the writer is empty afterwards); with `integrity_key` a MESSAGE-INTEGRITY keyed with
  // it, with `fingerprint` a FINGERPRINT last.
  std::vector<uint8_t> finish(std::optional<std::string_view> integrity_key, bool fingerprint);

 private:
  std::vector<uint8_t> bytes_;
  uint8_t padding_;
};

// CRC-32 (ISO-HDLC) of the bytes, as FINGERPRINT uses before its xor.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace webrtc::stun
