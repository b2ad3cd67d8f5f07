/*
 * Keeps the phone link's state and moves it on as inputs arrive: store outcomes, datagrams, core
 * events, resolved addresses and finished pool work. Store writes and shell replies are only
 * queued here; whoever drives the link collects them with take_effects and brings a ticketed
 * write's outcome back through store_written, which resumes the step that waited. Blocking work
 * goes to the pool and returns as a task that runs against the link. turn_end then does what has
 * fallen due, and next_deadline tells how long the driver may wait.
 */
#include "link/link.h"

#include <algorithm>

#include "base/log.h"
#include "base/time.h"
#include "rtc/rtc_drive.h"
#include "rtc/rtc_routing.h"
#include "rtc/rtc_task.h"
#include "serve/serve_decisions.h"
#include "serve/serve_replies.h"

namespace peer {

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepInterval = 250ms;

}  // namespace

// The bool means "something changed" only for a removal or a last-seen time, where it is the
// store's own answer. An upsert or a cleared removal gives true for plain success.
base::Result<bool> apply_store_write(PeerStore& store, const StoreOp& op) {
  struct Apply {
    PeerStore& store;
    base::Result<bool> operator()(const store_write::Upsert& w) const {
      VANTRY_CHECK(store.upsert_phone(w.phone));
      return true;
    }
    base::Result<bool> operator()(const store_write::Remove& w) const { return store.remove_phone(w.device_id); }
    base::Result<bool> operator()(const store_write::TouchLastSeen& w) const {
      return store.touch_last_seen(w.device_id, w.time);
    }
    base::Result<bool> operator()(const store_write::ClearPendingRemoval& w) const {
      VANTRY_CHECK(store.clear_pending_removal(w.device_id));
      return true;
    }
  };
  return std::visit(Apply{store}, op);
}

// The other members are built from parts_, and rtc_ also takes serving_, so the declaration order
// must keep parts_ first and serving_ ahead of rtc_.
Link::Link(LinkParts parts)
    : parts_(std::move(parts)),
      backoff_(parts_.config.reconnect_initial, parts_.config.reconnect_max, parts_.meeting.stable_after),
      serving_(ServingParts{*this, parts_.provider, parts_.store, parts_.identity.vantry_id, parts_.config.vantry_name,
                            *this}),
      rtc_(*this, parts_.runtime, parts_.stacks, serving_, parts_.config.bind_loopback) {
  bind_peer_sockets(rtc_);
}

Link::~Link() = default;

// --- Status, events and the store ----------------------------------------

std::string Link::now_text() const { return base::millis_to_rfc3339(parts_.wall_millis()); }

// A phone whose removal is under way counts as unpaired at once, although its row stays in the set
// until the store has deleted it.
std::optional<PhoneRecord> Link::paired(const std::string& device_id) const {
  if (removing_.count(device_id)) return std::nullopt;
  return parts_.phones.get(device_id);
}

PeerStatus Link::build_status() const {
  PeerStatus s;
  s.meeting = meeting_;
  s.vantry_id = parts_.identity.vantry_id;
  s.vantry_name = parts_.config.vantry_name;
  // An entry stays in links_ after its last connection ended, with a count of 0, so the size of
  // the map is not the number of connected phones.
  for (const auto& [id, link] : links_)
    if (link.count != 0) ++s.phones_connected;
  s.error = last_error_;
  return s;
}

PeerStatus Link::status() const { return build_status(); }

void Link::emit_status() {
  PeerStatus status = build_status();
  // Callers may call this after any change: a status equal to the last one sent produces no event.
  if (last_status_ == status) return;
  last_status_ = status;
  event(events::StatusChanged{std::move(status)});
}

void Link::set_meeting_state(MeetingState meeting, std::optional<std::string> error) {
  meeting_ = meeting;
  last_error_ = std::move(error);
  emit_status();
}

// Only queues the write. With a ticket, the outcome finds its way back through waiting_; without
// one, nothing here learns how it went.
void Link::store(StoreOp op, std::optional<uint64_t> ticket) {
  effects_.store_writes.push_back(StoreWrite{std::move(op), ticket});
}

