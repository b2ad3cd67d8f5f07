#include "worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "support/audio_files.h"
#include "base/text.h"
#include "support/fake_songs.h"
#include "support/inotify_overflow.h"
#include "support/scripted_processing.h"
#include "support/temp_dir.h"
#include "vantry_core/lib.h"
#include "assemble.h"
#include "shared.h"
#include "watcher.h"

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
  std::condition_variable changed;
  std::vector<fs::path> processed;
  void add(const fs::path& p) {
    {
      std::lock_guard g(lock);
      processed.push_back(p);
    }
    changed.notify_all();
  }
  // Up to ten seconds for the n-th file.
  bool wait_for(size_t n) {
    std::unique_lock g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return processed.size() >= n; });
  }
};

// A wall clock the test moves ahead; the real one otherwise.
using WallAhead = std::shared_ptr<std::atomic<int64_t>>;
Clocks clocks_ahead(const WallAhead& ahead_ms) {
  Clocks clocks;
  clocks.wall = [ahead_ms] { return std::chrono::system_clock::now() + std::chrono::milliseconds(ahead_ms->load()); };
  return clocks;
}

// Waits up to ten seconds for `condition`, checking it again at each of the
// core's events and every 10 ms between them (some outcomes send none).
bool eventually(base::Receiver<CoreEvent>& events, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    CoreEvent ignored;
    (void)events.recv_for(std::chrono::milliseconds(10), ignored);
  }
  return true;
}

// Reads status events until one meets `condition`, for up to ten seconds.
bool status_until(base::Receiver<CoreEvent>& events, const std::function<bool(const ScanStatus&)>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  CoreEvent e;
  while (events.recv_until(deadline, e) == base::RecvStatus::Ok)
    if (e.kind == CoreEvent::Kind::Status && condition(e.status)) return true;
  return false;
}

// Whether the folder's own scan has run.
bool folder_scanned(const Vantry& v, const std::string& id) {
  auto folders = v.folders();
  if (!folders) return false;
  return std::any_of(folders->begin(), folders->end(),
                     [&](const WatchFolder& f) { return f.id == id && f.last_scan_at.has_value(); });
}

struct Core {
  TempDir tmp;
  std::shared_ptr<vantry_test::FakeSongs> songs = std::make_shared<vantry_test::FakeSongs>();
  Recorder recorder;
  std::function<bool(const fs::path&)> fails;  // files whose processing fails
  std::function<void()> while_in_flight;       // run while each file is in flight
  WallAhead wall_ahead_ms = std::make_shared<std::atomic<int64_t>>(0);
  Vantry open(WorkerTimings timings = {}) {
    VantryOptions o;
    o.songs = songs;
    o.timings = timings;
    o.clocks = clocks_ahead(wall_ahead_ms);
    // Records the file and stores the asset as ready, as the real processing does,
    // so a later scan of the same file finds its content done.
    auto processing = std::make_shared<vantry_test::ScriptedProcessing>();
    processing->store = [this](VantryShared& s, const fs::path& p, const std::string& key) -> base::Status {
      recorder.add(p);
      if (fails && fails(p)) return base::fail("Invalid data found when processing input");
      if (while_in_flight) while_in_flight();
      std::lock_guard g(s.db.lock);
      auto stmt = VANTRY_TRY(s.db.conn.prepare("INSERT OR REPLACE INTO assets (key, status) VALUES (?1, 'ready')"));
      return stmt.bind(1, key).run();
    };
    processing->score = vantry_test::score_nothing;
    o.processing = processing;
    auto v = Vantry::open({tmp / "data", tmp / "cache", std::nullopt}, o);
    EXPECT_TRUE(v) << v.error().display();
    return std::move(*v);
  }
};

