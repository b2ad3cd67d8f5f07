#include "serve_decisions.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <fmt/format.h>

#include "base/sqlite.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using namespace std::chrono_literals;
using vantry_core::CoreEvent;
using vantry_core::Decision;
using vantry_core::DecisionOrigin;
using vantry_core::LibraryView;
using vantry_core::OpId;
using vantry_core::Phase;
using Time = std::chrono::steady_clock::time_point;

LibraryView library_of(std::vector<std::vector<std::string>> songs, std::string updated_at = "2026-01-01T00:00:00.000Z") {
  LibraryView view;
  int n = 0;
  for (auto& keys : songs) {
    vantry_core::Song song;
    song.id = fmt::format("s{}", ++n);
    for (auto& key : keys) {
      vantry_core::SongVersion v;
      v.asset_key = key;
      song.versions.push_back(v);
    }
    view.songs.push_back(song);
  }
  view.updated_at = std::move(updated_at);
  return view;
}

// A library core scripted by the test; a hand-driven clock for the rescan.
class ScriptedCore final : public LibraryProvider {
 public:
  // Each library() takes the next answer; the last one stays.
  mutable std::deque<base::Result<LibraryView>> libraries;
  base::Status rescan_result;
  // The phase at each instant, from the clock.
  std::function<Phase(Time)> phase_at = [](Time) { return Phase::Idle; };
  Time now{};
  // What apply_decision answers, and how often it was asked.
  std::function<base::Result<vantry_core::AppliedDecision>()> apply = [] {
    return vantry_core::AppliedDecision{library_of({{"k1"}})};
  };
  mutable int applies = 0;
  mutable std::vector<std::string> calls;
  mutable std::optional<std::string> last_origin;

  base::Result<LibraryView> library() const override {
    calls.push_back("library");
    if (libraries.empty()) return base::fail("no library");
    auto out = libraries.front();
    if (libraries.size() > 1) libraries.pop_front();
    return out;
  }
  vantry_core::ScanStatus status() const override {
    vantry_core::ScanStatus s;
    s.phase = phase_at(now);
    return s;
  }
  base::Result<vantry_core::AppliedDecision> apply_decision(const Decision&, const OpId&,
                                                            const DecisionOrigin& origin) const override {
    ++applies;
    last_origin = origin.text();
    return apply();
  }
  base::Status rescan() const override {
    calls.push_back("rescan");
    return rescan_result;
  }
  std::optional<std::filesystem::path> stream_path(const std::string&) const override { return std::nullopt; }
  std::optional<std::filesystem::path> index_path(const std::string&) const override { return std::nullopt; }
  base::Receiver<CoreEvent> subscribe() const override {
    calls.push_back("subscribe");
    return base::channel<CoreEvent>().second;
  }
  base::Result<vantry_core::CompareResult> compare(const std::vector<std::string>&) const override {
    return base::fail("no comparisons");
  }
};

// Every wait takes its whole 100 ms; `events` maps the wait's end to the
// event it returns.
struct FakeRescanClock {
  ScriptedCore& core;
  std::map<std::chrono::milliseconds, CoreEvent> events;
  int waits = 0;

