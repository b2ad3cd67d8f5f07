#pragma once
// The ICE agent (RFC 8445) in the controlled role, sans-I/O: STUN datagrams
// and the current time in; datagrams to send, events and the next wake-up
// out. The browser offers and therefore controls; we answer its checks,
// check back (paced, retransmitted, triggered), learn peer-reflexive
// candidates from its checks, take the pair it nominates with USE-CANDIDATE
// and keep consent fresh (RFC 7675) on that pair.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <base/error.h>

#include "webrtc/address.h"
#include "webrtc/candidate.h"
#include "webrtc/stun.h"

namespace webrtc {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Limits: local candidates kept, remote candidates kept (peer-reflexive ones
// included; later ones are ignored with a debug line).
inline constexpr size_t kMaxLocalCandidates = 16;
inline constexpr size_t kMaxRemoteCandidates = 64;

struct IceCredentials {
  std::string ufrag;
  std::string pwd;  // never logged
};

struct IceTimings {
  Duration pacing = std::chrono::milliseconds(50);             // Ta between two new checks
  Duration initial_rto = std::chrono::milliseconds(250);       // doubled per retransmission
  Duration max_rto = std::chrono::milliseconds(1600);
  int max_transmissions = 7;                                   // then the pair has failed
  Duration consent_interval = std::chrono::seconds(2);         // jittered by +-20 %
  // Disconnected: no nomination this long after checking began, or no
  // answer to our consent checks this long once connected.
  Duration connect_timeout = std::chrono::seconds(15);
  Duration consent_timeout = std::chrono::seconds(10);
};

enum class IceState : uint8_t { New, Checking, Connected, Disconnected, Closed };
std::string_view to_string(IceState state);

// A datagram for the socket whose local address is `source`.
struct Transmit {
  SocketAddress source;
  SocketAddress destination;
  std::vector<uint8_t> bytes;
};

// The local socket address and the peer address datagrams of the secure
// transport travel between.
struct IcePath {
  SocketAddress local;
  SocketAddress remote;
  auto operator<=>(const IcePath&) const = default;
};

class IceAgent {
 public:
  // `tie_breaker` goes into ICE-CONTROLLED; `now` starts the agent's clock.
  IceAgent(IceCredentials local, uint64_t tie_breaker, Instant now, IceTimings timings = {});

  const IceCredentials& local_credentials() const { return local_; }

  // Adds a host or server-reflexive candidate made by host_candidate or
  // server_reflexive_candidate. Its local preference is lowered for each
  // earlier candidate of its type so priorities stay unique. Refused: other
  // types, a duplicate address, more than kMaxLocalCandidates.
  base::Status add_local_candidate(Candidate candidate);
  const std::vector<Candidate>& local_candidates() const { return locals_; }

  // The peer's credentials from its offer; checks begin once they are known.
  void set_remote_credentials(IceCredentials remote, Instant now);

  // Adds a peer candidate and pairs it with every local base of its family.
  // Non-UDP candidates and components other than 1 are kept out of pairing;
  // beyond kMaxRemoteCandidates they are dropped.
  void add_remote_candidate(const Candidate& candidate, Instant now);

  // Whether a STUN datagram belongs to this agent: a request whose USERNAME
  // starts with our ufrag and ":", or a response to one of our transactions.
  bool accepts_stun(std::span<const uint8_t> bytes) const;
  // Whether a non-STUN datagram from `remote` at `local` travels a pair that
  // our own check validated (the peer's checks alone prove nothing about the
  // password we were given).
  bool accepts_data(const SocketAddress& local, const SocketAddress& remote) const;

  // Handles a STUN datagram that accepts_stun took.
  void handle_stun(Instant now, const SocketAddress& local, const SocketAddress& remote, std::span<const uint8_t> bytes);
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  // State changes, in order.
  std::optional<IceState> poll_state_change();
  Instant next_timeout() const;

  IceState state() const { return state_; }
  // The nominated pair, else the best validated one.
  std::optional<IcePath> data_path() const;
  std::optional<IcePath> selected() const;

  // Stops all checks; no more transmits.
  void close();

 private:
  enum class PairState : uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    size_t local;   // index into bases_
    size_t remote;  // index into remotes_
    uint64_t priority = 0;
    std::string foundation;
    PairState state = PairState::Frozen;
    bool nominate_on_success = false;
    bool nominated = false;
  };
  struct Base {
    SocketAddress address;
    uint32_t priority;  // of a peer-reflexive candidate on this base
    std::string foundation;
  };
  struct Transaction {
    stun::TransactionId id;
    size_t pair;
    bool consent = false;
    int transmissions = 0;
    Duration rto{};
    Instant next{};
    std::vector<uint8_t> bytes;
  };

  void add_base(const SocketAddress& address, const Candidate& from);
  size_t add_remote(const Candidate& candidate);
  std::optional<size_t> find_pair(const SocketAddress& local, const SocketAddress& remote) const;
  void pair_up(size_t base, size_t remote);
  void start_check(size_t pair, Instant now, bool consent);
  void answer_request(Instant now, const SocketAddress& local, const SocketAddress& remote,
                      std::span<const uint8_t> bytes, const stun::Message& message);
  void take_response(Instant now, const SocketAddress& local, const SocketAddress& remote,
                     std::span<const uint8_t> bytes, const stun::Message& message);
  void send_error(const SocketAddress& local, const SocketAddress& remote, const stun::Message& request,
                  uint16_t code, std::string_view reason, bool with_integrity);
  void nominate(size_t pair);
  void set_state(IceState state);
  Duration consent_delay();

  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  uint64_t tie_breaker_;
  IceTimings timings_;
  IceState state_ = IceState::New;
  Instant now_;
  Instant checking_since_{};

  std::vector<Candidate> locals_;
  std::vector<Base> bases_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::optional<size_t> selected_;
  size_t prflx_count_ = 0;

  Instant next_check_{};
  std::optional<Instant> next_consent_;
  Instant consent_until_{};
  uint64_t jitter_state_;

  std::deque<Transmit> transmits_;
  std::deque<IceState> state_changes_;
};

}  // namespace webrtc
