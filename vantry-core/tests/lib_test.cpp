#include "vantry_core/lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include "support/bare_core.h"
#include "support/fake_songs.h"
#include "support/scripted_processing.h"
#include "support/open_core.h"
#include "support/temp_dir.h"
#include "db.h"
#include "regroup_pass.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using vantry_test::TempDir;

constexpr const char* kKeyA = "0123456789abcdef0123456789abcdef-100";
constexpr const char* kKeyB = "fedcba9876543210fedcba9876543210-200";
constexpr const char* kKeyC = "00000000000000000000000000000000-300";

struct Core {
  TempDir tmp;
  std::shared_ptr<vantry_test::FakeSongs> songs = std::make_shared<vantry_test::FakeSongs>();
  std::shared_ptr<VantryShared> shared;  // of the core open() opened
  VantryConfig config() const { return {tmp / "data", tmp / "cache/deep", std::nullopt}; }
  Vantry open() {
    VantryOptions o;
    o.songs = songs;
    auto opened = vantry_test::open_core(config(), o);
    EXPECT_TRUE(opened) << opened.error().display();
    shared = opened->shared;
    return std::move(opened->vantry);
  }
  // Waits out the worker's start-up pass, which then counts as none.
  void wait_for_start_pass() {
    for (int i = 0; i < 1000 && songs->regroups == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(songs->regroups.exchange(0), 1);
  }
};

std::vector<CoreEvent> drain(base::Receiver<CoreEvent>& rx) {
  std::vector<CoreEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Closing the core while its start-up pair check is under way ends the check
// at the asset being scored, instead of waiting for every missing pair.
TEST(VantryClose, EndsTheStartUpPairCheck) {
  TempDir tmp;
  VantryOptions o;
  o.songs = std::make_shared<vantry_test::FakeSongs>();
  std::atomic<int> calls{0};
  std::atomic<bool> saw_stop{false};
  std::promise<void> entered;
  o.processing = std::make_shared<vantry_test::ScriptedProcessing>(
      nullptr, [&](VantryShared& s, const std::string&) -> base::Status {
        if (calls++ == 0) entered.set_value();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!s.stop_requested && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_stop = s.stop_requested.load();
        return {};
      });
  auto assembled = assemble_core({tmp / "data", tmp / "cache", std::nullopt}, o);
  ASSERT_TRUE(assembled) << assembled.error().display();
  assembled->shared->scored.keys = {kKeyA, kKeyB, kKeyC};  // and no pair scored
  {
    auto v = start_vantry(std::move(assembled->shared), std::move(assembled->commands));
    ASSERT_TRUE(v) << v.error().display();
    entered.get_future().wait();
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(calls, 1);
}

TEST(VantryOpen, CreatesCacheFoldersAndRepairsAssets) {
  Core c;
  {
    auto conn = open_library_db(c.tmp / "data");
    ASSERT_TRUE(conn->exec(fmt::format(
        "INSERT INTO assets (key, status) VALUES ('{}', 'error'), ('{}', 'ready'), ('{}', 'ready'), ('../out', 'ready');"
        "INSERT INTO watch_folders (id, path, added_at, last_scan_at) VALUES"
        " ('w1', '/a', 't', '2026-01-01T00:00:00.000Z'), ('w2', '/b', 't', '2026-02-01T00:00:00.000Z');",
        kKeyA, kKeyB, kKeyC)));
  }
  const fs::path listen = c.tmp / "cache/deep/listen", features = c.tmp / "cache/deep/features";
  for (auto* key : {kKeyB, kKeyC}) {
    vantry_test::write_file(listen / (std::string(key) + ".m4a"), "m");
    vantry_test::write_file(features / (std::string(key) + ".feat"), "f");
  }
  vantry_test::write_file(listen / (std::string(kKeyB) + ".json"), "{}");
  fs::create_directories(listen / (std::string(kKeyC) + ".json"));  // a folder is not a file
  // A stored key that is no asset key names no file, even where its text would reach one.
  for (auto* name : {"out.m4a", "out.json", "out.feat"}) vantry_test::write_file(c.tmp / "cache/deep" / name, "x");

  Vantry v = c.open();
  EXPECT_TRUE(fs::is_directory(listen));
  EXPECT_TRUE(fs::is_directory(features));
  EXPECT_EQ(c.shared->scored.keys, std::set<std::string>{kKeyB});
  std::lock_guard guard(c.shared->db.lock);
  auto q = c.shared->db.conn.prepare("SELECT key, status FROM assets ORDER BY key");
  std::map<std::string, std::string> status;
  while (*q->step()) status[q->text(0)] = q->text(1);
  EXPECT_EQ(status[kKeyA], "stale");
  EXPECT_EQ(status[kKeyB], "ready");
  EXPECT_EQ(status[kKeyC], "stale");
  EXPECT_EQ(status["../out"], "stale");
  EXPECT_EQ(v.status().last_scan_at, "2026-02-01T00:00:00.000Z");
}

TEST(VantryOpen, RelativeFoldersBecomeAbsoluteAndFreshStatusIsIdle) {
  Core c;
  const fs::path old = fs::current_path();
  fs::current_path(c.tmp.path());
  auto v = vantry_test::open_core({"data", "cache", std::nullopt}, {});
  fs::current_path(old);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE(v->shared->cache.listen().is_absolute());
  EXPECT_EQ(v->shared->cache.listen(), c.tmp / "cache/listen");
  // The worker's first scan of no folders may be under way, or done and
  // have stamped its time; nothing else may differ.
  ScanStatus status = v->vantry.status();
  EXPECT_TRUE(status.phase == Phase::Idle || status.phase == Phase::Scanning);
  status.phase = Phase::Idle;
  status.last_scan_at.reset();
  EXPECT_EQ(status, ScanStatus{});
}

TEST(VantryOpen, CacheFolderThatCannotBeMadeNamesIt) {
  Core c;
  vantry_test::write_file(c.tmp / "cache-file", "x");
  auto v = Vantry::open({c.tmp / "data", c.tmp / "cache-file", std::nullopt}, {});
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().display(), ::testing::StartsWith("creating " + (c.tmp / "cache-file/listen").string() + ": "));
}

TEST(Status, UpdatersSendOnlyRealChangesToEverySubscriberInOrder) {
  Core c;
  Vantry v = c.open();
  auto rx1 = v.subscribe();
  auto rx2 = v.subscribe();
  StatusBoard& s = c.shared->board;
  s.set_progress(false, 0, 0, 3, 0);
  s.set_progress(false, 0, 0, 3, 0);
  s.set_progress(true, 2, 1, 0, 4);
  s.set_file_error("/m/b.wav", "bad");
  s.set_file_error("/m/a.wav", "worse");
  s.clear_current();  // current already none: sent because errors changed
  for (auto* rx : {&rx1, &rx2}) {
    auto events = drain(*rx);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].status.phase, Phase::Idle);
    EXPECT_EQ(events[0].status.queued, 3u);
    EXPECT_EQ(events[1].status.phase, Phase::Processing);
    EXPECT_EQ(events[1].status.queued, 3u);
    EXPECT_EQ(events[1].status.done, 4u);
    EXPECT_EQ(events[2].status.errors, (std::vector<ScanError>{{"/m/a.wav", "worse"}, {"/m/b.wav", "bad"}}));
  }
  EXPECT_EQ(to_json(v.status()),
            "{\"phase\":\"processing\",\"queued\":3,\"done\":4,\"current\":null,"
            "\"errors\":[{\"path\":\"/m/a.wav\",\"message\":\"worse\"},{\"path\":\"/m/b.wav\",\"message\":\"bad\"}],"
            "\"lastScanAt\":null}");
}

