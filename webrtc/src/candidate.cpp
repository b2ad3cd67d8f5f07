/*
 * Reads and writes the text form of ICE candidates and builds local ones from socket addresses.
 * Parsing splits the text at blanks, checks the eight leading fields by position, then takes the
 * rest as pairs of name and value. Formatting writes the same order back. The two builders refuse
 * unusable addresses first, then derive foundation and priority through the shared helpers.
 * Nothing is kept between calls.
 */
#include "webrtc/candidate.h"

#include "sdp_text.h"

namespace webrtc {
namespace {

bool is_ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Candidate numbers are at most 32-bit.
template <class T>
bool read_number(std::string_view s, T& out) {
  return detail::read_decimal(s, 10, out);
}

// A run of blanks is one separator and blanks at either end give no field, so no returned view is
// empty. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Loopback addresses and IPv6 link-local ones pass; link-local is refused for IPv4 only.
base::Status check_local_address(const SocketAddress& address) {
  const IpAddress& ip = address.ip;
  if (ip.is_unspecified()) return base::fail("unspecified address {}", ip.to_string());
  if (ip.is_multicast()) return base::fail("multicast address {}", ip.to_string());
  if (ip.is_broadcast()) return base::fail("broadcast address {}", ip.to_string());
  if (ip.family == Family::V4 && ip.is_link_local()) return base::fail("link-local address {}", ip.to_string());
  if (address.port == 0) return base::fail("no port on {}", ip.to_string());
  return {};
}

}  // namespace

std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::Relay: return "relay";
  }
  // A value that matches no case still yields valid candidate text.
  return "host";
}

base::Result<Candidate> parse_candidate(std::string_view text) {
  // The length cap comes first so that splitting and copying work on bounded input.
  if (text.size() > kMaxCandidateText) return base::fail("candidate over {} bytes", kMaxCandidateText);
  constexpr std::string_view prefix = "candidate:";
  if (text.size() < prefix.size() || detail::ascii_lower(text.substr(0, prefix.size())) != prefix)
    return base::fail("not a candidate");
  auto fields = split_blanks(text.substr(prefix.size()));
  if (fields.size() < 8) return base::fail("candidate with too few fields");

  Candidate c;
  // Only the upper length needs a test, since split_blanks yields no empty field.
  if (fields[0].size() > 32) return base::fail("bad candidate foundation");
  for (char ch : fields[0])
    if (!is_ice_char(ch)) return base::fail("bad candidate foundation");
  c.foundation = std::string(fields[0]);
  // The range matters beyond syntax: candidate_priority computes 256 - component, which must stay
  // within 0 to 255.
  if (!read_number(fields[1], c.component) || c.component < 1 || c.component > 256)
    return base::fail("bad candidate component");
  // Any transport word is accepted here and kept in lower case; only the builders below insist on
  // udp.
  c.transport = detail::ascii_lower(fields[2]);
  if (!read_number(fields[3], c.priority)) return base::fail("bad candidate priority");
  auto ip = IpAddress::parse(fields[4]);
  if (!ip) return base::fail("candidate address is not an IP address");
  c.address.ip = *ip;
  // Port 0 is accepted in parsed text, unlike in check_local_address.
  if (!read_number(fields[5], c.address.port)) return base::fail("bad candidate port");
  if (detail::ascii_lower(fields[6]) != "typ") return base::fail("candidate without typ");
  std::string type = detail::ascii_lower(fields[7]);
  if (type == "host") c.type = CandidateType::Host;
  else if (type == "srflx") c.type = CandidateType::ServerReflexive;
  else if (type == "prflx") c.type = CandidateType::PeerReflexive;
  else if (type == "relay") c.type = CandidateType::Relay;
  else return base::fail("unknown candidate type");

  size_t i = 8;
  std::optional<IpAddress> raddr;
  std::optional<uint16_t> rport;
  while (i < fields.size()) {
    // Extensions come in pairs: with nine fields, the name at index 8 has no value at index 9.
    if (i + 1 >= fields.size()) return base::fail("candidate extension without value");
    std::string name = detail::ascii_lower(fields[i]);
    std::string_view value = fields[i + 1];
    i += 2;
    if (name == "raddr") {
      // A repeated raddr or rport replaces the earlier one, and neither counts toward the
      // extension limit.
      raddr = IpAddress::parse(value);
      if (!raddr) return base::fail("bad candidate raddr");
    } else if (name == "rport") {
      uint16_t port = 0;
      if (!read_number(value, port)) return base::fail("bad candidate rport");
      rport = port;
    } else {
      if (c.extensions.size() == kMaxCandidateExtensions)
        return base::fail("candidate with over {} extensions", kMaxCandidateExtensions);
      // Names are folded to lower case but values keep their case, as their meaning is unknown
      // here.
      c.extensions.emplace_back(std::move(name), std::string(value));
    }
  }
  // A related transport address is both halves (RFC 8839): one alone would
  // not read back the same once formatted.
  if (raddr.has_value() != rport.has_value()) return base::fail("candidate with only one of raddr and rport");
  if (raddr) c.related = SocketAddress{*raddr, *rport};
  return c;
}