// Call number 0 means that no shell call waits for an answer, so nothing is queued.
void Link::reply(uint64_t call, base::Status status) {
  if (call != 0) effects_.replies.push_back(ShellReply{call, std::move(status)});
}

// The exchange leaves an empty set behind, so no effect is handed out twice.
LinkEffects Link::take_effects() { return std::exchange(effects_, LinkEffects{}); }

void Link::meeting_info(Instant now, std::string_view kind, const std::string& line) {
  meeting_lines_.info(kind, now, line);
}

std::vector<PairedPhone> Link::phones() const {
  std::vector<PairedPhone> out;
  for (PhoneRecord& r : parts_.phones.list()) {
    if (removing_.count(r.device_id)) continue;
    PairedPhone p{std::move(r.device_id), std::move(r.name), std::move(r.paired_at), std::move(r.last_seen_at), false,
                  std::nullopt};
    if (auto it = links_.find(p.device_id); it != links_.end() && it->second.count != 0) {
      p.connected = true;
      p.path = it->second.path;
    }
    out.push_back(std::move(p));
  }
  return out;
}

void Link::store_written(Instant now, uint64_t ticket, base::Result<bool> outcome) {
  auto it = waiting_.find(ticket);
  // A ticket that nobody waits on is ignored. The entry is taken out before its step resumes, so
  // each outcome is used once and the step may add new entries to waiting_.
  if (it == waiting_.end()) return;
  auto pending = std::move(it->second);
  waiting_.erase(it);
  if (auto* allow = std::get_if<AllowPending>(&pending)) return finish_allow(now, std::move(*allow), std::move(outcome));
  if (auto* removal = std::get_if<RemovalPending>(&pending)) return finish_removal(now, *removal, std::move(outcome));
  last_seen_written(std::get<SeenPending>(pending).device_id, outcome);
}

// Keeps at most one last-seen write per phone on its way and folds later asks into one follow-up.
// With 10:00 on its way, asks for 10:05 and then 10:03 leave a single follow-up for 10:05,
// carrying the tell flags of both. Times are compared as texts, which works because they share one
// fixed-width UTC form.
void Link::touch_last_seen(const std::string& device_id, std::string time, bool tell, bool tell_if_raised) {
  SeenAsk ask{std::move(time), tell, tell_if_raised};
  if (auto it = last_seen_.find(device_id); it != last_seen_.end()) {
    // The store only raises the time: the latest of the times asked for
    // writes what all of them would.
    auto& next = it->second.next;
    if (!next) return void(next = std::move(ask));
    if (next->time < ask.time) next->time = std::move(ask.time);
    next->tell = next->tell || ask.tell;
    next->tell_if_raised = next->tell_if_raised || ask.tell_if_raised;
    return;
  }
  const uint64_t ticket = next_ticket_++;
  // The write carries the time asked for now; the entry made in last_seen_ below is what makes
  // later asks wait.
  waiting_.emplace(ticket, SeenPending{device_id});
  store(store_write::TouchLastSeen{device_id, ask.time}, ticket);
  last_seen_.emplace(device_id, SeenWrites{std::move(ask), std::nullopt});
}

void Link::last_seen_written(const std::string& device_id, const base::Result<bool>& outcome) {
  auto it = last_seen_.find(device_id);
  if (it == last_seen_.end()) return;
  const SeenAsk done = std::move(it->second.on_its_way);
  std::optional<SeenAsk> next = std::move(it->second.next);
  // The entry must go before the follow-up is asked for: with it still there, touch_last_seen
  // would only park the time again and no write would be queued.
  last_seen_.erase(it);
  // A failure changes nothing that matters; a change of the connections is
  // still told.
  if (done.tell || (done.tell_if_raised && outcome && *outcome)) event(events::PhonesChanged{});
  // The connections' change it followed.
  if (done.tell) emit_status();
  if (next) touch_last_seen(device_id, std::move(next->time), next->tell, next->tell_if_raised);
}

