/*
 * Runs the controlled side of ICE without touching a socket or reading a clock: the caller passes
 * in datagrams and the current time, then drains queued packets and state changes. Local bases and
 * remote candidates are combined into pairs, which handle_timeout checks one at a time and
 * take_response marks as succeeded. The peer picks the path through its own checks, which
 * answer_request turns into a nomination. Pairs, bases and remotes refer to each other by index,
 * which works because those lists only grow. After each input the caller should poll again and ask
 * next_timeout when to call handle_timeout.
 */
#include "webrtc/ice.h"

#include <algorithm>

#include <base/log.h>

#include "random.h"

namespace webrtc {
namespace {

const std::shared_ptr<spdlog::logger>& ice_log() {
  static const auto log = base::log::get("webrtc::ice");
  return log;
}

// RFC 8445 section 6.1.2.3, with the peer as the controlling agent.
uint64_t pair_priority(uint32_t controlling, uint32_t controlled) {
  uint64_t lo = std::min(controlling, controlled);
  uint64_t hi = std::max(controlling, controlled);
  // The smaller priority fills the upper 32 bits, so a pair ranks by its weaker end first. With
  // controlling 5 and controlled 3 this gives (3 << 32) + 10 + 1, while swapping the two drops the
  // final 1. The 64-bit locals keep the shift and the doubling from overflowing.
  return (lo << 32) + 2 * hi + (controlling > controlled ? 1 : 0);
}

}  // namespace

std::string_view to_string(IceState state) {
  switch (state) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Disconnected: return "disconnected";
    case IceState::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators.
  return "new";
}

// The jitter seed has its lowest bit forced on because a xorshift generator started at zero would
// stay at zero.
IceAgent::IceAgent(IceCredentials local, uint64_t tie_breaker, Instant now, IceTimings timings)
    : local_(std::move(local)), tie_breaker_(tie_breaker), timings_(timings), now_(now),
      jitter_state_(tie_breaker | 1) {}

// Overwrites the caller's component and priority, so only the type, address, foundation and
// related address matter on input. A server-reflexive candidate must carry its related address,
// because that is the base its checks are sent from.
base::Status IceAgent::add_local_candidate(Candidate candidate) {
  if (candidate.type != CandidateType::Host && candidate.type != CandidateType::ServerReflexive)
    return base::fail("only host and server-reflexive candidates are local");
  if (!candidate.is_udp()) return base::fail("local candidate is not udp");
  if (locals_.size() == kMaxLocalCandidates) return base::fail("over {} local candidates", kMaxLocalCandidates);
  size_t same_type = 0;
  for (const Candidate& c : locals_) {
    if (c.address == candidate.address && c.type == candidate.type) return base::fail("duplicate local candidate");
    if (c.type == candidate.type) ++same_type;
  }
  // Earlier candidates of a type are preferred: the first host candidate gets 65535, the second
  // 65534. Each type counts separately.
  uint16_t local_preference = uint16_t(65535 - same_type);
  candidate.component = 1;
  candidate.priority = candidate_priority(candidate.type, local_preference, 1);
  locals_.push_back(candidate);
  // A server-reflexive candidate is checked from its base.
  SocketAddress base = candidate.type == CandidateType::Host ? candidate.address : candidate.related.value();
  add_base(base, candidate);
  return {};
}

// Keeps one base per address, so a server-reflexive candidate whose related address is already a
// host candidate adds no second set of pairs.
void IceAgent::add_base(const SocketAddress& address, const Candidate& from) {
  for (const Base& b : bases_)
    if (b.address == address) return;
  // Bits 8 to 23 of a candidate priority hold the local preference. It is carried over into a
  // peer-reflexive priority, which start_check sends in the PRIORITY attribute.
  uint16_t local_preference = uint16_t((from.priority >> 8) & 0xFFFF);
  bases_.push_back(Base{address, candidate_priority(CandidateType::PeerReflexive, local_preference, 1),
                        candidate_foundation(CandidateType::Host, address.ip, "udp")});
  // Priority of the pair is computed from the host candidate's priority.
  size_t index = bases_.size() - 1;
  // Remote candidates may have arrived before this base, so it is paired with those already known;
  // add_remote_candidate does the same from the other side.
  for (size_t r = 0; r < remotes_.size(); ++r) pair_up(index, r);
}

// Checks cannot start before this call, since both the username and the integrity key of a request
// come from the remote credentials. Calling it again replaces the credentials but does not restart
// the connect timeout or the state.
void IceAgent::set_remote_credentials(IceCredentials remote, Instant now) {
  now_ = now;
  remote_ = std::move(remote);
  if (state_ == IceState::New) {
    checking_since_ = now;
    next_check_ = now;
    set_state(IceState::Checking);
  }
}

void IceAgent::add_remote_candidate(const Candidate& candidate, Instant now) {
  now_ = now;
  if (!candidate.is_udp() || candidate.component != 1) {
    ice_log()->debug("remote candidate not used: not udp component 1");
    return;
  }
  size_t before = remotes_.size();
  size_t index = add_remote(candidate);
  // SIZE_MAX means the list was full. An index equal to the old size means the candidate was
  // appended; any lower index is a known address whose pairs were already considered.
  if (index == SIZE_MAX) return;
  if (index == before)
    for (size_t b = 0; b < bases_.size(); ++b) pair_up(b, index);
}

// Returns the index of the entry with this address, appending one if needed, or SIZE_MAX when the
// list is full. The address alone identifies a remote candidate, so a repeat does not create a
// second entry.
size_t IceAgent::add_remote(const Candidate& candidate) {
  for (size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].address != candidate.address) continue;
    // A signalled candidate tells more than one learned from a check.
    if (remotes_[i].type == CandidateType::PeerReflexive && candidate.type != CandidateType::PeerReflexive) {
      remotes_[i].type = candidate.type;
      remotes_[i].priority = candidate.priority;
    }
    return i;
  }
  if (remotes_.size() == kMaxRemoteCandidates) {
    ice_log()->debug("remote candidate beyond {} dropped", kMaxRemoteCandidates);
    return SIZE_MAX;
  }
  remotes_.push_back(candidate);
  return remotes_.size() - 1;
}

