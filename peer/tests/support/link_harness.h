#pragma once
// A Link driven by hand, as its loop would drive it, with no file, socket
// or thread: the paired phones in a set in memory, made-up times, the
// connection task's fakes, a pool that holds its jobs until they are run,
// and every effect kept as a value. By default the store's writes are made
// on the set at the end of each turn and their outcomes handed back, as the
// loop's store lane does. No test framework (the fuzz targets use it too).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/link.h"
#include "peer/crypto.h"
#include "peer/identity.h"
#include "peer/store.h"
#include "support/no_library.h"
#include "support/rtc_fakes.h"

namespace peer_test {

// A pool that holds its jobs until the test runs them.
class HeldJobs final : public peer::WorkPool {
 public:
  struct Held {
    uint64_t owner;
    peer::PoolJob job;
  };
  void run(uint64_t owner, peer::PoolJob job) override { jobs.push_back({owner, std::move(job)}); }
  std::deque<Held> jobs;
};

// A write made on a set in memory, as the store makes it on its tables and
// its set; the outcome as the store gives it.
inline base::Result<bool> apply_to_set(peer::PairedPhones& set, const peer::StoreOp& op) {
  struct Apply {
    peer::PairedPhones& set;
    bool operator()(const peer::store_write::Upsert& w) const {
      set.put(w.phone);
      set.clear_removal(w.phone.device_id);
      return true;
    }
    bool operator()(const peer::store_write::Remove& w) const {
      const bool had = set.get(w.device_id).has_value();
      set.erase(w.device_id);
      set.queue_removal(w.device_id);
      return had;
    }
    bool operator()(const peer::store_write::TouchLastSeen& w) const {
      return set.raise_last_seen(w.device_id, w.time);
    }
    bool operator()(const peer::store_write::ClearPendingRemoval& w) const {
      set.clear_removal(w.device_id);
      return true;
    }
  };
  return std::visit(Apply{set}, op);
}

inline peer::PeerConfig harness_config() {
  peer::PeerConfig c;
  c.meeting_url = "wss://meet.example.test/";
  c.app_url = "https://app.example.test/";
  c.vantry_name = "Studio";
  return c;
}

class LinkHarness {
 public:
  peer::PairedPhones phones;
  peer::Instant now = peer::Instant{} + std::chrono::hours(1);
  int64_t wall = 1767225600000;  // 2026-01-01T00:00:00.000Z
  peer::testing::FakeRuntime runtime;
  peer::testing::FakeStacks stacks;
  HeldJobs pool;
  peer::Identity identity;
  std::shared_ptr<peer::LibraryProvider> library;
  std::unique_ptr<peer::Link> link;

  // The effects of every turn so far, in order.
  std::vector<peer::PeerEvent> events;
  std::vector<peer::StoreWrite> writes;
  std::vector<peer::ShellReply> replies;
  // Made at each turn's end unless cleared; then they wait in `writes`
  // until finish_writes.
  bool make_writes = true;
  // The store's error for the next write made.
  std::optional<std::string> next_write_error;

  explicit LinkHarness(peer::PeerConfig config = harness_config(),
                       std::shared_ptr<peer::LibraryProvider> provider = std::make_shared<NoLibrary>(),
                       peer::Identity me = peer::identity_from_key(peer::generate_identity_key()),
                       size_t outgoing_limit = peer::kMeetingOutgoingLimit)
      : identity(std::move(me)), library(std::move(provider)) {
    peer::LinkParts parts{std::move(config), identity, phones, library, nullptr, runtime, stacks, pool,
                          peer::MeetingTimings{}, outgoing_limit, [this] { return wall; }};
    parts.meeting.read_limit = std::chrono::seconds(15);
    link = std::make_unique<peer::Link>(std::move(parts));
    finish_turn();
  }

  const std::string& vantry_id() const { return identity.vantry_id; }

  // One input at `now`, then the turn's end as the loop runs it.
  template <class F>
  auto turn(F&& input) -> std::invoke_result_t<F&, peer::Link&, peer::Instant> {
    using R = std::invoke_result_t<F&, peer::Link&, peer::Instant>;
    if constexpr (std::is_void_v<R>) {
      input(*link, now);
      finish_turn();
    } else {
      R out = input(*link, now);
      finish_turn();
      return out;
    }
  }
  // Moves the clock and lets what is due happen.
  void pass(std::chrono::nanoseconds span) {
    now += std::chrono::duration_cast<peer::Instant::duration>(span);
    turn([](peer::Link&, peer::Instant) {});
  }