TEST(Worker, NewExportInWatchedFolderIsProcessedWithoutRescan) {
  Core c;
  fs::create_directories(c.tmp / "bounces/sub");
  Vantry v = c.open();
  auto events = v.subscribe();
  auto folder = v.add_folder(c.tmp / "bounces", {});
  ASSERT_TRUE(folder) << folder.error().display();
  // The worker watches the folder before its own scan runs; export after that.
  ASSERT_TRUE(eventually(events, [&] { return folder_scanned(v, folder->id); }));
  drop_export(c.tmp, c.tmp / "bounces/sub/Night Drive v1.wav", 'a');
  ASSERT_TRUE(c.recorder.wait_for(1));
  EXPECT_EQ(c.recorder.processed[0], fs::canonical(c.tmp / "bounces") / "sub/Night Drive v1.wav");

  // A folder made after watching began is watched too (an export landing
  // before its watch is in is found by the scan its creation starts).
  fs::create_directories(c.tmp / "bounces/later");
  drop_export(c.tmp, c.tmp / "bounces/later/Night Drive v2.wav", 'b');
  ASSERT_TRUE(c.recorder.wait_for(2));
  // The regroup runs once the queue is idle.
  EXPECT_TRUE(eventually(events, [&] { return c.songs->regroups > 0; }));
}

TEST(Worker, StatusReachesSubscribersAndRemovedFolderStopsBeingWatched) {
  Core c;
  fs::create_directories(c.tmp / "bounces");
  drop_export(c.tmp, c.tmp / "bounces/a.wav", 'a');
  // The file stays in flight until its status has gone out.
  std::mutex lock;
  std::condition_variable cv;
  bool seen = false;
  c.while_in_flight = [&] {
    std::unique_lock g(lock);
    cv.wait_for(g, std::chrono::seconds(10), [&] { return seen; });
  };
  Vantry v = c.open();
  auto rx = v.subscribe();
  auto folder = v.add_folder(c.tmp / "bounces", {});
  ASSERT_TRUE(folder) << folder.error().display();
  bool saw_processing = false, saw_current = false;
  EXPECT_TRUE(status_until(rx, [&](const ScanStatus& s) {
    saw_processing |= s.phase == Phase::Processing;
    saw_current |= s.current == "a.wav";
    return saw_processing && saw_current;
  }));
  EXPECT_TRUE(saw_processing);
  EXPECT_TRUE(saw_current);
  {
    std::lock_guard g(lock);
    seen = true;
  }
  cv.notify_all();
  ASSERT_TRUE(c.recorder.wait_for(1));

  // Once removed, a new export there is neither reported by the watcher nor
  // found by a full rescan: the rescan ends idle with one file processed.
  ASSERT_TRUE(v.remove_folder(folder->id));
  drop_export(c.tmp, c.tmp / "bounces/b.wav", 'b');
  const auto before = v.status().last_scan_at;
  *c.wall_ahead_ms += 1;  // a later millisecond in the time text
  ASSERT_TRUE(v.rescan());
  EXPECT_TRUE(status_until(rx, [&](const ScanStatus& s) {
    return s.last_scan_at > before && s.phase == Phase::Idle && s.queued == 0;
  }));
  std::lock_guard g(c.recorder.lock);
  EXPECT_EQ(c.recorder.processed.size(), 1u) << c.recorder.processed.back();
}

