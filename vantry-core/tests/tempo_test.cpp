#include "tempo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "support/bare_core.h"
#include "support/fake_songs.h"
#include "support/open_core.h"
#include "support/temp_dir.h"
#include "db.h"
#include "engine.h"
#include "grouping/beats.h"
#include "vantry_core/lib.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using vantry_test::TempDir;

std::string key_n(int i) { return fmt::format("{:032x}-{}", i + 1, 1000 + i); }

// A short AAC listening copy made once by the real FFmpeg.
void make_listening_copy(const fs::path& out) {
  const std::string cmd = fmt::format(
      "ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac -b:a 64k '{}'", out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Takes any feature file: the seeded ones hold no features, and the
// worker's pair scoring at start must not set them aside as undecodable
// while the backfill lists them.
class AnyFeatures final : public GroupingEngine {
 public:
  EngineAnalysis analyse(std::span<const float>) const override { return {}; }
  base::Result<FeatureHandle> load(std::span<const uint8_t>) const override {
    return FeatureHandle(std::make_shared<const std::any>(0));
  }
  PairScore score(const FeatureHandle&, const FeatureHandle&) const override { return {0, "{}"}; }
  std::vector<grouping::Cluster> cluster(std::span<const grouping::ClusterAsset>, const grouping::PairScoreMap&,
                                         const grouping::ClusterConstraints&) const override {
    return {};
  }
};

struct Library {
  TempDir tmp;
  fs::path data = tmp / "data", cache = tmp / "cache";

  // `count` ready assets, with their outputs, never analysed for tempo.
  void seed(int count) {
    auto conn = open_library_db(data);
    ASSERT_TRUE(conn);
    const fs::path listen = cache / "listen", features = cache / "features";
    fs::create_directories(listen);
    make_listening_copy(tmp / "copy.m4a");
    for (int i = 0; i < count; ++i) {
      const std::string k = key_n(i);
      ASSERT_TRUE(conn->exec(fmt::format(
          "INSERT INTO assets (key, status, processed_at) VALUES ('{}', 'ready', '2026-01-01T00:00:{:02}.000Z')", k, i)));
      fs::copy_file(tmp / "copy.m4a", listen / (k + ".m4a"));
      vantry_test::write_file(listen / (k + ".json"), "{}");
      vantry_test::write_file(features / (k + ".feat"), "f");
    }
  }

  Vantry open(std::optional<fs::path> ffmpeg = std::nullopt) {
    VantryOptions o;
    auto songs = std::make_shared<vantry_test::FakeSongs>();
    songs->regroup_changes = false;  // only the backfill announces changes here
    o.songs = songs;
    o.engine = std::make_shared<AnyFeatures>();
    o.timings.tempo_start_delay = std::chrono::milliseconds(0);
    auto opened = vantry_test::open_core({data, cache, ffmpeg}, o);
    EXPECT_TRUE(opened) << opened.error().display();
    shared = opened->shared;
    return std::move(opened->vantry);
  }

  std::shared_ptr<VantryShared> shared;  // of the core open() opened
};

// Waits until the backfill logged its closing line.
void wait_finished(base::log::Capture& log) {
  for (int i = 0; i < 3000; ++i) {
    for (auto& m : log.messages("vantry_core::tempo"))
      if (m.rfind("tempo backfill finished in ", 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "tempo backfill did not finish";
}

int library_changed(base::Receiver<CoreEvent>& rx) {
  int n = 0;
  while (auto e = rx.try_recv()) n += e->kind == CoreEvent::Kind::LibraryChanged;
  return n;
}

TEST(TempoBackfill, AnnouncesEveryTenResultsAndTheRest) {
  Library lib;
  lib.seed(12);
  base::log::Capture log;
  Vantry v = lib.open();
  auto rx = v.subscribe();  // subscribed before the first result: the thread first lists keys
  wait_finished(log);
  // After the 10th result and once more for the last 2.
  EXPECT_EQ(library_changed(rx), 2);
  auto msgs = log.messages("vantry_core::tempo");
  EXPECT_EQ(msgs.front(), "analysing tempo of 12 versions in the background");
  EXPECT_THAT(msgs.back(), ::testing::MatchesRegex("tempo backfill finished in [0-9]+\\.[0-9] s"));
  std::lock_guard g(lib.shared->db.lock);
  auto q = lib.shared->db.conn.prepare("SELECT count(*) FROM assets WHERE tempo_version = 1 AND bpm IS NULL");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->int64(0), 12);  // a one-second tone has no tempo
}

// The backfill run on the test's own thread over a core without threads, so
// a case sees one whole pass: when it returns, the pass ran.
class BackfillPass : public ::testing::Test {
 protected:
  void SetUp() override {
    s().options.timings.tempo_start_delay = std::chrono::milliseconds(0);
    auto [tx, rx] = base::channel<CoreEvent>();
    s().board.subscribe(std::move(tx));
    events_ = std::move(rx);
  }
  VantryShared& s() { return *core_.shared; }
  std::shared_ptr<VantryShared> shared() { return core_.shared; }

  // A ready asset never analysed for tempo, processed `second` seconds into 2026.
  void add_asset(const std::string& key, int second, bool with_copy = true) {
    core_.exec(fmt::format(
        "INSERT INTO assets (key, status, processed_at) VALUES ('{}', 'ready', '2026-01-01T00:00:{:02}.000Z')", key,
        second));
    if (!with_copy) return;
    if (!fs::exists(core_.tmp / "copy.m4a")) make_listening_copy(core_.tmp / "copy.m4a");
    fs::copy_file(core_.tmp / "copy.m4a", s().cache.of(key)->listening_copy);
  }
  // The stored tempo version, nullopt when never analysed.
  std::optional<int64_t> tempo_version(const std::string& key) {
    std::lock_guard guard(s().db.lock);
    auto q = s().db.conn.prepare("SELECT tempo_version FROM assets WHERE key = ?1");
    q->bind(1, key);
    EXPECT_TRUE(*q->step());
    return q->opt_int64(0);
  }
  int events() { return library_changed(events_); }

  vantry_test::BareCore core_;
  base::Receiver<CoreEvent> events_;
};

TEST_F(BackfillPass, NothingListedMeansNoLineAndNoEvent) {
  base::log::Capture log;
  run_tempo_backfill(shared());
  EXPECT_TRUE(log.messages("vantry_core::tempo").empty());
  EXPECT_EQ(events(), 0);

  // The same pass with one asset listed speaks, so the silence above is the pass's.
  add_asset(key_n(0), 0);
  run_tempo_backfill(shared());
  EXPECT_EQ(log.messages("vantry_core::tempo").front(), "analysing tempo of 1 versions in the background");
  EXPECT_EQ(events(), 1);
}

// Exactly ten results are one announcement, not a second empty one; an asset
// whose listening copy is gone is passed over and stays listed.
TEST_F(BackfillPass, TenResultsAnnounceOnceAndAMissingCopyStaysListed) {
  for (int i = 0; i < 10; ++i) add_asset(key_n(i), i);
  add_asset(key_n(10), 30, /*with_copy=*/false);
  run_tempo_backfill(shared());
  EXPECT_EQ(events(), 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tempo_version(key_n(i)), grouping::kTempoVersion) << i;
  EXPECT_EQ(tempo_version(key_n(10)), std::nullopt);
}

// A decode that fails on its own (not by the stop) is an answer: no tempo,
// stored as analysed, with a line; the newest asset goes first.
TEST_F(BackfillPass, FailedDecodesAreStoredAsNoTempoNewestFirst) {
  const fs::path order = core_.tmp / "order", fake = core_.tmp / "ffmpeg";
  vantry_test::write_file(fake, fmt::format("#!/bin/sh\necho \"$7\" >> '{}'\n"
                                            "echo 'Invalid data found when processing input' >&2\nexit 1\n",
                                            order.string()));
  fs::permissions(fake, fs::perms::owner_all);
  s().ffmpeg = fake;
  const int seconds[] = {5, 1, 9};
  for (int i = 0; i < 3; ++i) add_asset(key_n(i), seconds[i]);
  base::log::Capture log;
  run_tempo_backfill(shared());

  std::ifstream in(order);
  std::vector<std::string> decoded;
  for (std::string line; std::getline(in, line);) decoded.push_back(line);
  EXPECT_THAT(decoded, ::testing::ElementsAre(s().cache.of(key_n(2))->listening_copy.string(),
                                              s().cache.of(key_n(0))->listening_copy.string(),
                                              s().cache.of(key_n(1))->listening_copy.string()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tempo_version(key_n(i)), grouping::kTempoVersion) << i;
  {
    std::lock_guard guard(s().db.lock);
    auto q = s().db.conn.prepare("SELECT count(*) FROM assets WHERE bpm IS NULL AND tempo_conf IS NULL");
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->int64(0), 3);
  }
  const auto lines = log.messages("vantry_core::tempo");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.starts_with("tempo of "); }),
            3);
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("tempo of " + key_n(2) + ": ")));
  EXPECT_EQ(events(), 1);
}