void IceAgent::pair_up(size_t base, size_t remote) {
  const Base& b = bases_[base];
  const Candidate& r = remotes_[remote];
  // An IPv4 base cannot reach an IPv6 remote or the reverse, so no pair is made and a later
  // find_pair comes back empty.
  if (b.address.ip.family != r.address.ip.family) return;
  if (find_pair(b.address, r.address)) return;
  Pair p;
  p.local = base;
  p.remote = remote;
  // The base stores a peer-reflexive priority, so the host priority is rebuilt here from the same
  // local preference.
  uint32_t local_priority = candidate_priority(CandidateType::Host, uint16_t((b.priority >> 8) & 0xFFFF), 1);
  p.priority = pair_priority(r.priority, local_priority);
  p.foundation = b.foundation + ":" + r.foundation;
  bool sibling = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) { return q.foundation == p.foundation; });
  // Only the first pair of a foundation starts out Waiting. The others stay Frozen until one with
  // that foundation succeeds, or until handle_timeout has no Waiting pair left.
  p.state = sibling ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(std::move(p));
}

std::optional<size_t> IceAgent::find_pair(const SocketAddress& local, const SocketAddress& remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (bases_[pairs_[i].local].address == local && remotes_[pairs_[i].remote].address == remote) return i;
  return std::nullopt;
}