  // Makes the writes that wait, in order, and hands their outcomes back.
  void finish_writes() {
    std::vector<std::pair<uint64_t, base::Result<bool>>> outcomes;
    for (const peer::StoreWrite& w : std::exchange(waiting_, {})) {
      base::Result<bool> outcome = next_write_error
                                       ? base::Result<bool>(base::fail(*std::exchange(next_write_error, std::nullopt)))
                                       : apply_to_set(phones, w.op);
      if (w.ticket) outcomes.emplace_back(*w.ticket, std::move(outcome));
    }
    for (auto& [ticket, outcome] : outcomes)
      turn([&, ticket = ticket](peer::Link& l, peer::Instant t) { l.store_written(t, ticket, std::move(outcome)); });
  }

  // The stop as the loop makes it: the Link's last turn, then the store
  // makes every write still waiting, in order; no outcome comes back.
  void quit() {
    make_writes = false;
    turn([](peer::Link& l, peer::Instant t) { l.quit(t); });
    for (const peer::StoreWrite& w : std::exchange(waiting_, {})) (void)apply_to_set(phones, w.op);
  }

  // Runs the pool's jobs held so far, in order, each outcome as a turn.
  void run_jobs() {
    std::stop_source stop;
    while (!pool.jobs.empty()) {
      auto held = std::move(pool.jobs.front());
      pool.jobs.pop_front();
      if (peer::LoopTask task = held.job(stop.get_token())) turn(task);
    }
  }

  // A meeting connection becomes ready: the challenge answered, "ready"
  // read. `ready` is the server's answer.
  void connect(const nlohmann::json& ready = {{"t", "ready"}}) {
    turn([](peer::Link& l, peer::Instant t) { l.meeting_attempt_begins(t); });
    turn([](peer::Link& l, peer::Instant t) { l.meeting_opened(t); });
    text({{"t", "challenge"}, {"nonce", "n0"}});
    (void)written();
    text(ready);
  }
  // connect(), then what the log-in wrote and published is taken off.
  void connect_settled() {
    connect();
    (void)written();
    events.clear();
  }
  // The server closes the connection; the attempt ends.
  void disconnect(uint16_t code = 1000) {
    turn([code](peer::Link& l, peer::Instant t) { l.meeting_closed(t, code); });
    end_attempt();
  }
  std::chrono::milliseconds end_attempt() {
    return turn([](peer::Link& l, peer::Instant t) {
      const auto ended = l.meeting_ended();
      return l.meeting_attempt_ends(t, ended ? *ended : base::Status(base::fail("closed")));
    });
  }
  // A text from the meeting point.
  void text(const nlohmann::json& message) { text(message.dump()); }
  void text(const char* message) { text(std::string(message)); }
  void text(const std::string& message) {
    turn([&](peer::Link& l, peer::Instant t) { l.meeting_text(t, message); });
  }

  // What the connection writes, in order; each reported written.
  std::vector<nlohmann::json> written() {
    std::vector<nlohmann::json> out;
    while (auto t = link->meeting_next_transmit()) {
      out.push_back(nlohmann::json::parse(t->text));
      turn([&](peer::Link& l, peer::Instant at) { l.meeting_written(at, *t); });
    }
    return out;
  }
  // What waits to be written, taken off without being written.
  std::vector<peer::MeetingTransmit> unwritten() {
    std::vector<peer::MeetingTransmit> out;
    while (auto t = link->meeting_next_transmit()) out.push_back(std::move(*t));
    return out;
  }

  std::vector<peer::PeerEvent> take_events() { return std::exchange(events, {}); }

  // A shell's call that waits for its answer: the answer once given.
  template <class F>
  std::optional<base::Status> ask(F&& input) {
    const uint64_t call = next_call_++;
    turn([&](peer::Link& l, peer::Instant t) { input(l, t, call); });
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      if (it->call != call) continue;
      base::Status status = std::move(it->status);
      replies.erase(it);
      return status;
    }
    return std::nullopt;
  }

  // Stores a phone paired with key k.
  peer::PhoneRecord pair(const peer::Identity& phone, uint8_t k_byte = 7,
                         std::string paired_at = "2026-01-01T00:00:00.000Z") {
    peer::PhoneRecord r;
    r.device_id = phone.vantry_id;
    r.name = "Phone";
    r.pub = phone.public_key;
    r.k.fill(k_byte);
    r.paired_at = std::move(paired_at);
    phones.put(r);
    return r;
  }

 private:
  void finish_turn() {
    link->turn_end(now);
    peer::LinkEffects effects = link->take_effects();
    for (auto& e : effects.events) events.push_back(std::move(e));
    for (auto& r : effects.replies) replies.push_back(std::move(r));
    for (auto& w : effects.store_writes) {
      writes.push_back(w);
      waiting_.push_back(std::move(w));
    }
    link->flush_sockets();
    if (make_writes && !waiting_.empty()) finish_writes();
  }

  std::vector<peer::StoreWrite> waiting_;
  uint64_t next_call_ = 1;
};

}  // namespace peer_test