// Nothing is escaped: foundation, transport and extension strings must be non-empty and free of
// blanks, because parse_candidate finds its fields by position.
std::string format_candidate(const Candidate& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                    std::to_string(c.priority) + " " + c.address.ip.to_string() + " " + std::to_string(c.address.port) +
                    " typ " + std::string(to_string(c.type));
  if (c.related)
    out += " raddr " + c.related->ip.to_string() + " rport " + std::to_string(c.related->port);
  for (const auto& [name, value] : c.extensions) out += " " + name + " " + value;
  return out;
}

// Packs the type into the top byte, the local preference into the middle 16 bits and the component
// into the lowest byte, so type outweighs preference and a lower component wins a tie. Host, 65535
// and component 1 give 126 * 2^24 + 65535 * 256 + 255 = 2130706431. The component must be 1 to
// 256.
uint32_t candidate_priority(CandidateType type, uint16_t local_preference, uint16_t component) {
  uint32_t type_preference = 0;
  switch (type) {
    case CandidateType::Host: type_preference = 126; break;
    case CandidateType::PeerReflexive: type_preference = 110; break;
    case CandidateType::ServerReflexive: type_preference = 100; break;
    case CandidateType::Relay: type_preference = 0; break;
  }
  return type_preference << 24 | uint32_t(local_preference) << 8 | uint32_t(256 - component);
}

std::string candidate_foundation(CandidateType type, const IpAddress& base, std::string_view transport) {
  // FNV-1a over what makes candidates "similar"; the text is only compared.
  uint32_t h = 2166136261u;
  // Each step feeds on the previous hash, so the order of the calls below is part of the result.
  // The product wraps modulo 2^32, as FNV-1a expects.
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(uint8_t(type));
  mix(uint8_t(base.family));
  // Only the IP bytes go in and not a port, so candidates of one type on the same IP and transport
  // share a foundation.
  for (size_t i = 0; i < base.size(); ++i) mix(base.bytes[i]);
  for (char ch : transport) mix(uint8_t(ch));
  return std::to_string(h);
}

base::Result<Candidate> host_candidate(const SocketAddress& address, std::string_view transport) {
  // The transport is cut to 16 characters to keep the message short whatever the caller passed.
  if (detail::ascii_lower(transport) != "udp") return base::fail("transport {} is not udp", std::string(transport).substr(0, 16));
  if (auto ok = check_local_address(address); !ok) return tl::unexpected(ok.error());
  Candidate c;
  c.type = CandidateType::Host;
  c.transport = "udp";
  c.address = address;
  c.foundation = candidate_foundation(c.type, address.ip, c.transport);
  // Host candidates made here all take component 1 and the top local preference, so they share one
  // priority.
  c.priority = candidate_priority(c.type, 65535, 1);
  return c;
}

base::Result<Candidate> server_reflexive_candidate(const SocketAddress& address, const SocketAddress& local_base,
                                                   std::string_view transport) {
  if (detail::ascii_lower(transport) != "udp") return base::fail("transport {} is not udp", std::string(transport).substr(0, 16));
  if (address.ip.family != local_base.ip.family) return base::fail("server-reflexive address and base of different families");
  if (auto ok = check_local_address(address); !ok) return tl::unexpected(ok.error());
  // The added context tells a bad base from a bad mapped address, since both run through the same
  // check.
  if (auto ok = check_local_address(local_base); !ok) return tl::unexpected(ok.error().context("server-reflexive base"));
  Candidate c;
  c.type = CandidateType::ServerReflexive;
  c.transport = "udp";
  c.address = address;
  // The base travels as the related address, which format_candidate writes as raddr and rport.
  c.related = local_base;
  // The hash takes the base's IP and not the mapped one: two mapped addresses seen from one base
  // get the same foundation.
  c.foundation = candidate_foundation(c.type, local_base.ip, c.transport);
  c.priority = candidate_priority(c.type, 65535, 1);
  return c;
}

}  // namespace webrtc
