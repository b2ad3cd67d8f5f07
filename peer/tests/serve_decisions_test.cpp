/*
 * Checks how a phone's rescan request and its library decisions are answered, with a scripted core
 * in place of the real one and a real SQLite peer store in a temporary directory. A decision test
 * scripts what the core will return, sends a decision through apply_phone_decision, then compares
 * the reply text, the outcome stored under the op id and the number of times the core was asked.
 * The same op id is often sent again, because the stored outcome decides whether the core is asked
 * a second time. The rescan tests rely on the core's call log to prove the order of its steps.
 */
#include "serve/serve_decisions.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include <fmt/format.h>

#include "base/sqlite.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

using vantry_core::CoreEvent;
using vantry_core::Decision;
using vantry_core::DecisionOrigin;
using vantry_core::LibraryView;
using vantry_core::OpId;

// Song ids follow position, so {{"a", "d"}, {"c", "e"}} gives s1 with versions a and d, and s2
// with c and e. A test that needs two distinguishable snapshots passes its own updated_at, which
// also shows up in the reply text.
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

// A library core scripted by the test.
class ScriptedCore final : public LibraryProvider {
 public:
  // Each library() takes the next answer; the last one stays.
  mutable std::deque<base::Result<LibraryView>> libraries;
  // A default-constructed status counts as success, which the first rescan case relies on; a test
  // assigns a failure to script one.
  base::Status rescan_result;
  // What apply_decision answers, and how often it was asked.
  std::function<base::Result<vantry_core::AppliedDecision>()> apply = [] {
    return vantry_core::AppliedDecision{library_of({{"k1"}})};
  };
  // The recording members are mutable because the interface's methods are const and still have to
  // leave a trace for the test.
  mutable int applies = 0;
  mutable std::vector<std::string> calls;
  mutable std::optional<std::string> last_origin;

  base::Result<LibraryView> library() const override {
    // Logged before the empty check, so a read that fails still appears in the call list.
    calls.push_back("library");
    if (libraries.empty()) return base::fail("no library");
    // Copied out before the pop, which destroys the front element.
    auto out = libraries.front();
    if (libraries.size() > 1) libraries.pop_front();
    return out;
  }
  vantry_core::ScanStatus status() const override {
    return {};
  }
  vantry_core::Phase phase() const override { return vantry_core::Phase::Idle; }
  base::Result<vantry_core::AppliedDecision> apply_decision(const Decision&, const OpId&,
                                                            const DecisionOrigin& origin) const override {
    // The decision and the op id are ignored and each call is counted, so a repeat that isn't
    // applied twice must have been stopped before it reached the core.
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
    // Only the receiving half is kept; the other half of the pair is gone once this statement
    // ends, so no event ever arrives.
    return base::channel<CoreEvent>().second;
  }
  base::Result<vantry_core::CompareResult> compare(const std::vector<std::string>&) const override {
    return base::fail("no comparisons");
  }
};

TEST(PhoneRescan, CountsOnlyVersionsOfSongs) {
  ScriptedCore core;
  // Set-aside and review items are no versions.
  LibraryView library = library_of({{"a", "d"}, {"c", "e"}});
  // Key f exists only here, so it would show up in the result if set-aside items were counted.
  library.set_aside.push_back({"f", vantry_core::SetAsideKind::Short, "f", "/f.wav", std::nullopt});
  core.libraries = {library};
  auto keys = library_version_keys(core);
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(*keys, (std::set<std::string>{"a", "c", "d", "e"}));
}

TEST(PhoneRescan, TheFirstStepReadsTheLibraryThenAsksTheCore) {
  {
    ScriptedCore core;
    core.libraries = {library_of({{"a", "b"}})};
    auto before = start_rescan(core);
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(*before, (std::set<std::string>{"a", "b"}));
    // The keys have to be read before the scan is requested: the returned set is the state from
    // before it, and a later read could already contain versions the scan had added.
    EXPECT_EQ(core.calls, (std::vector<std::string>{"library", "rescan"}));
  }
  {
    ScriptedCore core;
    core.libraries = {library_of({})};
    // Context is put in front of the cause, joined by a colon, so the phone sees the outer message
    // first and the root cause after it.
    core.rescan_result = base::fail(base::Error("sending on a closed channel").context("the worker has stopped"));
    auto r = start_rescan(core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "the worker has stopped: sending on a closed channel");
  }
  {
    ScriptedCore core;  // no library before
    auto r = start_rescan(core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no library");
    // A failed library read ends the step early: without the earlier keys there is nothing to
    // compare with later, so no scan is started.
    EXPECT_EQ(core.calls, std::vector<std::string>{"library"}) << "nothing asked of the worker";
  }
}

TEST(PhoneReplies, TextsHaveTheirMembersInKeyOrder) {
  EXPECT_EQ(rescan_reply(7, 1), R"({"id":7,"newVersions":1,"t":"rescan"})");
  // The id is the largest unsigned 32-bit value, which would come out as -1 if it passed through a
  // signed int on the way. The op id holds quotes to show that it is escaped.
  EXPECT_EQ(correct_reject_reply(4294967295u, "op \"1\"", "pick at least two songs to merge"),
            R"({"id":4294967295,"opId":"op \"1\"","reason":"pick at least two songs to merge","t":"correct.reject"})");
  EXPECT_EQ(correct_ack_reply(3, "op-1", library_of({}, "2026-02-03T04:05:06.007Z")),
            R"({"id":3,"library":{"review":[],"setAside":[],"songs":[],"updatedAt":"2026-02-03T04:05:06.007Z"},)"
            R"("opId":"op-1","t":"correct.ack"})");
}