// The backfill waits for an idle queue; a stop while it waits ends the pass
// with nothing stored and nothing announced.
TEST_F(BackfillPass, StopDuringTheIdleWaitEndsThePass) {
  add_asset(key_n(0), 0);
  s().options.timings.tempo_idle_poll = std::chrono::milliseconds(5);
  {
    std::lock_guard guard(s().queue.lock);
    s().queue.state.in_flight = 1;  // a processor is busy
  }
  base::log::Capture log;
  std::thread pass([this] { run_tempo_backfill(shared()); });
  // The pass has listed its keys once it says how many.
  for (int i = 0; i < 3000 && log.messages("vantry_core::tempo").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard guard(s().queue.lock);
    s().queue.state.stopping = true;
  }
  s().queue.changed.notify_all();
  pass.join();
  EXPECT_EQ(tempo_version(key_n(0)), std::nullopt);
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(log.messages("vantry_core::tempo").front(), "analysing tempo of 1 versions in the background");
}

// Stopping the core kills a running decode; that is no analysis result, so
// the asset must stay listed for the next opening instead of being stored
// as having no tempo.
TEST(TempoBackfill, DecodeEndedByStopIsNotStoredAsAnalysed) {
  Library lib;
  {
    auto conn = open_library_db(lib.data);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(fmt::format(
        "INSERT INTO assets (key, status, processed_at) VALUES ('{}', 'ready', '2026-01-01T00:00:00.000Z')", key_n(0))));
  }
  vantry_test::write_file(lib.cache / "listen" / (key_n(0) + ".m4a"), "not decoded here");
  vantry_test::write_file(lib.cache / "listen" / (key_n(0) + ".json"), "{}");
  vantry_test::write_file(lib.cache / "features" / (key_n(0) + ".feat"), "f");
  const fs::path started = lib.tmp / "started";
  const fs::path fake = lib.tmp / "ffmpeg";
  vantry_test::write_file(fake, fmt::format("#!/bin/sh\ntouch '{}'\nexec sleep 30\n", started.string()));
  fs::permissions(fake, fs::perms::owner_all);
  {
    Vantry v = lib.open(fake);
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started)) << "the backfill never started FFmpeg";
  }  // the last handle goes while FFmpeg runs
  auto conn = open_library_db(lib.data);
  ASSERT_TRUE(conn);
  auto q = conn->prepare("SELECT tempo_version IS NULL FROM assets");
  ASSERT_TRUE(q);
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->int64(0), 1);
}

}  // namespace
}  // namespace vantry_core