// A cheap filter that changes nothing and does not verify integrity; handle_stun does that.
// Requests and indications must be addressed to our ufrag: with a ufrag of "abcd", "abcd:xy"
// passes and "abcdxy" does not. The size test comes first so that reading the character after the
// ufrag stays in range.
bool IceAgent::accepts_stun(std::span<const uint8_t> bytes) const {
  if (state_ == IceState::Closed) return false;
  auto message = stun::decode(bytes);
  if (!message) return false;
  if (message->cls == stun::Class::Request || message->cls == stun::Class::Indication) {
    return message->username && message->username->size() > local_.ufrag.size() &&
           message->username->compare(0, local_.ufrag.size(), local_.ufrag) == 0 &&
           (*message->username)[local_.ufrag.size()] == ':';
  }
  // Responses carry no username to match on, so they are recognised by the id of a check still
  // outstanding.
  return std::any_of(transactions_.begin(), transactions_.end(),
                     [&](const Transaction& t) { return t.id == message->transaction_id; });
}

bool IceAgent::accepts_data(const SocketAddress& local, const SocketAddress& remote) const {
  if (state_ == IceState::Closed) return false;
  auto pair = find_pair(local, remote);
  // Any succeeded pair will do, not just the selected one, so data can be accepted before the peer
  // nominates.
  return pair && pairs_[*pair].state == PairState::Succeeded;
}

void IceAgent::handle_stun(Instant now, const SocketAddress& local, const SocketAddress& remote,
                           std::span<const uint8_t> bytes) {
  now_ = now;
  if (state_ == IceState::Closed) return;
  auto message = stun::decode(bytes);
  if (!message) {
    ice_log()->debug("stun datagram dropped: {}", message.error().display());
    return;
  }
  if (message->method != stun::kBinding) {
    ice_log()->debug("stun datagram dropped: not a binding");
    return;
  }
  if (message->cls == stun::Class::Request) answer_request(now, local, remote, bytes, *message);
  else if (message->cls == stun::Class::Success || message->cls == stun::Class::Error)
    take_response(now, local, remote, bytes, *message);
}

// Integrity is added only once the request itself has been authenticated, so the 400 for missing
// credentials and the 401 go out without it.
void IceAgent::send_error(const SocketAddress& local, const SocketAddress& remote, const stun::Message& request,
                          uint16_t code, std::string_view reason, bool with_integrity) {
  stun::Writer writer(stun::Class::Error, stun::kBinding, request.transaction_id);
  writer.error_code(code, reason);
  if (code == 420 && !request.unknown_required.empty()) {
    std::vector<uint8_t> types;
    for (uint16_t t : request.unknown_required) {
      // Attribute types are written as 16-bit big-endian values, so 0x0024 becomes the bytes 00
      // 24.
      types.push_back(uint8_t(t >> 8));
      types.push_back(uint8_t(t));
    }
    writer.attribute(stun::attr::kUnknownAttributes, types);
  }
  auto key = with_integrity ? std::optional<std::string_view>(local_.pwd) : std::nullopt;
  transmits_.push_back(Transmit{local, remote, writer.finish(key, true)});
}