void Link::quit(Instant) {
  // Only a phone that was told it is paired stays paired: the others are
  // withdrawn after their row's write, which the store still makes.
  withdraw_untold();
  // The last-seen times that waited behind a write on its way.
  for (auto& [id, writes] : std::exchange(last_seen_, {}))
    if (writes.next) store(store_write::TouchLastSeen{id, std::move(writes.next->time)});
}

// --- The connection task ----------------------------------------------------

std::optional<std::string> Link::phone_name(const std::string& device_id) {
  auto phone = paired(device_id);
  if (!phone) return std::nullopt;
  return std::move(phone->name);
}

// Takes the phone's full list of live connections, not a difference. When the list becomes empty,
// the news waits for the last-seen write, so that a reader told of the change finds the new time.
// Going from one connection to none writes the time and then tells; a second empty call with the
// same path writes the time but asks for no news.
void Link::set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                          std::optional<ConnectionPath> path) {
  const bool empty = sids.empty();
  PhoneLink& link = links_[device_id];
  // Compared before the fields are overwritten and before sids is moved from.
  const bool changed = sids.size() != link.count || path != link.path;
  link.count = static_cast<uint32_t>(sids.size());
  link.path = path;
  link.sids = std::move(sids);
  // The last live connection ended: the phone was seen now, and the list
  // that shows it changes once that is written.
  if (empty) return touch_last_seen(device_id, now_text(), changed, false);
  if (changed) {
    event(events::PhonesChanged{});
    emit_status();
  }
}

void Link::rtc_command(Instant now, const RtcCommand& command) { handle_rtc_command(rtc_, command, now); }

void Link::stun_server_resolved(Instant now, const webrtc::SocketAddress& server) {
  handle_stun_server_resolved(rtc_, server, now);
}

void Link::local_candidate_resolved(Instant now, const std::string& phone, const std::string& sid,
                                    std::optional<std::string> line) {
  // A failed lookup drops just this candidate; the connection itself is left alone.
  if (!line) {
    rtc_.log.info("a .local lookup failed", now, "couldn't resolve a phone's .local address; waiting for its checks");
    return;
  }
  rtc_command(now, rtc::Candidate{phone, sid, std::move(line)});
}

void Link::datagram(Instant now, const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                    std::span<const uint8_t> bytes) {
  route_datagram(rtc_, local, remote, bytes, now);
}

void Link::core_event(Instant now, const vantry_core::CoreEvent& event) {
  // The rescan bookkeeping sees the phase before the event goes on to the connections.
  if (event.kind == vantry_core::CoreEvent::Kind::Status) rescans_.status_seen(event.status.phase);
  handle_core_event(rtc_, event, now);
}

void Link::blocking_replies(Instant now, uint64_t id, std::vector<std::string> texts) {
  handle_replies(rtc_, id, std::move(texts), now);
}

// The body runs on a pool thread and must not touch the link; its text comes back in the returned
// task. The task holds the connection's id, not a reference, because the connection may have ended
// by then.
void Link::spawn(const PhoneConnection& connection, BlockingBody body) {
  parts_.pool.run(phone_owner(connection), [connection_id = connection.id,
                                            body = std::move(body)](const std::stop_token& stop) -> LoopTask {
    std::string text = body(stop);
    // An empty task: once stopped, the work has no answer to deliver.
    if (stop.stop_requested()) return {};
    return [connection_id, text = std::move(text)](Link& link, Instant now) mutable {
      link.blocking_replies(now, connection_id, {std::move(text)});
    };
  });
}

void Link::rescan(uint64_t connection_id, uint32_t request_id) {
  // Only the answer Before starts work here; otherwise the request is merely noted in rescans_.
  if (rescans_.ask(connection_id, request_id) == Rescans::Step::Before) run_rescan_first_step();
}