// The directory is declared before the store that opens a file in it. Members are destroyed in
// reverse order, so the store goes first.
struct PhoneDecisions : ::testing::Test {
  peer_test::TempDir tmp;
  std::unique_ptr<PeerStore> store = std::move(*PeerStore::open(tmp / "peers.sqlite3"));
  ScriptedCore core;
  const Decision decision = vantry_core::decision::Merge{{"s1", "s2"}};

  std::string correct(const std::string& op, std::string_view device = "ab12") {
    // The request id 9 is fixed here and repeated in ack() and reject(), so the three have to
    // change together.
    return apply_phone_decision(*store, core, device, DecisionOrigin::phone(device), 9, OpId(op), decision);
  }
  // The outer dereference unwraps the lookup's result; the optional inside is empty when no row
  // exists for the op id.
  std::optional<AppliedOutcome> recorded(const std::string& op) { return *store->applied_op_outcome(op); }
  static std::string ack(const std::string& op, const LibraryView& v) { return correct_ack_reply(9, op, v); }
  static std::string reject(const std::string& op, const std::string& why) { return correct_reject_reply(9, op, why); }
};

TEST_F(PhoneDecisions, SentTwiceIsAppliedOnceAndAckedTwice) {
  // The two views differ in keys and timestamp, so the test can tell whether a reply carries the
  // view returned by applying the decision or one read later from library().
  const LibraryView first = library_of({{"k1", "k2"}}, "2026-01-01T00:00:01.000Z");
  const LibraryView later = library_of({{"k1", "k2", "k3"}}, "2026-01-01T00:00:02.000Z");
  core.apply = [&] { return vantry_core::AppliedDecision{first}; };
  core.libraries = {later};
  EXPECT_EQ(correct("op-1"), ack("op-1", first));
  EXPECT_EQ(core.last_origin, "phone:ab12");
  // Replayed for any phone, with the library of that moment.
  EXPECT_EQ(correct("op-1", "cd34"), ack("op-1", later));
  // The second send came from another device and still wasn't applied, so the op id alone finds
  // the recorded outcome.
  EXPECT_EQ(core.applies, 1);
  EXPECT_EQ(recorded("op-1"), AppliedOutcome::Ack());
}

TEST_F(PhoneDecisions, ARefusalIsRecordedAndRepeatedWithoutASecondTry) {
  // Error::refused marks a final no from the core, and it is recorded. A plain Error, as in the
  // next test, is answered to the phone but leaves no row.
  core.apply = [] { return base::fail(base::Error::refused("pick at least two songs to merge")); };
  const std::string want = reject("op-2", "pick at least two songs to merge");
  EXPECT_EQ(correct("op-2"), want);
  EXPECT_EQ(recorded("op-2"), AppliedOutcome::Reject("pick at least two songs to merge"));
  EXPECT_EQ(correct("op-2"), want);
  // The second reply, reason included, was therefore built from the stored row.
  EXPECT_EQ(core.applies, 1);
}

// A transient failure used to be recorded "reject", so the phone's retry of a
// decision it could not apply for a moment was refused for ever.
TEST_F(PhoneDecisions, AFailingDatabaseRecordsNothingAndTheRetryIsApplied) {
  core.apply = [] { return base::fail(base::Error("database is locked").context("storing the decision")); };
  EXPECT_EQ(correct("op-3"), reject("op-3", "storing the decision: database is locked"));
  // The lookup itself succeeds and finds no row, which leaves the op id free for the retry.
  EXPECT_EQ(recorded("op-3"), std::nullopt);

  const LibraryView view = library_of({{"k1"}});
  core.apply = [&] { return vantry_core::AppliedDecision{view}; };
  EXPECT_EQ(correct("op-3"), ack("op-3", view));
  // One failed try and one successful one: here the second send has to reach the core.
  EXPECT_EQ(core.applies, 2);
  EXPECT_EQ(recorded("op-3"), AppliedOutcome::Ack());
}

// Stored, then the regroup or the snapshot failed: the decision stands, so it
// is recorded "ack" and the retry replays it instead of applying again.
TEST_F(PhoneDecisions, ATakenDecisionWhoseLibraryFailsIsRecordedAck) {
  // Two layers: the outer result succeeds, meaning the decision was taken, while the library
  // inside it is an error. The reply follows the inner layer and the recorded outcome follows the
  // outer one.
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
  // Still the single call from the first send; both replays only asked for a library.
  EXPECT_EQ(core.applies, 1);
}

// A store that can neither look up nor record: the decision is applied and
// answered all the same.
TEST_F(PhoneDecisions, AFailingStoreStillApplies) {
  {
    // A second connection to the same file removes the table under the open store. The braces
    // close that connection before the store is used again.
    auto raw = base::sql::Connection::open(tmp / "peers.sqlite3");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec("DROP TABLE applied_ops"));
  }
  // Makes sure the lookup now returns an error, which is a different case from finding no row.
  ASSERT_FALSE(store->applied_op_outcome("op-5"));
  const LibraryView view = library_of({{"k1"}});
  core.apply = [&] { return vantry_core::AppliedDecision{view}; };
  EXPECT_EQ(correct("op-5"), ack("op-5", view));
  core.apply = [] { return base::fail(base::Error::refused("that song no longer exists")); };
  EXPECT_EQ(correct("op-6"), reject("op-6", "that song no longer exists"));
  // One call each for op-5 and op-6. Neither was sent twice, since without the table a repeat
  // could not be recognised.
  EXPECT_EQ(core.applies, 2);
}

}  // namespace
}  // namespace peer
