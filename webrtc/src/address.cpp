/*
 * Converts IPv4 and IPv6 addresses, with or without a port, between text and bytes, and tests them
 * for special ranges. The socket-address parser cuts its text into host and port, hands the host
 * to the IP parser, then checks that brackets and family agree. Both formatters write a form the
 * parsers accept, so a value survives the round trip.
 */
#include "webrtc/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace webrtc {

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddress ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  // IPv4 goes first because a new IpAddress already carries that family; the family must change
  // before the IPv6 try so that a match is labelled correctly.
  ip.family = Family::V6;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IpAddress::is_unspecified() const {
  for (size_t i = 0; i < size(); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool IpAddress::is_loopback() const {
  if (family == Family::V4) return bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IpAddress::is_multicast() const {
  // First byte 224 to 239: 239 is 0xEF, and 0xEF & 0xF0 gives 0xE0.
  if (family == Family::V4) return (bytes[0] & 0xF0) == 0xE0;
  return bytes[0] == 0xFF;
}

bool IpAddress::is_broadcast() const {
  return family == Family::V4 && bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
}

bool IpAddress::is_link_local() const {
  if (family == Family::V4) return bytes[0] == 169 && bytes[1] == 254;
  // Only the top two bits of the second byte count, so fe80 through febf match.
  return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits off the port. "::1:80" gives the host "::1", which the family check
    // below refuses for lack of brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddress::parse(host);
  if (!ip || (text.front() == '[') != (ip->family == Family::V6)) return std::nullopt;
  uint16_t value = 0;
  // from_chars fails above 65535 and takes no sign; comparing end refuses trailing text such as
  // "80x".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return SocketAddress{*ip, value};
}

std::string SocketAddress::to_string() const {
  if (ip.family == Family::V4) return fmt::format("{}:{}", ip.to_string(), port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace webrtc