void Link::run_rescan_first_step() {
  parts_.pool.run(kDesktopOwner, [provider = parts_.provider](const std::stop_token&) -> LoopTask {
    // start_rescan runs in the capture, thus on the pool thread as the task is made; only its
    // result travels to the loop.
    return [before = start_rescan(*provider)](Link& link, Instant now) mutable {
      link.rescan_started(now, std::move(before));
    };
  });
}

void Link::rescan_started(Instant now, base::Result<std::set<std::string>> before) {
  // The phase alone: the whole status copies every file's error.
  const auto phase = parts_.provider->phase();
  // With After at this point, the keys aren't read a second time: the round is closed straight
  // away with an empty set.
  if (rescans_.started(now, std::move(before), phase) == Rescans::Step::After) rescan_finished(now, std::set<std::string>{});
}

void Link::rescan_finished(Instant now, base::Result<std::set<std::string>> after) {
  const auto finished = rescans_.finished(std::move(after));
  const auto& answers = finished.answers;
  // The failure is logged once, from the first answer, however many requests waited on it.
  if (!answers.empty() && !answers.front().added) log_rescan_failure(answers.front().added.error());
  for (const auto& answer : answers)
    blocking_replies(now, answer.waiter.connection, {rescan_answer(answer.waiter.id, answer.added)});
  // Finishing a round can call for another, which starts only after the answers above went out.
  if (finished.next == Rescans::Step::Before) run_rescan_first_step();
}

// --- Time ---------------------------------------------------------------------

void Link::turn_end(Instant now) {
  if (session_) {
    // The session acts only once its own deadline has been reached, so a turn caused by other
    // input doesn't disturb its timing.
    if (const auto due = session_->deadline(); due && *due <= now) session_->time_passed(now);
  }
  // The sweep ticks while a code or a request is open.
  if (!pairing_.open()) {
    // While nothing is open the next sweep keeps moving ahead. If the last idle turn was at 1000
    // ms and a code opens at 1100 ms, the first sweep is due at 1250 ms.
    next_sweep_ = now + kSweepInterval;
  } else if (now >= next_sweep_) {
    const auto ended = pairing_.expire(now);
    // Each phone still waiting is told, while the shell gets one event however many requests
    // ended.
    for (const WaitingRequest& req : ended.requests) send_pair_deny(req.phone_id, req.req_id, "expired");
    if (ended.any) event(events::PairingEnded{PairingEndReason::Expired});
    next_sweep_ = now + kSweepInterval;
  }
  if (const auto look = rescans_.next_look(); look && *look <= now) {
    if (rescans_.look(now, parts_.provider->phase()) == Rescans::Step::After) {
      parts_.pool.run(kDesktopOwner, [provider = parts_.provider](const std::stop_token&) -> LoopTask {
        // The keys are read on the pool thread for the same reason as in the first step: the loop
        // must not block on the library.
        return [after = library_version_keys(*provider)](Link& link, Instant now) mutable {
          link.rescan_finished(now, std::move(after));
        };
      });
    }
  }
  run_timers(rtc_, now);
  reap_connections(rtc_, now);
  meeting_lines_.summaries(now);
  rtc_.log.summaries(now);
  serving_.log().summaries(now);
}

Instant Link::next_deadline(Instant now) const {
  Instant deadline = peer::next_deadline(rtc_, now);
  if (session_)
    if (const auto due = session_->deadline()) deadline = std::min(deadline, *due);
  // An overdue sweep counts as due now, never earlier: one set for 980 ms gives 1000 ms when now
  // is 1000 ms. It matters only while pairing is open, since turn_end doesn't sweep otherwise.
  if (pairing_.open()) deadline = std::min(deadline, std::max(now, next_sweep_));
  if (const auto look = rescans_.next_look()) deadline = std::min(deadline, *look);
  for (const auto summary : {meeting_lines_.deadline(), rtc_.log.deadline(), serving_.log().deadline()})
    if (summary) deadline = std::min(deadline, std::max(now, *summary));
  return deadline;
}

void Link::flush_sockets() {
  // Each socket has its own queue, and all of them are tried on every call.
  for (auto& socket : rtc_.sockets) flush_send_queue(socket);
}

}  // namespace peer
