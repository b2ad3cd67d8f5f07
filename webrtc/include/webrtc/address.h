#pragma once
// IP and socket addresses as the WebRTC stack sees them: plain values with
// exact equality (family, bytes, port; for IPv6 also flow information and
// scope), parsed from and written as text.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webrtc {

enum class Family : uint8_t { V4, V6 };

struct IpAddress {
  Family family = Family::V4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted IPv4 or IPv6 text (no brackets, no zone); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  size_t size() const { return family == Family::V4 ? 4 : 16; }
  bool is_unspecified() const;
  bool is_loopback() const;
  bool is_multicast() const;
  // 255.255.255.255 (IPv6 has no broadcast).
  bool is_broadcast() const;
  // 169.254.0.0/16 or fe80::/10.
  bool is_link_local() const;
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  uint32_t flow_info = 0;  // IPv6 only
  uint32_t scope_id = 0;   // IPv6 only

  // "1.2.3.4:5" or "[2001:db8::1]:5"; none for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // IPv4 as a.b.c.d:port, IPv6 in square brackets, as in [2001:db8::1]:50000.
  std::string to_string() const;

  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace webrtc
