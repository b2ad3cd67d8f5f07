#pragma once
// ICE candidates: the SDP `candidate:` grammar, and the local host and
// server-reflexive candidates with their priorities and foundations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <base/error.h>

#include "webrtc/address.h"

namespace webrtc {

// In the order the phone link lists them.
enum class CandidateType : uint8_t { Host, PeerReflexive, ServerReflexive, Relay };

// "host", "prflx", "srflx" or "relay".
std::string_view to_string(CandidateType type);

// Limits on a parsed candidate: the whole text, and the number of
// name-value extensions after the fixed fields.
inline constexpr size_t kMaxCandidateText = 1024;
inline constexpr size_t kMaxCandidateExtensions = 16;

struct Candidate {
  std::string foundation;  // 1 to 32 characters of ALPHA / DIGIT / "+" / "/"
  uint16_t component = 1;  // 1 to 256
  std::string transport;   // lower case: "udp", "tcp", ...
  uint32_t priority = 0;
  SocketAddress address;
  CandidateType type = CandidateType::Host;
  std::optional<SocketAddress> related;  // raddr and rport, when given
  std::vector<std::pair<std::string, std::string>> extensions;

  bool is_udp() const { return transport == "udp"; }
};

// Parses the attribute text without its "a=", e.g.
// "candidate:1 1 udp 2122260223 192.168.1.7 700 typ host generation 0".
// The connection address must be an IP literal: a host name (such as a
// hidden ".local" name) is refused, so the caller can resolve it first.
base::Result<Candidate> parse_candidate(std::string_view text);

// The attribute text without "a=", in the form parse_candidate reads.
std::string format_candidate(const Candidate& candidate);

// RFC 8445 priority: type preference (host 126, prflx 110, srflx 100,
// relay 0) << 24 | local preference << 8 | (256 - component).
uint32_t candidate_priority(CandidateType type, uint16_t local_preference, uint16_t component);

// A local host candidate on a socket's address, component 1, local
// preference 65535. Refused: a transport other than "udp", port 0, and the
// unspecified, multicast, broadcast and IPv4 link-local addresses.
base::Result<Candidate> host_candidate(const SocketAddress& address, std::string_view transport);

// A local server-reflexive candidate learned through `local_base`. Refused like a
// host candidate (for either address), and when the two are of different
// IP versions.
base::Result<Candidate> server_reflexive_candidate(const SocketAddress& address, const SocketAddress& local_base,
                                                   std::string_view transport);

// The foundation of a local candidate: equal for equal type, base IP and
// transport, different otherwise (RFC 8445 section 5.1.1.3).
std::string candidate_foundation(CandidateType type, const IpAddress& base, std::string_view transport);

}  // namespace webrtc