TEST(Status, DroppedSubscriberLeavesAndOthersKeepReceiving) {
  Core c;
  Vantry v = c.open();
  auto keep = v.subscribe();
  {
    auto gone = v.subscribe();
  }
  c.shared->board.set_current("a.wav");
  EXPECT_EQ(c.shared->board.subscriber_count(), 1u);
  c.shared->board.set_current("b.wav");
  auto events = drain(keep);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status.current, "b.wav");
  auto late = v.subscribe();
  EXPECT_TRUE(drain(late).empty());
}

TEST(Paths, StreamAndIndexOnlyForSafeKeysWithFiles) {
  Core c;
  Vantry v = c.open();
  vantry_test::write_file(c.shared->cache.listen() / (std::string(kKeyA) + ".m4a"), "m");
  EXPECT_EQ(v.stream_path(kKeyA), c.shared->cache.listen() / (std::string(kKeyA) + ".m4a"));
  EXPECT_EQ(v.index_path(kKeyA), std::nullopt);
  EXPECT_EQ(v.stream_path(kKeyB), std::nullopt);
  for (std::string bad : {"../x", "a/b", "a\\b", "c:x", "k.m4a", ""}) EXPECT_EQ(v.stream_path(bad), std::nullopt) << bad;
}

TEST(Decisions, RepeatedOperationIdRegroupsOnceAndTempoSkipsRegroup) {
  Core c;
  Vantry v = c.open();
  c.wait_for_start_pass();
  auto rx = v.subscribe();
  Decision split = decision::Split{kKeyA};
  ASSERT_TRUE(v.apply_decision(split, OpId("op-1"), DecisionOrigin::desktop()));
  ASSERT_TRUE(v.apply_decision(split, OpId("op-1"), DecisionOrigin::desktop()));
  EXPECT_EQ(c.songs->regroups, 1);
  EXPECT_EQ(c.songs->last_hint->song_id, "song");
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, CoreEvent::Kind::LibraryChanged);

  Decision tempo = decision::Tempo{kKeyA, 120.0, 0.5};
  ASSERT_TRUE(v.apply_decision(tempo, OpId("op-2"), DecisionOrigin::desktop()));
  ASSERT_TRUE(v.apply_decision(tempo, OpId("op-2"), DecisionOrigin::desktop()));
  EXPECT_EQ(c.songs->regroups, 1);
  EXPECT_EQ(drain(rx).size(), 1u);
  std::lock_guard g(c.shared->db.lock);
  auto q = c.shared->db.conn.prepare("SELECT value FROM settings WHERE key = 'library_updated_at'");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->text(0).size(), 24u);
}

