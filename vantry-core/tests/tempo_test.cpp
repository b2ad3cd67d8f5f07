#include "tempo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "support/fake_songs.h"
#include "support/open_core.h"
#include "support/temp_dir.h"
#include "db.h"
#include "engine.h"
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
  std::lock_guard g(lib.shared->conn_lock);
  auto q = lib.shared->conn.prepare("SELECT count(*) FROM assets WHERE tempo_version = 1 AND bpm IS NULL");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->int64(0), 12);  // a one-second tone has no tempo
}

TEST(TempoBackfill, NothingListedMeansNoLineAndNoEvent) {
  Library lib;
  lib.seed(0);
  base::log::Capture log;
  Vantry v = lib.open();
  auto rx = v.subscribe();
  // The pass ends at once; give it a moment, then make sure it said nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(log.messages("vantry_core::tempo").empty());
  EXPECT_EQ(library_changed(rx), 0);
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
