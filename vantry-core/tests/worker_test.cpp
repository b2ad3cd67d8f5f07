#include "worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "support/audio_files.h"
#include "base/text.h"
#include "support/fake_songs.h"
#include "support/temp_dir.h"
#include "vantry_core/lib.h"
#include "shared.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using vantry_test::TempDir;

// One second of 8 kHz mono 8-bit audio, all samples `fill`.
std::string one_second_wav(char fill) { return vantry_test::wav_bytes(std::string(8000, fill), true, {8000, 1, 8}); }

// Puts a settled export into place in one move, as a workstation's bounce does.
void drop_export(const TempDir& tmp, const fs::path& target, char fill) {
  const fs::path staging = tmp / ("staging-" + target.filename().string());
  vantry_test::write_file(staging, one_second_wav(fill));
  utimbuf old{1'700'000'000, 1'700'000'000};
  ASSERT_EQ(utime(staging.c_str(), &old), 0);
  fs::rename(staging, target);
}

struct Recorder {
  std::mutex lock;
  std::vector<fs::path> processed;
  bool wait_for(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard g(lock);
        if (processed.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

struct Core {
  TempDir tmp;
  std::shared_ptr<vantry_test::FakeSongs> songs = std::make_shared<vantry_test::FakeSongs>();
  Recorder recorder;
  std::function<bool(const fs::path&)> fails;  // files whose processing fails
  Vantry open(WorkerTimings timings = {}) {
    VantryOptions o;
    o.songs = songs;
    o.timings = timings;
    // Records the file and stores the asset as ready, as the real processing does,
    // so a later scan of the same file finds its content done.
    o.store_ready_asset = [this](VantryShared& s, const fs::path& p, const std::string& key) -> base::Status {
      {
        std::lock_guard g(recorder.lock);
        recorder.processed.push_back(p);
      }
      if (fails && fails(p)) return base::fail("Invalid data found when processing input");
      // Long enough that the worker publishes progress while the file is in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard g(s.conn_lock);
      auto stmt = VANTRY_TRY(s.conn.prepare("INSERT OR REPLACE INTO assets (key, status) VALUES (?1, 'ready')"));
      return stmt.bind(1, key).run();
    };
    o.score_pairs = [](VantryShared&, const std::string&) -> base::Status { return {}; };
    auto v = Vantry::open({tmp / "data", tmp / "cache", std::nullopt}, o);
    EXPECT_TRUE(v) << v.error().display();
    return std::move(*v);
  }
};

TEST(Worker, NewExportInWatchedFolderIsProcessedWithoutRescan) {
  Core c;
  fs::create_directories(c.tmp / "bounces/sub");
  Vantry v = c.open();
  ASSERT_TRUE(v.add_folder(c.tmp / "bounces", {}));
  // Let the add's own scan and the watcher settle, then export.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drop_export(c.tmp, c.tmp / "bounces/sub/Night Drive v1.wav", 'a');
  ASSERT_TRUE(c.recorder.wait_for(1));
  EXPECT_EQ(c.recorder.processed[0], fs::canonical(c.tmp / "bounces") / "sub/Night Drive v1.wav");

  // A folder made after watching began is watched too.
  fs::create_directories(c.tmp / "bounces/later");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  drop_export(c.tmp, c.tmp / "bounces/later/Night Drive v2.wav", 'b');
  ASSERT_TRUE(c.recorder.wait_for(2));
  // The regroup runs once the queue is idle.
  for (int i = 0; i < 500 && c.songs->regroups == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(c.songs->regroups, 0);
}

TEST(Worker, StatusReachesSubscribersAndRemovedFolderStopsBeingWatched) {
  Core c;
  fs::create_directories(c.tmp / "bounces");
  drop_export(c.tmp, c.tmp / "bounces/a.wav", 'a');
  Vantry v = c.open();
  auto rx = v.subscribe();
  auto folder = v.add_folder(c.tmp / "bounces", {});
  ASSERT_TRUE(folder) << folder.error().display();
  ASSERT_TRUE(c.recorder.wait_for(1));
  ASSERT_TRUE(v.remove_folder(folder->id));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drop_export(c.tmp, c.tmp / "bounces/b.wav", 'b');
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard g(c.recorder.lock);
    EXPECT_EQ(c.recorder.processed.size(), 1u) << c.recorder.processed.back();
  }
  bool saw_processing = false, saw_current = false;
  while (auto e = rx.try_recv()) {
    if (e->kind != CoreEvent::Kind::Status) continue;
    saw_processing |= e->status.phase == Phase::Processing;
    saw_current |= e->status.current == "a.wav";
  }
  EXPECT_TRUE(saw_processing);
  EXPECT_TRUE(saw_current);
}

// A real export under names that are not UTF-8: the status keeps the bytes,
// its JSON and the log line carry U+FFFD and stay valid text.
TEST(Worker, AFailureUnderANameThatIsNotUtf8GivesValidJsonAndLogText) {
  const std::string r = "\xEF\xBF\xBD";
  base::log::Capture capture;
  Core c;
  c.fails = [](const fs::path&) { return true; };
  const fs::path watch = c.tmp / "Mixes \xFE";
  fs::create_directories(watch);
  drop_export(c.tmp, watch / "Take \xFF\xC3.wav", 'a');
  Vantry v = c.open();
  ASSERT_TRUE(v.add_folder(watch, {}));
  ASSERT_TRUE(c.recorder.wait_for(1));
  const std::string path = (fs::canonical(watch) / "Take \xFF\xC3.wav").native();
  ScanStatus status;
  for (int i = 0; i < 1000 && status.errors.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = v.status();
  }
  ASSERT_EQ(status.errors.size(), 1u);
  EXPECT_EQ(status.errors[0].path, path);

  const auto json = nlohmann::json::parse(to_json(status), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << to_json(status);
  EXPECT_EQ(json["errors"][0]["path"], base::text::repair_utf8(path));
  EXPECT_THAT(json["errors"][0]["path"].get<std::string>(), testing::EndsWith("/Mixes " + r + "/Take " + r + r + ".wav"));

  const std::string line = "processing " + base::text::repair_utf8(path) + " failed: Invalid data found when processing input";
  EXPECT_THAT(capture.messages("vantry_core::worker"), testing::Contains(line));
}

}  // namespace
}  // namespace vantry_core