  RescanClock clock() {
    RescanClock c;
    c.now = [this] { return core.now; };
    c.wait_event = [this](base::Receiver<CoreEvent>&, std::chrono::milliseconds timeout) -> std::optional<CoreEvent> {
      ++waits;
      core.now += timeout;
      auto it = events.find(elapsed());
      if (it == events.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(core.now - Time{});
  }
};

TEST(RescanForPhone, WaitsByTheStopRules) {
  const auto busy_between = [](std::chrono::milliseconds from, std::chrono::milliseconds to) {
    return [from, to](Time t) { return t - Time{} >= from && t - Time{} < to ? Phase::Processing : Phase::Idle; };
  };
  struct Case {
    const char* what;
    std::function<Phase(Time)> phase;
    std::map<std::chrono::milliseconds, CoreEvent> events;
    std::chrono::milliseconds answered_at;
  };
  vantry_core::ScanStatus scanning;
  scanning.phase = Phase::Scanning;
  const std::vector<Case> cases = {
      {"never busy: three whole seconds", [](Time) { return Phase::Idle; }, {}, 3000ms},
      {"busy from the start, idle from 2.5 s: 1 s of idle", busy_between(0ms, 2500ms), {}, 3500ms},
      {"busy only in a status event", [](Time) { return Phase::Idle; },
       {{300ms, CoreEvent::status_changed(scanning)}}, 1300ms},
      {"busy again while idle restarts the second", [](Time t) {
         const auto e = t - Time{};
         return (e < 500ms || (e >= 1200ms && e < 1300ms)) ? Phase::Scanning : Phase::Idle;
       }, {}, 2300ms},
      {"a library change is no sign of work", [](Time) { return Phase::Idle; },
       {{300ms, CoreEvent::library_changed()}}, 3000ms},
      {"work outlasting the limit ends at the limit", [](Time) { return Phase::Processing; }, {}, 30000ms},
  };
  for (const auto& c : cases) {
    ScriptedCore core;
    core.libraries = {library_of({{"a", "b"}}), library_of({{"a", "b"}})};
    core.phase_at = c.phase;
    FakeRescanClock clock{core, c.events};
    auto added = rescan_for_phone(core, 30s, clock.clock());
    ASSERT_TRUE(added) << c.what << ": " << added.error().display();
    EXPECT_EQ(*added, 0u) << c.what;
    EXPECT_EQ(clock.elapsed(), c.answered_at) << c.what;
    EXPECT_EQ(core.calls, (std::vector<std::string>{"library", "subscribe", "rescan", "library"})) << c.what;
  }
}

TEST(RescanForPhone, CountsOnlyKeysThatWereNotThereBefore) {
  ScriptedCore core;
  // "c" moved to another song, "b" vanished, "d" and "e" are new; a
  // set-aside item or a review item would not count either.
  LibraryView after = library_of({{"a", "d"}, {"c", "e"}});
  after.set_aside.push_back({"f", vantry_core::SetAsideKind::Short, "f", "/f.wav", std::nullopt});
  core.libraries = {library_of({{"a", "b", "c"}}), after};
  FakeRescanClock clock{core, {}};
  auto added = rescan_for_phone(core, 30s, clock.clock());
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, 2u);
}

TEST(RescanForPhone, FailuresEndTheRoutineWithTheirError) {
  {
    ScriptedCore core;
    core.libraries = {library_of({})};
    core.rescan_result = base::fail(base::Error("sending on a closed channel").context("the worker has stopped"));
    FakeRescanClock clock{core, {}};
    auto r = rescan_for_phone(core, 30s, clock.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the worker has stopped: sending on a closed channel");
    EXPECT_EQ(clock.waits, 0);
  }
  {
    ScriptedCore core;  // no library before
    FakeRescanClock clock{core, {}};
    auto r = rescan_for_phone(core, 30s, clock.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no library");
    EXPECT_EQ(core.calls, std::vector<std::string>{"library"}) << "nothing asked of the worker";
  }
  {
    ScriptedCore core;  // the library fails after the wait
    core.libraries = {library_of({}), base::fail(base::Error("database is locked").context("building the library"))};
    FakeRescanClock clock{core, {}};
    auto r = rescan_for_phone(core, 30s, clock.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "building the library: database is locked");
  }
}

// The real wait: a closed subscription still takes its timeout.
TEST(RescanForPhone, AClosedSubscriptionDoesNotSpin) {
  auto [tx, rx] = base::channel<CoreEvent>();
  tx = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RescanClock::wait_for_core_event(rx, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(PhoneReplies, TextsHaveTheirMembersInKeyOrder) {
  EXPECT_EQ(rescan_reply(7, 1), R"({"id":7,"newVersions":1,"t":"rescan"})");
  EXPECT_EQ(correct_reject_reply(4294967295u, "op \"1\"", "pick at least two songs to merge"),
            R"({"id":4294967295,"opId":"op \"1\"","reason":"pick at least two songs to merge","t":"correct.reject"})");
  EXPECT_EQ(correct_ack_reply(3, "op-1", library_of({}, "2026-02-03T04:05:06.007Z")),
            R"({"id":3,"library":{"review":[],"setAside":[],"songs":[],"updatedAt":"2026-02-03T04:05:06.007Z"},)"
            R"("opId":"op-1","t":"correct.ack"})");
}

struct PhoneDecisions : ::testing::Test {
  peer_test::TempDir tmp;
  std::unique_ptr<PeerStore> store = std::move(*PeerStore::open(tmp / "peers.sqlite3"));
  ScriptedCore core;
  const Decision decision = vantry_core::decision::Merge{{"s1", "s2"}};

  std::string correct(const std::string& op, std::string_view device = "ab12") {
    return apply_phone_decision(*store, core, device, DecisionOrigin::phone(device), 9, OpId(op), decision);
  }
  std::optional<AppliedOutcome> recorded(const std::string& op) { return *store->applied_op_outcome(op); }
  static std::string ack(const std::string& op, const LibraryView& v) { return correct_ack_reply(9, op, v); }
  static std::string reject(const std::string& op, const std::string& why) { return correct_reject_reply(9, op, why); }
};

TEST_F(PhoneDecisions, SentTwiceIsAppliedOnceAndAckedTwice) {
  const LibraryView first = library_of({{"k1", "k2"}}, "2026-01-01T00:00:01.000Z");
  const LibraryView later = library_of({{"k1", "k2", "k3"}}, "2026-01-01T00:00:02.000Z");
  core.apply = [&] { return vantry_core::AppliedDecision{first}; };
  core.libraries = {later};
  EXPECT_EQ(correct("op-1"), ack("op-1", first));
  EXPECT_EQ(core.last_origin, "phone:ab12");
  // Replayed for any phone, with the library of that moment.
  EXPECT_EQ(correct("op-1", "cd34"), ack("op-1", later));
  EXPECT_EQ(core.applies, 1);
  EXPECT_EQ(recorded("op-1"), AppliedOutcome::Ack());
}

TEST_F(PhoneDecisions, ARefusalIsRecordedAndRepeatedWithoutASecondTry) {
  core.apply = [] { return base::fail(base::Error::refused("pick at least two songs to merge")); };
  const std::string want = reject("op-2", "pick at least two songs to merge");
  EXPECT_EQ(correct("op-2"), want);
  EXPECT_EQ(recorded("op-2"), AppliedOutcome::Reject("pick at least two songs to merge"));
  EXPECT_EQ(correct("op-2"), want);
  EXPECT_EQ(core.applies, 1);
}

// A transient failure used to be recorded "reject", so the phone's retry of a
// decision it could not apply for a moment was refused for ever.
TEST_F(PhoneDecisions, AFailingDatabaseRecordsNothingAndTheRetryIsApplied) {
  core.apply = [] { return base::fail(base::Error("database is locked").context("storing the decision")); };
  EXPECT_EQ(correct("op-3"), reject("op-3", "storing the decision: database is locked"));
  EXPECT_EQ(recorded("op-3"), std::nullopt);

  const LibraryView view = library_of({{"k1"}});
  core.apply = [&] { return vantry_core::AppliedDecision{view}; };
  EXPECT_EQ(correct("op-3"), ack("op-3", view));
  EXPECT_EQ(core.applies, 2);
  EXPECT_EQ(recorded("op-3"), AppliedOutcome::Ack());
}

// Stored, then the regroup or the snapshot failed: the decision stands, so it
// is recorded "ack" and the retry replays it instead of applying again.
TEST_F(PhoneDecisions, ATakenDecisionWhoseLibraryFailsIsRecordedAck) {
  core.apply = [] { return vantry_core::AppliedDecision{base::fail("database is locked")}; };
  EXPECT_EQ(correct("op-4"), reject("op-4", "database is locked"));
  EXPECT_EQ(recorded("op-4"), AppliedOutcome::Ack());

  // A replay whose library can't be built now answers the error and still
  // records nothing: the row stays "ack".
  core.libraries = {base::fail(base::Error("disk I/O error").context("building the library"))};
  EXPECT_EQ(correct("op-4"), reject("op-4", "building the library: disk I/O error"));
  EXPECT_EQ(recorded("op-4"), AppliedOutcome::Ack());

  const LibraryView view = library_of({{"k1"}});
  core.libraries = {view};
  EXPECT_EQ(correct("op-4"), ack("op-4", view));
  EXPECT_EQ(core.applies, 1);
}

// A store that can neither look up nor record: the decision is applied and
// answered all the same.
TEST_F(PhoneDecisions, AFailingStoreStillApplies) {
  {
    auto raw = base::sql::Connection::open(tmp / "peers.sqlite3");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec("DROP TABLE applied_ops"));
  }
  ASSERT_FALSE(store->applied_op_outcome("op-5"));
  const LibraryView view = library_of({{"k1"}});
  core.apply = [&] { return vantry_core::AppliedDecision{view}; };
  EXPECT_EQ(correct("op-5"), ack("op-5", view));
  core.apply = [] { return base::fail(base::Error::refused("that song no longer exists")); };
  EXPECT_EQ(correct("op-6"), reject("op-6", "that song no longer exists"));
  EXPECT_EQ(core.applies, 2);
}

}  // namespace
}  // namespace peer
