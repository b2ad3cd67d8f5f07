/*
 * Builds the STUN request bytes, reads the mapped address out of the reply, and keeps the retry
 * timing between them; it touches no socket and no clock. A run begins with start(), after which
 * step() is polled with the current time and says when to send. The transaction id given to
 * start() ties replies to the run and also forms part of the IPv6 unmasking key. The remaining
 * helpers choose addresses and take apart or rebuild candidate text.
 */
#include "rtc/stun_client.h"

#include <algorithm>

namespace peer {

namespace {

constexpr std::array<uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

// Big-endian read without a bounds check: callers must make sure that at + 1 lies inside the span.
uint16_t read_u16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// An optional "+", then one or more decimal digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or below before the next multiplication, so
    // the 32-bit arithmetic cannot wrap however long the digit string is. Leading zeros are fine:
    // "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Length of the Unicode white-space character at the start of `text`, or 0.
size_t white_space_at(std::string_view text) {
  const auto u = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  // The remaining forms are three bytes long, so this check must come before u(2) is read.
  if (text.size() < 3) return 0;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  const unsigned char t = u(2);
  if (c == 0xE2 && u(1) == 0x80 && ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF))
    return 3;                                                // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode white-space character that ends `text`, or 0.
size_t white_space_before_end(std::string_view text) {
  // Tries suffixes of one, two and three bytes and accepts one only if the character fills it
  // exactly. For "a" followed by C2 A0, the suffix A0 alone gives 0, then C2 A0 gives 2, so 2 is
  // returned.
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n)
    if (white_space_at(text.substr(text.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::optional<StunServerUrl> parse_stun_url(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  if (url.size() < kScheme.size() || !url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // Without a "?" find() gives npos, and substr then keeps the whole text.
  rest = rest.substr(0, rest.find('?'));

  StunServerUrl out;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    // Text after the bracket that does not begin with ":" is ignored and the default port stays.
    // "[::1]:5000" gives host "::1" and port 5000.
    if (!after.starts_with(':')) return out;
    const auto port = parse_port(after.substr(1));
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(rest);
    return out;
  }
  // A colon promises a port, so "stun:host:" is refused, not given the default.
  const auto port = parse_port(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  out.host = std::string(rest.substr(0, colon));
  out.port = *port;
  return out;
}

std::array<uint8_t, 20> build_binding_request(const TransactionId& id) {
  // The unnamed elements are zero-initialised; bytes 2 and 3 are the zero length, since no
  // attributes follow the 20-byte header.
  std::array<uint8_t, 20> out{0x00, 0x01, 0x00, 0x00};
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), out.begin() + 4);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

bool is_binding_success_for(std::span<const uint8_t> bytes, const TransactionId& id) {
  // The size test comes first because the later comparisons read up to byte 19. The length field
  // in bytes 2 and 3 is left to parse_stun_response.
  return bytes.size() >= 20 && bytes[0] == 0x01 && bytes[1] == 0x01 &&
         std::equal(kMagicCookie.begin(), kMagicCookie.end(), bytes.begin() + 4) &&
         std::equal(id.begin(), id.end(), bytes.begin() + 8);
}

std::optional<webrtc::SocketAddress> parse_mapped_address(std::span<const uint8_t> value, bool xored,
                                                          const TransactionId& id) {
  if (value.size() <= 3) return std::nullopt;
  const uint8_t family = value[1];
  webrtc::SocketAddress out;
  out.port = read_u16(value, 2);
  // The port is masked with the first two cookie bytes: 33 26 on the wire becomes 0x1234, port
  // 4660.
  if (xored) out.port ^= 0x2112;
  // The address mask is the cookie followed by the transaction id, 4 + 12 = 16 bytes. IPv4 uses
  // just the cookie part, so only IPv6 results depend on the id.
  std::array<uint8_t, 16> mask{};
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), mask.begin());
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  size_t size = 0;
  // Four leading bytes plus the address make 8 for IPv4 and 20 for IPv6. Longer values are
  // accepted and their tail is ignored.
  if (family == 1 && value.size() >= 8) {
    out.ip.family = webrtc::Family::V4;
    size = 4;
  } else if (family == 2 && value.size() >= 20) {
    out.ip.family = webrtc::Family::V6;
    size = 16;
  } else {
    return std::nullopt;
  }
  // With the mask, E1 BA A5 40 becomes C0 A8 01 02, which is 192.168.1.2.
  for (size_t i = 0; i < size; ++i) out.ip.bytes[i] = value[4 + i] ^ (xored ? mask[i] : 0);
  return out;
}

std::optional<webrtc::SocketAddress> parse_stun_response(std::span<const uint8_t> bytes, const TransactionId& id) {
  if (!is_binding_success_for(bytes, id)) return std::nullopt;
  const size_t length = read_u16(bytes, 2);
  if (length + 20 > bytes.size() || length < 4) return std::nullopt;
  // The declared length bounds the walk, so bytes after the message are never read as attributes.
  const std::span<const uint8_t> attributes = bytes.subspan(20, length);

  std::optional<webrtc::SocketAddress> mapped;
  size_t at = 0;
  // One to three leftover bytes cannot hold an attribute header and end the walk without an error.
  while (at + 4 <= attributes.size()) {
    const uint16_t type = read_u16(attributes, at);
    const size_t value_length = read_u16(attributes, at + 2);
    if (at + 4 + value_length > attributes.size()) return std::nullopt;
    const auto value = attributes.subspan(at + 4, value_length);
    // Returns even when the value is malformed, so a bad one yields none and does not fall back to
    // an earlier MAPPED-ADDRESS.
    if (type == kXorMappedAddress) return parse_mapped_address(value, true, id);
    if (type == kMappedAddress) mapped = parse_mapped_address(value, false, id);
    // Values are padded to a multiple of four: a 5-byte value advances by 4 + 8 = 12. If the last
    // attribute lacks its padding, the offset passes the end and the loop stops.
    at += 4 + (value_length + 3) / 4 * 4;
  }
  return mapped;
}

void StunClient::start(const webrtc::SocketAddress& server_address, const webrtc::SocketAddress& base_address,
                       const TransactionId& id, webrtc::Instant now) {
  server = server_address;
  base = base_address;
  transaction_id = id;
  attempts = 0;
  next_send = now;
}

StunClient::Step StunClient::step(webrtc::Instant now) {
  if (!next_send || *next_send > now) return Step::Idle;
  // Reached only once the wait after the fifth send has run out, so the last request gets its full
  // time for an answer.
  if (attempts >= 5) {
    next_send.reset();
    return Step::GiveUp;
  }
  ++attempts;
  // The wait doubles from 1 s to 2, 4 and 8 s; capping the shift at 4 keeps it at 8 s after the
  // fifth send. It counts from now, not from the planned time, so a late call shifts the rest of
  // the schedule.
  next_send = now + std::chrono::milliseconds(500) * (1u << std::min<uint32_t>(attempts, 4));
  return Step::Send;
}

std::optional<webrtc::SocketAddress> choose_stun_base(const std::vector<webrtc::SocketAddress>& locals,
                                                      const webrtc::SocketAddress& server,
                                                      const std::optional<webrtc::IpAddress>& routed) {
  // A routed address that matches no local socket is not an error; the search by family below
  // takes over.
  if (routed) {
    for (const auto& local : locals)
      if (local.ip == *routed) return local;
  }
  for (const auto& local : locals)
    if (local.ip.family == server.ip.family && !local.ip.is_loopback()) return local;
  return std::nullopt;
}

std::optional<webrtc::SocketAddress> pick_stun_server_address(const std::vector<webrtc::SocketAddress>& resolved) {
  for (const auto& address : resolved)
    if (address.ip.family == webrtc::Family::V4) return address;
  if (resolved.empty()) return std::nullopt;
  return resolved.front();
}

// The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (const size_t n = white_space_at(text.substr(i)); n > 0) {
      if (i > start) out.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) out.push_back(text.substr(start, i - start));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (const size_t n = white_space_at(text)) text.remove_prefix(n);
  while (const size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

// Fields count from zero here: in "candidate:1 1 udp 1 abc.local 50000" index 4 is the host and
// index 5 the port.
std::optional<LocalCandidateLookup> local_candidate_lookup(std::string_view candidate) {
  const auto fields = split_white_space(candidate);
  if (fields.size() < 6) return std::nullopt;
  const auto port = parse_port(fields[5]);
  if (!port) return std::nullopt;
  return LocalCandidateLookup{std::string(fields[4]), *port};
}

std::optional<std::string> rewrite_local_candidate(std::string_view candidate,
                                                   const std::vector<webrtc::IpAddress>& resolved) {
  auto fields = split_white_space(candidate);
  if (fields.size() < 5 || resolved.empty()) return std::nullopt;
  const auto v4 = std::find_if(resolved.begin(), resolved.end(),
                               [](const webrtc::IpAddress& ip) { return ip.family == webrtc::Family::V4; });
  // Must stay alive through the loop below, which takes a view of it.
  const std::string address = (v4 != resolved.end() ? *v4 : resolved.front()).to_string();
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += i == 4 ? std::string_view(address) : fields[i];
  }
  return out;
}

}  // namespace peer