// A real export under names that are not UTF-8: the status keeps the bytes,
// its JSON carries U+FFFD, and the log line each bad byte escaped.
TEST(Worker, AFailureUnderANameThatIsNotUtf8GivesValidJsonAndLogText) {
  const std::string r = "\xEF\xBF\xBD";
  base::log::Capture capture;
  Core c;
  c.fails = [](const fs::path&) { return true; };
  const fs::path watch = c.tmp / "Mixes \xFE";
  fs::create_directories(watch);
  drop_export(c.tmp, watch / "Take \xFF\xC3.wav", 'a');
  Vantry v = c.open();
  auto events = v.subscribe();
  ASSERT_TRUE(v.add_folder(watch, {}));
  ASSERT_TRUE(c.recorder.wait_for(1));
  const std::string path = (fs::canonical(watch) / "Take \xFF\xC3.wav").native();
  ScanStatus status;
  EXPECT_TRUE(status_until(events, [&](const ScanStatus& s) {
    status = s;
    return !s.errors.empty();
  }));
  ASSERT_EQ(status.errors.size(), 1u);
  EXPECT_EQ(status.errors[0].path, path);

  const auto json = nlohmann::json::parse(to_json(status), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << to_json(status);
  EXPECT_EQ(json["errors"][0]["path"], base::text::repair_utf8(path));
  EXPECT_THAT(json["errors"][0]["path"].get<std::string>(), testing::EndsWith("/Mixes " + r + "/Take " + r + r + ".wav"));

  const std::string line = "processing " + fs::canonical(c.tmp.path()).native() +
                           "/Mixes \\xfe/Take \\xff\\xc3.wav failed: Invalid data found when processing input";
  EXPECT_THAT(capture.messages("vantry_core::worker"), testing::Contains(line));
}

// ---- The loop, with its shared state in the test's hands ---------------------

// A core started as Vantry::open starts it, with a wall clock the test can
// move ahead, quick stand-ins for processing and pair scoring, and the
// shared state kept for looking inside.
struct LoopCore {
  TempDir tmp;
  std::shared_ptr<vantry_test::FakeSongs> songs = std::make_shared<vantry_test::FakeSongs>();
  WallAhead wall_ahead_ms = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<VantryShared> shared;
  std::shared_ptr<vantry_test::ScriptedProcessing> processing = std::make_shared<vantry_test::ScriptedProcessing>();
  base::Receiver<CoreEvent> events;  // subscribed as the core starts
  std::atomic<int> processed{0};

  VantryOptions options() {
    VantryOptions o;
    o.songs = songs;
    o.clocks = clocks_ahead(wall_ahead_ms);
    processing->store = [this](VantryShared& s, const fs::path&, const std::string& key) -> base::Status {
      ++processed;
      std::lock_guard g(s.db.lock);
      auto stmt = VANTRY_TRY(s.db.conn.prepare("INSERT OR REPLACE INTO assets (key, status) VALUES (?1, 'ready')"));
      return stmt.bind(1, key).run();
    };
    processing->score = vantry_test::score_nothing;
    o.processing = processing;
    return o;
  }

  // Assembles the core, lets `prepare` set up its state, then starts its threads.
  Vantry open(VantryOptions o, const std::function<void(VantryShared&)>& prepare = {}) {
    auto assembled = assemble_core({tmp / "data", tmp / "cache", std::nullopt}, std::move(o));
    EXPECT_TRUE(assembled) << assembled.error().display();
    shared = assembled->shared;
    if (prepare) prepare(*shared);
    auto v = start_vantry(std::move(assembled->shared), std::move(assembled->commands));
    EXPECT_TRUE(v) << v.error().display();
    events = v->subscribe();
    return std::move(*v);
  }

  static void add_watch_row(VantryShared& s, const std::string& id, const fs::path& path) {
    fs::create_directories(path);
    std::lock_guard g(s.db.lock);
    ASSERT_TRUE(s.db.conn.exec(fmt::format(
        "INSERT INTO watch_folders (id, path, include_subfolders, excludes, added_at) VALUES ('{}', '{}', 1, '[]', "
        "'2026-01-01T00:00:00.000Z')",
        id, fs::canonical(path).native())));
  }

  // Each watch folder's last scan time, by id.
  std::vector<std::optional<std::string>> last_scans() {
    std::lock_guard g(shared->db.lock);
    auto q = shared->db.conn.prepare("SELECT last_scan_at FROM watch_folders ORDER BY id");
    std::vector<std::optional<std::string>> out;
    while (*q->step()) out.push_back(q->opt_text(0));
    return out;
  }

  bool eventually(const std::function<bool()>& condition) { return vantry_core::eventually(events, condition); }
};

bool all_scanned_after(const std::vector<std::optional<std::string>>& now,
                       const std::vector<std::optional<std::string>>& before) {
  if (now.size() != before.size()) return false;
  for (size_t i = 0; i < now.size(); ++i)
    if (!now[i] || (before[i] && *now[i] <= *before[i])) return false;
  return true;
}

// Opens the loop over two watch folders, "one" and "two", and waits out the
// start's scan of both.
Vantry open_over_two_folders(LoopCore& c) {
  Vantry v = c.open(c.options(), [&](VantryShared& s) {
    LoopCore::add_watch_row(s, "w1", c.tmp / "one");
    LoopCore::add_watch_row(s, "w2", c.tmp / "two");
  });
  const std::vector<std::optional<std::string>> never(2);
  [&] { ASSERT_TRUE(c.eventually([&] { return all_scanned_after(c.last_scans(), never); })) << "the start's scan"; }();
  return v;
}

// Whether a worker line starts with `start`.
bool logged(base::log::Capture& log, const std::string& start) {
  const auto m = log.messages("vantry_core::worker");
  return std::any_of(m.begin(), m.end(), [&](const std::string& line) { return line.starts_with(start); });
}

// Rescan and a jump of the wall clock past the monotonic one (the machine
// slept) each scan every folder, with nothing changed on disk.
TEST(WorkerLoop, RescanAndAWakeFromSleepScanEveryFolder) {
  base::log::Capture log;
  LoopCore c;
  Vantry v = open_over_two_folders(c);
  if (::testing::Test::HasFatalFailure()) return;

  auto before = c.last_scans();
  *c.wall_ahead_ms += 1;  // a later millisecond in the time text
  ASSERT_TRUE(v.rescan());
  EXPECT_TRUE(c.eventually([&] { return all_scanned_after(c.last_scans(), before); }));
  EXPECT_FALSE(logged(log, "woke from sleep: rescanning"));

  before = c.last_scans();
  *c.wall_ahead_ms += 120'000;
  c.shared->commands.send(WorkerCommand::processed());  // any command wakes the loop
  EXPECT_TRUE(c.eventually([&] { return logged(log, "woke from sleep: rescanning"); }));
  EXPECT_TRUE(c.eventually([&] { return all_scanned_after(c.last_scans(), before); }));
}

// The start-up pair check runs beside the first scans, so a large library's
// pair scores hold up no scan; regrouping waits for the check, which fills in
// the missing pairs once, in the order of the keys.
TEST(WorkerLoop, TheFirstScanDoesNotWaitForThePairCheck) {
  LoopCore c;
  const std::string a = std::string(32, 'a') + "-1", b = std::string(32, 'b') + "-2";
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> checked;
  VantryOptions o = c.options();
  c.processing->score = [&](VantryShared&, const std::string& key) -> base::Status {
    if (key != a && key != b) return {};
    std::unique_lock g(lock);
    checked.push_back(key);
    cv.wait(g, [&] { return release; });
    return {};
  };
  drop_export(c.tmp, c.tmp / "bounces.wav", 'a');
  Vantry v = c.open(o, [&](VantryShared& s) {
    LoopCore::add_watch_row(s, "w1", c.tmp / "watch");
    fs::rename(c.tmp / "bounces.wav", c.tmp / "watch/Mix.wav");
    s.scored.keys = {a, b};  // and no pair scored
  });
  EXPECT_TRUE(c.eventually([&] { return c.processed.load() == 1; })) << "scanned while the check runs";
  EXPECT_EQ(c.songs->regroups.load(), 0);
  {
    std::lock_guard g(lock);
    EXPECT_EQ(checked, std::vector<std::string>{a});
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(c.eventually([&] { return c.songs->regroups.load() >= 1; }));
  std::lock_guard g(lock);
  EXPECT_EQ(checked, (std::vector<std::string>{a, b}));
}

// Each failure of the loop's own steps is a line in the log, and the loop goes on.
TEST(WorkerLoop, EachFailingStepLeavesALine) {
  const struct {
    const char* step;
    std::function<void(LoopCore&, VantryOptions&)> arrange;
    std::function<std::string(LoopCore&)> line;
  } cases[] = {
      {"pair check",
       [](LoopCore& c, VantryOptions&) {
         c.processing->score = [](VantryShared&, const std::string&) -> base::Status {
           return base::fail("disk I/O error");
         };
       },
       [](LoopCore&) { return std::string("checking pair scores failed: disk I/O error"); }},
      {"scan", [](LoopCore&, VantryOptions&) {},
       [](LoopCore& c) { return fmt::format("scanning {} failed: ", fs::canonical(c.tmp / "watch").native()); }},
      {"grouping", [](LoopCore& c, VantryOptions&) { c.songs->regroup_fails = true; },
       [](LoopCore&) { return std::string("grouping failed: database is locked"); }},
  };
  for (const auto& k : cases) {
    base::log::Capture log;
    LoopCore c;
    VantryOptions o = c.options();
    k.arrange(c, o);
    const bool refuse_files = std::string(k.step) == "scan";
    drop_export(c.tmp, c.tmp / "bounce.wav", 'a');
    Vantry v = c.open(o, [&](VantryShared& s) {
      LoopCore::add_watch_row(s, "w1", c.tmp / "watch");
      fs::rename(c.tmp / "bounce.wav", c.tmp / "watch/Mix.wav");
      s.scored.keys = {std::string(32, 'a') + "-1", std::string(32, 'b') + "-2"};
      if (refuse_files) {
        ASSERT_TRUE(s.db.conn.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'refused'); END"));
      }
    });
    EXPECT_TRUE(c.eventually([&] { return logged(log, k.line(c)); })) << k.step;
    // The loop goes on: a rescan still runs.
    ASSERT_TRUE(c.eventually([&] { return v.status().last_scan_at.has_value(); })) << k.step;
    const std::string before = *v.status().last_scan_at;
    *c.wall_ahead_ms += 1;
    ASSERT_TRUE(v.rescan());
    EXPECT_TRUE(c.eventually([&] { return v.status().last_scan_at > before; })) << k.step;
  }
}

// A real overflow of a watcher's queue over the watch folders, whose
// report goes to the worker as the worker's own watcher's would: every
// folder is scanned, also the one where nothing happened, since the events
// that were dropped could have been anywhere.
TEST(WorkerLoop, AWatcherQueueOverflowScansEveryFolder) {
  const auto limit = vantry_test::queued_event_limit();
  if (!limit) GTEST_SKIP() << "the system's inotify queue limit is unknown";
  LoopCore c;
  Vantry v = open_over_two_folders(c);
  if (::testing::Test::HasFatalFailure()) return;

  vantry_test::HeldHandler<WatchEvent> held([&](const WatchEvent& e) { on_watch_event(c.shared->commands, e); });
  auto watcher = Watcher::create([&](const WatchEvent& e) { held(e); });
  ASSERT_TRUE(watcher);
  auto folders = list_watch_folders(c.shared->db);
  ASSERT_TRUE(folders);
  for (const WatchFolderRow& f : *folders)
    ASSERT_TRUE((*watcher)->watch(f.path, std::make_shared<const WalkRule>(walk_rule(c.shared->data_dir, c.shared->cache, f))));

  const auto before = c.last_scans();
  *c.wall_ahead_ms += 1;  // a later millisecond in the time text
  const fs::path one = fs::canonical(c.tmp / "one");
  vantry_test::write_file(one / "first.wav", "x");
  ASSERT_TRUE(held.wait_until_held());
  ASSERT_TRUE(vantry_test::flood_events(one, *limit));
  held.release();
  EXPECT_TRUE(c.eventually([&] { return all_scanned_after(c.last_scans(), before); }));
}

// The scan of a folder the user just added, or whose excludes they changed,
// is the last scan the status tells of.
TEST(WorkerLoop, AddingAFolderOrChangingItsExcludesMovesTheLastScan) {
  LoopCore c;
  Vantry v = c.open(c.options());
  ASSERT_TRUE(c.eventually([&] { return v.status().last_scan_at.has_value(); })) << "the start's full rescan";
  auto before = v.status().last_scan_at;
  *c.wall_ahead_ms += 5'000;  // far below the sleep threshold: no full rescan
  fs::create_directories(c.tmp / "bounces");
  auto folder = v.add_folder(c.tmp / "bounces", {});
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_TRUE(c.eventually([&] { return v.status().last_scan_at > before; }));

  before = v.status().last_scan_at;
  *c.wall_ahead_ms += 5'000;
  ASSERT_TRUE(v.set_folder_excludes(folder->id, {"Stems"}));
  EXPECT_TRUE(c.eventually([&] { return v.status().last_scan_at > before; }));
}

// A cut-short WAV may still be being written: it waits until a minute after
// its last write, counted in queued while the phase stays idle, and is then
// processed. An audio-named
// file that is not audio is a problem file at once, and leaves the status
// with its folder.
TEST(WorkerLoop, AWaitingFileCountsInQueuedAndARefusedOneInErrors) {
  LoopCore c;
  VantryOptions o = c.options();
  o.timings.settle_recheck = std::chrono::milliseconds(20);
  o.timings.sleep_threshold = std::chrono::hours(1);  // the clock moved below is no sleep
  c.processing->store = [&c, ready = c.processing->store](VantryShared& s, const fs::path& p,
                                                          const std::string& key) -> base::Status {
    if (p.filename() != "Cut short.wav") return ready(s, p, key);
    ++c.processed;
    return base::fail("{}: Invalid data found when processing input", p.filename().string());
  };
  const fs::path watch = c.tmp / "watch";
  fs::create_directories(watch);
  drop_export(c.tmp, watch / "Good.wav", 'g');
  drop_export(c.tmp, watch / "Broken take.wav", 'b');
  {
    std::string riff_not_wave = vantry_test::read_file(watch / "Broken take.wav");
    riff_not_wave.replace(8, 4, "AVI ");
    vantry_test::write_file(watch / "Broken take.wav", riff_not_wave);
    utimbuf old{1'700'000'000, 1'700'000'000};
    ASSERT_EQ(utime((watch / "Broken take.wav").c_str(), &old), 0);
  }
  // Written 10 s ago: past the settle time, but its data is not all there.
  vantry_test::write_file(watch / "Cut short.wav", one_second_wav('c').substr(0, 500));
  fs::last_write_time(watch / "Cut short.wav", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  Vantry v = c.open(o, [&](VantryShared& s) { LoopCore::add_watch_row(s, "w1", watch); });

  auto paths = [](const ScanStatus& s) {
    std::vector<std::string> out;
    for (const ScanError& e : s.errors) out.push_back(fs::path(e.path).filename());
    return out;
  };
  EXPECT_TRUE(c.eventually([&] {
    const ScanStatus s = v.status();
    return c.processed.load() == 1 && s.phase == Phase::Idle && s.queued == 1 && s.errors.size() == 1;
  })) << to_json(v.status());
  ScanStatus status = v.status();
  EXPECT_THAT(paths(status), testing::ElementsAre("Broken take.wav"));
  EXPECT_THAT(status.errors.at(0).message, testing::StartsWith("not an audio file: its name ends in .wav"));

  *c.wall_ahead_ms += 61'000;
  EXPECT_TRUE(c.eventually([&] {
    const ScanStatus s = v.status();
    // The burst's count clears once the worker sees the queue idle, a step
    // after the phase reads idle.
    return c.processed.load() == 2 && s.phase == Phase::Idle && s.queued == 0 && s.errors.size() == 2 &&
           s.done == 0;
  })) << to_json(v.status());
  status = v.status();
  EXPECT_THAT(paths(status), testing::ElementsAre("Broken take.wav", "Cut short.wav"));
  EXPECT_EQ(status.errors.at(1).message, "Cut short.wav: Invalid data found when processing input");
  // One file read and two problem files: the folder's audio files are all three.
  auto folders = v.folders();
  ASSERT_TRUE(folders) << folders.error().display();
  EXPECT_EQ(folders->at(0).audio_files, 3u);

  ASSERT_TRUE(v.remove_folder("w1"));
  EXPECT_TRUE(c.eventually([&] { return v.status().errors.empty(); })) << to_json(v.status());
}

// Once the queue is idle, the burst ends and the count of files done starts
// again from zero.
TEST(WorkerLoop, AnIdleQueueEndsTheBurstAndClearsTheCount) {
  LoopCore c;
  Vantry v = c.open(c.options());
  {
    std::lock_guard g(c.shared->queue.lock);
    c.shared->queue.state.burst = true;
    c.shared->queue.state.done = 7;
  }
  c.shared->commands.send(WorkerCommand::processed());
  EXPECT_TRUE(c.eventually([&] {
    std::lock_guard g(c.shared->queue.lock);
    return !c.shared->queue.state.burst && c.shared->queue.state.done == 0;
  }));
  EXPECT_TRUE(c.eventually([&] { return v.status().done == 0 && v.status().phase == Phase::Idle; }));
}

}  // namespace
}  // namespace vantry_core
