// The road of a new export with every real part: a watched folder, FFmpeg,
// the engine, pair scoring, up to the regroup call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "support/fake_songs.h"
#include "support/open_core.h"
#include "support/temp_dir.h"
#include "asset_key.h"
#include "vantry_core/lib.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using vantry_test::TempDir;

// A click track: 10 ms bursts of 1 kHz every 60/bpm seconds, with a quiet tone under it.
void make_export(const fs::path& out, double bpm, double seconds, const std::string& codec_args) {
  const std::string expr = fmt::format(
      "if(lt(mod(t\\,{0})\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)+0.05*sin(2*PI*220*t)", 60.0 / bpm);
  const std::string cmd = fmt::format(
      "ffmpeg -v error -nostdin -y -f lavfi -i \"aevalsrc={}:s=44100:d={}\" {} '{}'", expr, seconds, codec_args,
      out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  utimbuf old{1'700'000'000, 1'700'000'000};  // long settled
  ASSERT_EQ(utime(out.c_str(), &old), 0);
}

struct AssetRow {
  std::string status;
  std::optional<double> bpm;
  std::optional<int64_t> tempo_version;
  std::optional<std::string> error;
};

std::map<std::string, AssetRow> assets(VantryShared& s) {
  std::lock_guard g(s.db.lock);
  auto q = s.db.conn.prepare("SELECT key, status, bpm, tempo_version, error FROM assets");
  std::map<std::string, AssetRow> out;
  while (*q->step()) out[q->text(0)] = {q->text(1), q->opt_real(2), q->opt_int64(3), q->opt_text(4)};
  return out;
}

int64_t count(VantryShared& s, const char* sql) {
  std::lock_guard g(s.db.lock);
  auto q = s.db.conn.prepare(sql);
  EXPECT_TRUE(*q->step());
  return q->int64(0);
}

TEST(ExportRoad, ExportsInEveryFormatBecomeReadyScoredAssets) {
  TempDir tmp;
  const fs::path folder = tmp / "Bounces";
  fs::create_directories(folder / "Archive");
  make_export(folder / "Night Drive v1.wav", 120, 12, "-c:a pcm_s16le");
  make_export(folder / "Night Drive v2.aiff", 120, 12, "-c:a pcm_s16be");
  make_export(folder / "Night Drive v3.flac", 120, 12, "-c:a flac");
  make_export(folder / "Other.mp3", 100, 12, "-c:a libmp3lame -b:a 128k");
  make_export(folder / "Other mix.m4a", 100, 12, "-c:a aac -b:a 128k");
  fs::copy_file(folder / "Night Drive v1.wav", folder / "Archive/copy of v1.wav");
  utimbuf old{1'700'000'000, 1'700'000'000};
  utime((folder / "Archive/copy of v1.wav").c_str(), &old);

  auto songs = std::make_shared<vantry_test::FakeSongs>();
  VantryOptions options;
  options.songs = songs;
  auto opened = vantry_test::open_core({tmp / "data", tmp / "cache", std::nullopt}, options);
  ASSERT_TRUE(opened) << opened.error().display();
  Vantry& v = opened->vantry;
  VantryShared& s = *opened->shared;
  auto rx = v.subscribe();
  ASSERT_TRUE(v.add_folder(folder, {}));

  // Five distinct contents (the copy is the same asset), all ready.
  for (int i = 0; i < 20000; ++i) {  // up to 400 s: sanitizer builds on a crowded machine are slow
    auto rows = assets(s);
    if (rows.size() == 5 && std::all_of(rows.begin(), rows.end(), [](auto& r) { return r.second.status != "stale"; }) &&
        v.status().queued == 0 && v.status().phase == Phase::Idle)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto rows = assets(s);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& [key, row] : rows) {
    EXPECT_EQ(row.status, "ready") << key << ": " << row.error.value_or("");
    EXPECT_EQ(row.tempo_version, 1);
    EXPECT_TRUE(fs::is_regular_file(s.cache.listen() / (key + ".m4a")));
    EXPECT_TRUE(fs::is_regular_file(s.cache.listen() / (key + ".json")));
    EXPECT_TRUE(fs::is_regular_file(s.cache.features() / (key + ".feat")));
    EXPECT_FALSE(fs::exists(s.cache.features() / (key + ".feat.tmp")));
  }
  int near_120 = 0, near_100 = 0;
  for (const auto& [key, row] : rows) {
    if (row.bpm && std::fabs(*row.bpm - 120) <= 0.5) ++near_120;
    if (row.bpm && std::fabs(*row.bpm - 100) <= 0.5) ++near_100;
  }
  EXPECT_EQ(near_120, 3);
  EXPECT_EQ(near_100, 2);
  // Every pair of the five scored once; the copy shares its asset.
  EXPECT_EQ(count(s, "SELECT count(*) FROM pair_scores"), 10);
  EXPECT_EQ(count(s, "SELECT count(DISTINCT fingerprint) FROM files WHERE fingerprint IS NOT NULL"), 5);
  EXPECT_EQ(count(s, "SELECT count(*) FROM files WHERE fingerprint IS NOT NULL"), 6);

  bool processing = false, named_current = false;
  while (auto e = rx.try_recv())
    if (e->kind == CoreEvent::Kind::Status) {
      processing |= e->status.phase == Phase::Processing;
      named_current |= e->status.current.has_value();
    }
  EXPECT_TRUE(processing);
  EXPECT_TRUE(named_current);
  for (int i = 0; i < 500 && songs->regroups == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(songs->regroups, 0);
}

TEST(ExportRoad, UndecodableExportFailsCleanlyAndTheRestGoOn) {
  TempDir tmp;
  const fs::path folder = tmp / "Bounces";
  fs::create_directories(folder);
  make_export(folder / "good.wav", 120, 4, "-c:a pcm_s16le");
  // A FLAC signature with garbage after it: recognised as audio, refused by FFmpeg.
  vantry_test::write_file(folder / "broken.flac", "fLaC" + std::string(5000, '\x5a'));
  utimbuf old{1'700'000'000, 1'700'000'000};
  utime((folder / "broken.flac").c_str(), &old);

  VantryOptions options;
  options.songs = std::make_shared<vantry_test::FakeSongs>();
  auto opened = vantry_test::open_core({tmp / "data", tmp / "cache", std::nullopt}, options);
  ASSERT_TRUE(opened);
  Vantry* v = &opened->vantry;
  VantryShared& s = *opened->shared;
  ASSERT_TRUE(v->add_folder(folder, {}));
  for (int i = 0; i < 15000; ++i) {
    auto rows = assets(s);
    if (rows.size() == 2 && v->status().errors.size() == 1 && v->status().phase == Phase::Idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto status = v->status();
  ASSERT_EQ(status.errors.size(), 1u);
  EXPECT_EQ(status.errors[0].path, (fs::canonical(folder) / "broken.flac").string());
  EXPECT_THAT(status.errors[0].message, ::testing::HasSubstr("ffmpeg exited"));
  int ready = 0;
  for (auto& [key, row] : assets(s)) {
    ready += row.status == "ready";
    if (row.status == "error") {
      EXPECT_FALSE(fs::exists(s.cache.listen() / (key + ".m4a")));
      EXPECT_FALSE(fs::exists(s.cache.listen() / (key + ".json")));
    }
  }
  EXPECT_EQ(ready, 1);
}

// Each file's content key and modification time.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> stamps(const fs::path& folder) {
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path()] = {fingerprint_file(e.path()).value_or("unreadable"), e.last_write_time()};
  return out;
}

// Up to 400 s (sanitizer builds on a crowded machine are slow) for the status to meet `done`.
bool status_until(Vantry& v, const std::function<bool(const ScanStatus&)>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done(v.status())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What a producer meets: an export whose name says WAV but whose content is
// not, and two cut short, written moments ago. The first is a problem file
// as soon as the new folder is scanned, and that scan is the last scan; the
// cut ones wait until a minute after their last write, counted in queued,
// and are then decided by FFmpeg.
TEST(ExportRoad, FilesItCannotTakeAreToldAndCutShortOnesWaitTheirMinute) {
  TempDir tmp;
  const fs::path folder = tmp / "Bounces";
  fs::create_directories(folder);
  make_export(folder / "Good.wav", 120, 4, "-c:a pcm_s16le");
  make_export(tmp / "whole.wav", 120, 4, "-c:a pcm_s16le");
  const std::string whole = vantry_test::read_file(tmp / "whole.wav");
  std::string riff_not_wave = whole;
  riff_not_wave.replace(8, 4, "AVI ");
  vantry_test::write_file(folder / "Broken take.wav", riff_not_wave);
  utimbuf old{1'700'000'000, 1'700'000'000};
  ASSERT_EQ(utime((folder / "Broken take.wav").c_str(), &old), 0);
  const size_t data_at = whole.find("data");
  ASSERT_NE(data_at, std::string::npos);
  // Written 10 s ago: past the settle time, but their data is not all there.
  vantry_test::write_file(folder / "Header only.wav", whole.substr(0, data_at));
  vantry_test::write_file(folder / "Cut short.wav", whole.substr(0, whole.size() / 2));
  for (const char* name : {"Header only.wav", "Cut short.wav"})
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::seconds(10));
  const auto before = stamps(folder);

  auto ahead_ms = std::make_shared<std::atomic<int64_t>>(0);
  VantryOptions options;
  options.songs = std::make_shared<vantry_test::FakeSongs>();
  options.clocks.wall = [ahead_ms] { return std::chrono::system_clock::now() + std::chrono::milliseconds(ahead_ms->load()); };
  options.timings.settle_recheck = std::chrono::milliseconds(50);
  options.timings.sleep_threshold = std::chrono::hours(1);  // the minute skipped below is no sleep
  auto opened = vantry_test::open_core({tmp / "data", tmp / "cache", std::nullopt}, options);
  ASSERT_TRUE(opened) << opened.error().display();
  Vantry& v = opened->vantry;
  VantryShared& s = *opened->shared;
  ASSERT_TRUE(status_until(v, [](const ScanStatus& st) { return st.last_scan_at.has_value(); }));
  const auto first_scan = v.status().last_scan_at;
  *ahead_ms += 2'000;
  ASSERT_TRUE(v.add_folder(folder, {}));

  auto names = [](const ScanStatus& st) {
    std::vector<std::string> out;
    for (const ScanError& e : st.errors) out.push_back(fs::path(e.path).filename());
    return out;
  };
  EXPECT_TRUE(status_until(v, [&](const ScanStatus& st) {
    return st.phase == Phase::Idle && st.queued == 1 && st.errors.size() == 1 && assets(s).size() == 1;
  })) << to_json(v.status());
  ScanStatus status = v.status();
  EXPECT_GT(status.last_scan_at, first_scan);
  EXPECT_THAT(names(status), ::testing::ElementsAre("Broken take.wav"));
  EXPECT_EQ(status.errors.at(0).message,
            "not an audio file: its name ends in .wav, but it does not begin like a WAV, AIFF, FLAC, MP3 or M4A file");
  // The refused one is among the folder's audio files, as it is among its problem files.
  EXPECT_EQ(v.folders()->at(0).audio_files, 4u);

  *ahead_ms += 61'000;
  EXPECT_TRUE(status_until(v, [&](const ScanStatus& st) {
    return st.phase == Phase::Idle && st.queued == 0 && st.errors.size() == 2 && assets(s).size() == 3;
  })) << to_json(v.status());
  status = v.status();
  EXPECT_THAT(names(status), ::testing::ElementsAre("Broken take.wav", "Header only.wav"));
  EXPECT_THAT(status.errors.at(1).message, ::testing::HasSubstr("ffmpeg exited"));
  int ready = 0;
  for (const auto& [key, row] : assets(s)) ready += row.status == "ready";
  EXPECT_EQ(ready, 2);  // the good one, and the cut one up to where it stops
  EXPECT_EQ(stamps(folder), before);
}

TEST(ExportRoad, StoppingMidRunLeavesNoHalfOutputAndTheNextOpeningFinishes) {
  TempDir tmp;
  const fs::path folder = tmp / "Bounces";
  fs::create_directories(folder);
  make_export(folder / "long mix.wav", 120, 90, "-c:a pcm_s16le");
  const VantryConfig config{tmp / "data", tmp / "cache", std::nullopt};
  base::log::Capture log;
  {
    VantryOptions options;
    options.songs = std::make_shared<vantry_test::FakeSongs>();
    auto v = Vantry::open(config, options);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->add_folder(folder, {}));
    for (int i = 0; i < 1000 && !v->status().current; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(v->status().current);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // FFmpeg is running now
  }  // the last handle: the worker stops and ends FFmpeg
  // A stop, not a failure of the file.
  EXPECT_THAT(log.messages("vantry_core::worker"),
              ::testing::Contains("processing " + (folder / "long mix.wav").native() +
                                  " stopped: the core is closing, and the file is processed at the next start"));
  for (const std::string& line : log.messages("vantry_core::worker"))
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("failed"))) << line;
  const fs::path listen = tmp / "cache/listen";
  for (auto& e : fs::directory_iterator(listen)) ADD_FAILURE() << "left behind: " << e.path();

  VantryOptions options;
  options.songs = std::make_shared<vantry_test::FakeSongs>();
  auto opened = vantry_test::open_core(config, options);
  ASSERT_TRUE(opened);
  VantryShared& s = *opened->shared;
  for (int i = 0; i < 20000; ++i) {  // up to 400 s: sanitizer builds on a crowded machine are slow
    auto rows = assets(s);
    if (rows.size() == 1 && rows.begin()->second.status == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto rows = assets(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.status, "ready");
  const std::string key = rows.begin()->first;
  EXPECT_TRUE(fs::is_regular_file(listen / (key + ".m4a")));
  EXPECT_TRUE(fs::is_regular_file(listen / (key + ".json")));
}

}  // namespace
}  // namespace vantry_core