// The tests run in a fixed order: credentials present, credentials valid, then attribute contents.
// Nothing is paired, queued or nominated until all of them pass.
void IceAgent::answer_request(Instant now, const SocketAddress& local, const SocketAddress& remote,
                              std::span<const uint8_t> bytes, const stun::Message& message) {
  if (!message.integrity_offset || !message.username) {
    ice_log()->debug("check from {} without credentials", remote.to_string());
    return send_error(local, remote, message, 400, "Bad Request", false);
  }
  const std::string& name = *message.username;
  if (name.size() <= local_.ufrag.size() || name.compare(0, local_.ufrag.size(), local_.ufrag) != 0 ||
      name[local_.ufrag.size()] != ':' || !stun::check_integrity(bytes, message, local_.pwd)) {
    ice_log()->debug("check from {} not authenticated", remote.to_string());
    return send_error(local, remote, message, 401, "Unauthorized", false);
  }
  if (!message.unknown_required.empty()) return send_error(local, remote, message, 420, "Unknown Attribute", true);
  if (!message.priority) return send_error(local, remote, message, 400, "Bad Request", true);
  // We stay controlled: a peer that claims the same role must take the other.
  if (message.ice_controlled) return send_error(local, remote, message, 487, "Role Conflict", true);

  auto response = stun::Writer(stun::Class::Success, stun::kBinding, message.transaction_id)
                      .xor_mapped_address(remote)
                      .finish(local_.pwd, true);
  transmits_.push_back(Transmit{local, remote, std::move(response)});

  auto base = std::find_if(bases_.begin(), bases_.end(), [&](const Base& b) { return b.address == local; });
  // The peer's check is answered even before its credentials are known, but a check back needs
  // remote_, so pairing waits for a later request.
  if (base == bases_.end() || !remote_) return;
  size_t base_index = size_t(base - bases_.begin());

  auto pair = find_pair(local, remote);
  if (!pair) {
    Candidate prflx;
    // The running number gives each peer-reflexive candidate a foundation of its own, such as
    // "p1", so its pair does not start frozen behind another candidate's.
    prflx.foundation = "p" + std::to_string(++prflx_count_);
    prflx.transport = "udp";
    prflx.priority = *message.priority;
    prflx.address = remote;
    prflx.type = CandidateType::PeerReflexive;
    size_t r = add_remote(prflx);
    if (r == SIZE_MAX) return;
    pair_up(base_index, r);
    pair = find_pair(local, remote);
    if (!pair) return;
    ice_log()->debug("peer-reflexive candidate {}", remote.to_string());
  }
  // This reference is taken only after pair_up, which may grow pairs_ and invalidate earlier
  // references.
  Pair& p = pairs_[*pair];
  // A nomination counts only once our own check on the pair has succeeded. Until then the flag
  // remembers it, and take_response completes it.
  if (message.use_candidate) {
    if (p.state == PairState::Succeeded) nominate(*pair);
    else p.nominate_on_success = true;
  }
  // A check from the peer suggests the path works, so the pair jumps the queue, and even a Failed
  // pair gets another try. One in progress is left to finish, and the search keeps a pair from
  // being queued twice.
  if (p.state != PairState::Succeeded && p.state != PairState::InProgress &&
      std::find(triggered_.begin(), triggered_.end(), *pair) == triggered_.end()) {
    p.state = PairState::Waiting;
    triggered_.push_back(*pair);
  }
  (void)now;
}

void IceAgent::take_response(Instant now, const SocketAddress& local, const SocketAddress& remote,
                             std::span<const uint8_t> bytes, const stun::Message& message) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == message.transaction_id; });
  if (it == transactions_.end() || !remote_) return;
  // An answer we cannot authenticate is ignored; the check goes on.
  if (!stun::check_integrity(bytes, message, remote_->pwd)) {
    ice_log()->debug("answer from {} not authenticated", remote.to_string());
    return;
  }
  // The transaction is moved out before the erase, which invalidates the iterator; its pair index
  // and consent flag are still needed below.
  Transaction t = std::move(*it);
  transactions_.erase(it);
  Pair& p = pairs_[t.pair];
  // The answer must come back over the same two addresses the check used, otherwise the pair
  // counts as failed even on a success response.
  bool symmetric = bases_[p.local].address == local && remotes_[p.remote].address == remote;
  if (message.cls == stun::Class::Error || !symmetric) {
    // A failed consent check does not change the pair. It merely leaves consent_until_ where it
    // was, so repeated failures end in expiry.
    if (!t.consent && p.state != PairState::Succeeded) p.state = PairState::Failed;
    ice_log()->debug("check to {} failed: {}", remote.to_string(),
                     message.error ? std::to_string(message.error->code) : std::string("not symmetric"));
    return;
  }
  if (selected_ == t.pair) consent_until_ = now + timings_.consent_timeout;
  if (p.state != PairState::Succeeded) {
    p.state = PairState::Succeeded;
    // Success on one pair makes its foundation siblings worth trying, so they are thawed.
    for (Pair& q : pairs_)
      if (q.state == PairState::Frozen && q.foundation == p.foundation) q.state = PairState::Waiting;
  }
  if (p.nominate_on_success) nominate(t.pair);
}

