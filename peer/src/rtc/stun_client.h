#pragma once
// The phone link's own minimal STUN client: one Binding request, its
// success response, MAPPED-ADDRESS and XOR-MAPPED-ADDRESS. Pure pieces only:
// the rtc task owns the state, the sockets and the clock, and calls in.
//
// The response reader is deliberately more lenient than the WebRTC stack's
// STUN decoder: servers in the wild send fill bytes, unknown attributes and
// trailing data, and all we need is the mapped address.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <webrtc/address.h>
#include <webrtc/ice.h>

namespace peer {

using TransactionId = std::array<uint8_t, 12>;

inline constexpr uint16_t kDefaultStunPort = 3478;

struct StunServerUrl {
  std::string host;  // unchecked; IPv6 without its brackets
  uint16_t port = kDefaultStunPort;
  bool operator==(const StunServerUrl&) const = default;
};

// "stun:" (exactly, lower case), a host or a bracketed IPv6 address, an
// optional ":port" (a leading "+" allowed); a query from the first "?" is
// ignored. None for anything else.
std::optional<StunServerUrl> parse_stun_url(std::string_view url);

// Binding request, no attributes: type, length 0, magic cookie, id.
std::array<uint8_t, 20> build_binding_request(const TransactionId& id);

// True for a Binding success response header carrying `id` (at least 20
// bytes); the source of the datagram plays no part.
bool is_binding_success_for(std::span<const uint8_t> bytes, const TransactionId& id);

// The mapped address of a success response for `id`: the first
// XOR-MAPPED-ADDRESS decides at once, otherwise the last MAPPED-ADDRESS
// counts. None when the header does not match, the length runs past the
// datagram or is below 4, or an attribute runs past the message.
std::optional<webrtc::SocketAddress> parse_stun_response(std::span<const uint8_t> bytes, const TransactionId& id);

// One address attribute's value; `xored` for XOR-MAPPED-ADDRESS.
std::optional<webrtc::SocketAddress> parse_mapped_address(std::span<const uint8_t> value, bool xored,
                                                          const TransactionId& id);

// The STUN part of the rtc task's state. A run is outstanding while
// `next_send` is set.
struct StunClient {
  std::optional<webrtc::Instant> next_send;
  webrtc::SocketAddress server;
  webrtc::SocketAddress base;  // local address the requests leave from
  TransactionId transaction_id{};
  uint32_t attempts = 0;

  // Starts a new run, replacing any outstanding one; the first request is
  // due at once.
  void start(const webrtc::SocketAddress& server_address, const webrtc::SocketAddress& base_address,
             const TransactionId& id, webrtc::Instant now);

  enum class Step { Idle, Send, GiveUp };
  // Advances the schedule when a send is due: Send five times (at 0, 1, 3,
  // 7 and 15 s of a run without answer), then GiveUp (at 23 s), after which
  // the run is over. Idle when nothing is due.
  Step step(webrtc::Instant now);

  // True while a run is outstanding and `bytes` are its success response.
  bool is_answer(std::span<const uint8_t> bytes) const {
    return next_send.has_value() && is_binding_success_for(bytes, transaction_id);
  }
};

// The base socket for a run: the local address whose IP is the one the
// system routes to the server, else the first non-loopback address of the
// server's family. None when there is no such socket.
std::optional<webrtc::SocketAddress> choose_stun_base(const std::vector<webrtc::SocketAddress>& locals,
                                                      const webrtc::SocketAddress& server,
                                                      const std::optional<webrtc::IpAddress>& routed);

// The resolver's answer for the STUN server: its first IPv4 address, else
// its first address.
std::optional<webrtc::SocketAddress> pick_stun_server_address(const std::vector<webrtc::SocketAddress>& resolved);

// Candidate text split at runs of Unicode white space (empty pieces
// dropped), and trimmed of it.
std::vector<std::string_view> split_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// A phone's ".local" candidate: the host name (field 5) and port (field 6)
// to look up; none when the text has fewer than six fields or the port does
// not read as a 16-bit number.
struct LocalCandidateLookup {
  std::string host;
  uint16_t port = 0;
};
std::optional<LocalCandidateLookup> local_candidate_lookup(std::string_view candidate);

// The candidate with field 5 replaced by the first IPv4 address of
// `resolved` (else its first address; IPv6 without brackets), fields joined
// by single spaces. None when `resolved` is empty or the text has no field 5.
std::optional<std::string> rewrite_local_candidate(std::string_view candidate,
                                                   const std::vector<webrtc::IpAddress>& resolved);

}  // namespace peer