// The decision's row and the pass that honours its hint are one step: a pass
// asked for in between runs after it, or a merged song would get the wrong id.
TEST(Decisions, NoPassRunsBetweenTheRowAndItsOwnPass) {
  Core c;
  std::thread other;
  c.songs->while_storing = [&] {
    if (other.joinable()) return;
    auto done = std::make_shared<std::promise<void>>();
    other = std::thread([&c, done] {
      EXPECT_TRUE(regroup_and_notify(*c.shared, std::nullopt));
      done->set_value();
    });
    // Long enough for the other pass to finish if nothing held it back.
    done->get_future().wait_for(std::chrono::milliseconds(200));
  };
  Vantry v = c.open();
  ASSERT_TRUE(v.decide_from_desktop(decision::Split{kKeyA}));
  other.join();
  const auto calls = c.songs->calls();
  const auto row = std::find(calls.begin(), calls.end(), "row");
  ASSERT_NE(row, calls.end());
  // The decision's own pass comes straight after its row; the other thread's
  // pass, and any the worker runs meanwhile, only after it.
  ASSERT_GE(calls.end() - row, 3) << ::testing::PrintToString(calls);
  EXPECT_EQ(row[1], "pass:song") << ::testing::PrintToString(calls);
  for (auto it = row + 2; it != calls.end(); ++it) EXPECT_EQ(*it, "pass") << ::testing::PrintToString(calls);
}

// A pass that fails after the row was stored does not undo the decision:
// the caller is told it was taken, with the pass's failure as its library.
TEST(Decisions, AFailedPassAfterTheRowStillCountsAsTaken) {
  Core c;
  Vantry v = c.open();
  c.wait_for_start_pass();
  c.songs->regroup_fails = true;
  auto applied = v.apply_decision(decision::Split{kKeyA}, OpId("op-9"), DecisionOrigin::phone("ab12"));
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_FALSE(applied->library);
  EXPECT_EQ(applied->library.error().display(), "database is locked");
  // Asked again, the stored row is a duplicate: no second pass.
  c.songs->regroup_fails = false;
  auto again = v.apply_decision(decision::Split{kKeyA}, OpId("op-9"), DecisionOrigin::phone("ab12"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->library);
  EXPECT_EQ(c.songs->regroups, 1);
  // The desktop sees the failure as its answer.
  c.songs->regroup_fails = true;
  auto desktop = v.decide_from_desktop(decision::Split{kKeyA});
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().display(), "database is locked");
}

TEST(Decisions, UnchangedRegroupSendsNothing) {
  Core c;
  c.songs->regroup_changes = false;
  Vantry v = c.open();
  c.wait_for_start_pass();
  auto rx = v.subscribe();
  ASSERT_TRUE(v.decide_from_desktop(decision::Split{kKeyA}));
  ASSERT_TRUE(v.decide_from_desktop(decision::Split{kKeyA}));  // fresh op ids: two passes
  EXPECT_EQ(c.songs->regroups, 2);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(Lifecycle, RescanFailsOnceWorkerHasEnded) {
  Core c;
  Vantry v = c.open();
  Vantry copy = v;
  EXPECT_TRUE(copy.rescan());
  ASSERT_TRUE(c.shared->commands.send(WorkerCommand::stop()));
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {
    stopped = !v.rescan();
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(v.rescan().error().text(), "the worker has stopped");
  EXPECT_EQ(v.rescan().error().display(), "the worker has stopped: sending on a closed channel");
}

TEST(Lifecycle, LastHandleReturnsOnlyAfterBothThreadsLetGo) {
  Core c;
  auto v = std::make_unique<Vantry>(c.open());
  c.shared.reset();  // only the core holds its state
  auto rx = v->subscribe();
  Vantry copy = *v;
  v.reset();
  EXPECT_TRUE(copy.rescan());  // a copy keeps the core alive
  { Vantry last = std::move(copy); }
  // The threads held the shared state; it is gone, so its senders closed.
  CoreEvent e;
  base::RecvStatus got;
  while ((got = rx.recv_for(std::chrono::milliseconds(0), e)) == base::RecvStatus::Ok) {
  }
  EXPECT_EQ(got, base::RecvStatus::Closed);
}

}  // namespace
}  // namespace vantry_core