// Reads now_ rather than taking a time, so callers must have updated it, as handle_stun does.
// Nominating another pair switches the selection and restarts the consent timers; repeating the
// same pair leaves them alone. Only Checking moves to Connected, so a late nomination does not
// revive a disconnected agent.
void IceAgent::nominate(size_t pair) {
  pairs_[pair].nominated = true;
  pairs_[pair].nominate_on_success = false;
  if (selected_ != pair) {
    selected_ = pair;
    consent_until_ = now_ + timings_.consent_timeout;
    next_consent_ = now_ + consent_delay();
  }
  if (state_ == IceState::Checking) set_state(IceState::Connected);
}

// Needs remote_ to be set. The encoded bytes are kept in the transaction so that a retransmission
// is identical and an answer to either copy matches the same id.
void IceAgent::start_check(size_t pair, Instant now, bool consent) {
  Pair& p = pairs_[pair];
  Transaction t;
  detail::random_bytes(t.id.data(), t.id.size());
  t.pair = pair;
  t.consent = consent;
  t.transmissions = 1;
  t.rto = timings_.initial_rto;
  t.next = now + t.rto;
  t.bytes = stun::Writer(stun::Class::Request, stun::kBinding, t.id)
                .username(remote_->ufrag + ":" + local_.ufrag)
                .priority(bases_[p.local].priority)
                .ice_controlled(tie_breaker_)
                .finish(remote_->pwd, true);
  transmits_.push_back(Transmit{bases_[p.local].address, remotes_[p.remote].address, t.bytes});
  if (!consent) p.state = PairState::InProgress;
  if (consent) {
    // Late answers to the last few consent checks still count.
    size_t kept = 0;
    // Walks from newest to oldest and erases the fourth consent check, leaving three before the
    // new one is added. A reverse iterator's base() points one element past it, hence std::next.
    // The loop must stop there because the erase invalidates its iterators.
    for (auto i = transactions_.rbegin(); i != transactions_.rend(); ++i)
      if (i->consent && ++kept > 3) {
        transactions_.erase(std::next(i).base());
        break;
      }
  }
  transactions_.push_back(std::move(t));
}

void IceAgent::handle_timeout(Instant now) {
  now_ = now;
  if (state_ == IceState::Closed || state_ == IceState::Disconnected || !remote_) return;

  for (size_t i = 0; i < transactions_.size();) {
    Transaction& t = transactions_[i];
    if (t.next > now) {
      ++i;
      continue;
    }
    // The first send counts as one transmission, and the last one still gets its full wait. With a
    // limit of 3, an initial rto of 100 ms and a cap of at least 400 ms, sends fall at 0, 100 and
    // 300 ms and the check is dropped at 700 ms.
    if (t.transmissions >= timings_.max_transmissions) {
      Pair& p = pairs_[t.pair];
      if (!t.consent && p.state == PairState::InProgress) p.state = PairState::Failed;
      // The index is not advanced, since the next transaction has just moved into this slot.
      transactions_.erase(transactions_.begin() + std::ptrdiff_t(i));
      continue;
    }
    ++t.transmissions;
    t.rto = std::min(t.rto * 2, timings_.max_rto);
    t.next = now + t.rto;
    transmits_.push_back(Transmit{bases_[pairs_[t.pair].local].address, remotes_[pairs_[t.pair].remote].address, t.bytes});
    ++i;
  }

  if (now >= next_check_) {
    std::optional<size_t> next;
    while (!triggered_.empty() && !next) {
      size_t candidate = triggered_.front();
      triggered_.pop_front();
      // An entry can be stale: an ordinary check may have taken the pair since it was queued. Such
      // entries are discarded.
      if (pairs_[candidate].state == PairState::Waiting) next = candidate;
    }
    if (!next && state_ == IceState::Checking) {
      // Ordinary checks stop once connected. Frozen pairs are considered only when nothing is
      // Waiting, and within a state the highest priority wins.
      for (PairState wanted : {PairState::Waiting, PairState::Frozen}) {
        for (size_t i = 0; i < pairs_.size(); ++i)
          if (pairs_[i].state == wanted && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
        if (next) break;
      }
    }
    if (next) {
      start_check(*next, now, false);
      // Counted from now rather than from the previous slot, so a late call does not cause a burst
      // of checks.
      next_check_ = now + timings_.pacing;
    }
  }

  if (state_ == IceState::Connected && selected_) {
    // Expiry is tested before another consent check is sent. Disconnected ends all timer work
    // here, and only close changes the state after it.
    if (now >= consent_until_) {
      ice_log()->debug("consent expired");
      set_state(IceState::Disconnected);
      return;
    }
    if (next_consent_ && now >= *next_consent_) {
      start_check(*selected_, now, true);
      next_consent_ = now + consent_delay();
    }
  } else if (state_ == IceState::Checking && now >= checking_since_ + timings_.connect_timeout) {
    ice_log()->debug("no pair nominated in time");
    set_state(IceState::Disconnected);
  }
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  IceState s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

// Mirrors the conditions in handle_timeout, so a deadline added there needs a counterpart here.
// With nothing pending it returns ten seconds after the last time seen.
Instant IceAgent::next_timeout() const {
  Instant next = now_ + std::chrono::seconds(10);
  if (state_ == IceState::Closed || state_ == IceState::Disconnected || !remote_) return next;
  for (const Transaction& t : transactions_) next = std::min(next, t.next);
  bool work = std::any_of(triggered_.begin(), triggered_.end(),
                          [&](size_t p) { return pairs_[p].state == PairState::Waiting; });
  if (state_ == IceState::Checking) {
    work = work || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
             return p.state == PairState::Waiting || p.state == PairState::Frozen;
           });
    next = std::min(next, checking_since_ + timings_.connect_timeout);
  }
  // next_check_ counts only when a pair is ready to be checked; otherwise an old value in the past
  // would make the caller wake up continuously.
  if (work) next = std::min(next, next_check_);
  if (state_ == IceState::Connected) {
    if (next_consent_) next = std::min(next, *next_consent_);
    next = std::min(next, consent_until_);
  }
  return next;
}

std::optional<IcePath> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return IcePath{bases_[p.local].address, remotes_[p.remote].address};
}

// Before a nomination, falls back to the succeeded pair with the highest priority, so sending can
// start early. The result may change once the peer nominates.
std::optional<IcePath> IceAgent::data_path() const {
  if (selected_) return selected();
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  if (!best) return std::nullopt;
  return IcePath{bases_[pairs_[*best].local].address, remotes_[pairs_[*best].remote].address};
}

void IceAgent::close() {
  if (state_ == IceState::Closed) return;
  transactions_.clear();
  triggered_.clear();
  // Unsent packets are dropped, but queued state changes are kept so the caller can still poll the
  // final Closed.
  transmits_.clear();
  set_state(IceState::Closed);
}

void IceAgent::set_state(IceState state) {
  if (state_ == state) return;
  state_ = state;
  state_changes_.push_back(state);
}

Duration IceAgent::consent_delay() {
  // xorshift64: the jitter only has to differ between connections.
  jitter_state_ ^= jitter_state_ << 13;
  jitter_state_ ^= jitter_state_ >> 7;
  jitter_state_ ^= jitter_state_ << 17;
  // The remainder runs from 0 to 999, giving a factor from 0.8 to just under 1.2. A 5 s interval
  // therefore becomes 4 s up to nearly 6 s, and a remainder of 500 leaves it at 5 s.
  double factor = 0.8 + 0.4 * double(jitter_state_ % 1000) / 1000.0;
  return std::chrono::duration_cast<Duration>(timings_.consent_interval * factor);
}

}  // namespace webrtc
