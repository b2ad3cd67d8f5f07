/*
 * Runs processor threads against a bare core and checks what they leave behind in the queue, the
 * database, the status board and the worker's commands. A typical test replaces the processing
 * with a recording double, writes files and scans them into the queue, starts the threads, polls
 * the done count, and joins the threads before it looks at the results. The order matters: the
 * double's hooks are filled in before the threads start, and its unguarded fields are read only
 * after they have ended. The first and last tests drive the queue and the progress report without
 * threads.
 */
#include "processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "support/bare_core.h"
#include "support/scripted_processing.h"
#include "folder_scan.h"
#include "asset_key.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::ElementsAre;
using vantry_test::BareCore;
using vantry_test::flac_bytes;
using vantry_test::set_mtime;
using vantry_test::write_file;

std::string thread_name() {
  // Linux limits a thread name to 16 bytes with its terminator; "vantry-proc-0" takes 14.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Polls until `done` holds; false after 20 s.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  // The condition is tested before the deadline, so one that already holds succeeds at once. It
  // runs with no lock held and has to take whatever lock its data needs, as done_count does.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Stands in for the processing of one asset: records each call and stores
// the asset as ready, or fails for the file names it is told to.
class StoreDouble {
 public:
  // Both callbacks capture this, so the double must outlive the processor threads. The tests get
  // that by declaring it before Processors, whose destructor joins them.
  explicit StoreDouble(VantryShared& shared) {
    shared.processing = std::make_shared<vantry_test::ScriptedProcessing>(
        [this](VantryShared& s, const fs::path& path, const std::string& key) { return call(s, path, key); },
        [this](VantryShared&, const std::string& key) -> base::Status {
          std::lock_guard guard(lock_);
          // The key is recorded before the failure is decided, so scored lists attempts, failed
          // ones included.
          scored.push_back(key);
          if (score_fails.count(key)) return base::fail("scoring {} failed", key);
          return {};
        });
  }

  // Runs inside every call, before the asset is stored, without the lock.
  std::function<void(const fs::path&)> during;
  // Read without the lock during calls, so entries have to be in place before the processors
  // start.
  std::map<std::string, base::Error> fails;  // by file name
  std::set<std::string> score_fails;         // by key

  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<std::string> threads() {
    std::lock_guard guard(lock_);
    return threads_;
  }
  // The highest number of calls that overlapped at any moment; it never falls again, so it can be
  // read after the threads have ended.
  int max_active() {
    std::lock_guard guard(lock_);
    return max_active_;
  }
  // Waits until `n` calls have run at once; false after 20 s. The highest
  // count, not the current one: a short call may be over before the waiter
  // wakes up to look.
  bool wait_active(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, seconds(20), [&] { return max_active_ >= n; });
  }
  // Written under the lock but public, so a test may read it only once the threads are joined.
  std::vector<std::string> scored;

 private:
  base::Status call(VantryShared& s, const fs::path& path, const std::string& key) {
    {
      std::lock_guard guard(lock_);
      calls_.push_back(path.filename().string());
      threads_.push_back(thread_name());
      // active_ is raised before the comparison, so the call counts itself: a lone call gives 1,
      // and a second that overlaps it gives 2.
      max_active_ = std::max(max_active_, ++active_);
    }
    changed_.notify_all();
    // The lock is released by now. A hook may therefore block in wait_active while other calls
    // enter; with the mutex held, the hook would deadlock on it and no second call could register.
    if (during) during(path);
    base::Status result;
    if (auto f = fails.find(path.filename().string()); f != fails.end()) {
      result = base::fail(f->second);
    } else {
      std::lock_guard guard(s.db.lock);
      // The upsert also turns an existing row for the key into a ready one and drops its error, so
      // a repeated key is no constraint failure.
      auto q = s.db.conn.prepare("INSERT INTO assets (key, status, processed_at) VALUES (?1, 'ready', 't')"
                              " ON CONFLICT(key) DO UPDATE SET status = 'ready', error = NULL");
      result = q->bind(1, key).run();
    }
    {
      std::lock_guard guard(lock_);
      // Reached on success and on failure alike, as the failure is kept in result and not returned
      // early; otherwise active_ would stay too high and later overlaps would be overstated.
      --active_;
    }
    changed_.notify_all();
    return result;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> threads_;
  int active_ = 0;
  int max_active_ = 0;
};

// Owns the processor threads of one test. Declared after the core, the double and whatever the
// hooks capture, it is destroyed first and joins the threads while those still exist.
class Processors {
 public:
  explicit Processors(BareCore& core) : core_(core) {}
  ~Processors() { stop(); }
  void start(std::initializer_list<unsigned> indexes) {
    for (unsigned i : indexes) {
      auto t = spawn_processor(core_.shared, i);
      // A fatal assertion leaves only this function, not the calling test. Threads already started
      // are in threads_ and are still joined by stop.
      ASSERT_TRUE(t) << t.error().display();
      threads_.push_back(std::move(*t));
    }
  }
  // May run twice, by the test and then by the destructor: joined threads are no longer joinable
  // and are passed over. The stopping flag stays set, so the core's queue is not reused for
  // another start.
  void stop() {
    {
      // The flag changes under the queue's lock so that a thread between testing it and going to
      // sleep cannot miss the notification that follows.
      std::lock_guard guard(core_.shared->queue.lock);
      core_.shared->queue.state.stopping = true;
    }
    core_.shared->queue.changed.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  BareCore& core_;
  std::vector<std::thread> threads_;
};

uint32_t done_count(BareCore& core) {
  std::lock_guard guard(core.shared->queue.lock);
  return core.shared->queue.state.done;
}

// Counts the Processed commands and moves the rest into others. Without others the rest are
// dropped, so a test that cares about them has to pass the vector on its first call.
size_t processed_commands(BareCore& core, std::vector<WorkerCommand>* others = nullptr) {
  size_t n = 0;
  for (WorkerCommand& c : core.drain_commands()) {
    if (c.kind == WorkerCommand::Kind::Processed) ++n;
    else if (others) others->push_back(std::move(c));
  }
  return n;
}

// Gives nullopt both for a file with no row and for a row whose fingerprint is NULL; a test that
// expects nullopt does not tell the two apart.
std::optional<std::string> fingerprint_of(BareCore& core, const std::string& name) {
  std::lock_guard guard(core.shared->db.lock);
  auto q = core.shared->db.conn.prepare("SELECT fingerprint FROM files WHERE name = ?1");
  q->bind(1, name);
  if (!*q->step()) return std::nullopt;
  return q->opt_text(0);
}

// Exports files (name, bytes, seconds old) and scans them into the queue.
fs::path export_and_scan(BareCore& core, const std::vector<std::tuple<std::string, std::string, int>>& files) {
  const fs::path w = core.tmp / "watch";
  fs::create_directories(w);
  for (const auto& [name, bytes, age] : files) {
    write_file(w / name, bytes);
    // Set after the write, which would otherwise leave the current time on the file. The age is in
    // seconds and the stamp in milliseconds: an age of 30 puts it 30,000 ms back.
    set_mtime(w / name, core.wall_millis() - age * 1000);
  }
  const WatchFolderRow folder = core.add_watch_row(w);
  // A non-fatal check, because the fatal form returns without a value and cannot be used in a
  // function that returns a path.
  EXPECT_TRUE(scan_folder(core.context, folder));
  return w;
}

TEST(WorkQueue, NewestFirstThenGreatestNameThenFirstQueued) {
  WorkQueue q;
  const std::vector<FileJob> jobs = {
      {"1", "/w/b.wav", "b.wav", 1, 100}, {"2", "/w/a.wav", "a.wav", 1, 100}, {"3", "/w/new.wav", "new.wav", 1, 200},
      {"4", "/w/old.wav", "old.wav", 1, 50}, {"5", "/w/a.wav2", "a.wav", 1, 100},  // same time and name as 2
      {"6", "/w/a", "a", 1, 100},                                                   // a prefix of a.wav
      {"7", "/w/pre.wav", "pre.wav", 1, -5},                                        // signed comparison
  };
  for (const FileJob& j : jobs) enqueue_job(q, j);
  enqueue_job(q, {"3", "/w/new.wav", "new.wav", 1, 200});  // already pending
  q.in_flight_ids.insert("8");
  // With time 300 this job would come first if it were accepted, so its absence below shows that
  // an id in flight is refused.
  enqueue_job(q, {"8", "/w/held.wav", "held.wav", 1, 300});  // held by a processor

  std::vector<std::string> taken;
  // Walks backwards because the job to take next stands at the end of pending.
  for (auto it = q.pending.rbegin(); it != q.pending.rend(); ++it) taken.push_back(it->file_id);
  // Time 200 leads. Among those at 100, b.wav is greater than a.wav, which is greater than its
  // prefix a; jobs 2 and 5 tie on both and keep their queueing order. Then come 50 and -5, which
  // would lead if times were compared as unsigned.
  EXPECT_THAT(taken, ElementsAre("3", "1", "2", "5", "6", "4", "7"));
  EXPECT_EQ(q.queued_ids, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
}

TEST(Processor, TakesTheNewestFileFirst) {
  BareCore core;
  StoreDouble store(*core.shared);
  // b.flac and c.flac share an age, but each is stamped from a fresh clock reading. Either c.flac
  // comes out newer or the times are equal and the greater name wins, so c.flac goes first in both
  // cases.
  export_and_scan(core, {{"old.flac", flac_bytes("1"), 30},
                         {"mid.flac", flac_bytes("2"), 20},
                         {"b.flac", flac_bytes("3"), 10},
                         {"c.flac", flac_bytes("4"), 10},
                         {"new.flac", flac_bytes("5"), 5}});
  Processors processors(core);
  processors.start({0});
  ASSERT_TRUE(eventually([&] { return done_count(core) == 5; }));
  processors.stop();
  EXPECT_THAT(store.calls(), ElementsAre("new.flac", "c.flac", "b.flac", "mid.flac", "old.flac"));
  EXPECT_THAT(store.threads(), testing::Each(std::string("vantry-proc-0")));
  EXPECT_EQ(processed_commands(core), 5u);
  EXPECT_EQ(store.scored.size(), 5u);
  // Compares the stored fingerprint with one computed afresh, for the file that was processed
  // last.
  EXPECT_EQ(fingerprint_of(core, "old.flac"), *fingerprint_file(core.tmp / "watch/old.flac"));
}

TEST(Processor, EveryOutcomeReachesTheAssetRowAndTheStatusErrors) {
  BareCore core;
  StoreDouble store(*core.shared);
  base::log::Capture log;
  const fs::path w = core.tmp / "watch";
  // Copies outside the watch folder with the same bytes as the files exported later. The key
  // depends on content, so it can be known, and rows stored under it, before the scan.
  write_file(core.tmp / "probe/ready.flac", flac_bytes("ready"));
  write_file(core.tmp / "probe/failed.flac", flac_bytes("failed"));
  write_file(core.tmp / "probe/unscorable.flac", flac_bytes("unscorable"));
  const std::string ready_key = *fingerprint_file(core.tmp / "probe/ready.flac");
  const std::string failed_key = *fingerprint_file(core.tmp / "probe/failed.flac");
  const std::string unscorable_key = *fingerprint_file(core.tmp / "probe/unscorable.flac");
  core.exec("INSERT INTO assets (key, status, error) VALUES ('" + ready_key + "', 'ready', NULL), ('" + failed_key +
            "', 'error', 'decoding failed: bad header')");
  // The double returns this error without storing a row. The cause is joined to the message with a
  // colon in the texts expected below.
  store.fails.emplace("broken.flac", base::Error("making the listening copy").with_cause(base::Error("ffmpeg exited with 1")));
  store.score_fails.insert(unscorable_key);
  // A leftover error for a file whose content is already ready; it has to be gone from the final
  // status.
  core.shared->board.set_file_error((w / "ready.flac").native(), "an old failure");
  export_and_scan(core, {{"ready.flac", flac_bytes("ready"), 10},
                         {"failed.flac", flac_bytes("failed"), 10},
                         {"broken.flac", flac_bytes("broken"), 10},
                         {"unscorable.flac", flac_bytes("unscorable"), 10},
                         {"fine.flac", flac_bytes("fine"), 10}});

  Processors processors(core);
  processors.start({0});
  ASSERT_TRUE(eventually([&] { return done_count(core) == 5; }));
  processors.stop();

  // Known content is neither processed nor scored again.
  EXPECT_THAT(store.calls(), testing::UnorderedElementsAre("broken.flac", "unscorable.flac", "fine.flac"));
  EXPECT_EQ(std::count(store.scored.begin(), store.scored.end(), ready_key), 0);
  EXPECT_EQ(fingerprint_of(core, "ready.flac"), ready_key);
  EXPECT_EQ(fingerprint_of(core, "failed.flac"), failed_key);

  // The double wrote nothing for this key, so the row found here was stored by the processor
  // itself.
  const std::string broken_key = *fingerprint_file(w / "broken.flac");
  {
    std::lock_guard guard(core.shared->db.lock);
    auto q = core.shared->db.conn.prepare("SELECT status, error, processed_at FROM assets WHERE key = ?1");
    q->bind(1, broken_key);
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->text(0), "error");
    EXPECT_EQ(q->text(1), "making the listening copy: ffmpeg exited with 1");
    // The double's own rows hold the single letter 't', so 24 characters cannot have come from it.
    EXPECT_EQ(q->opt_text(2).value_or("").size(), 24u);
  }

  // The whole list is compared, order included: by path, broken, failed, unscorable. The files
  // ready and fine must not appear.
  const std::vector<ScanError> expected = {
      {(w / "broken.flac").native(), "making the listening copy: ffmpeg exited with 1"},
      {(w / "failed.flac").native(), "decoding failed: bad header"},
      {(w / "unscorable.flac").native(), "scoring " + unscorable_key + " failed"},
  };
  EXPECT_EQ(core.shared->board.status().errors, expected);
  EXPECT_EQ(core.shared->board.status().current, std::nullopt);
  // Failed and skipped files are reported as processed too, one command per file.
  EXPECT_EQ(processed_commands(core), 5u);
  std::vector<std::string> warnings;
  for (const auto& r : log.records())
    if (r.target == "vantry_core::worker" && r.level == spdlog::level::warn) warnings.push_back(r.message);
  EXPECT_THAT(warnings, testing::Contains("processing " + expected[0].path + " failed: " + expected[0].message));
  EXPECT_EQ(warnings.size(), 3u);
}

TEST(Processor, AFileGoneOrChangedSinceTheScanIsNoFailure) {
  BareCore core;
  StoreDouble store(*core.shared);
  const fs::path w =
      export_and_scan(core, {{"gone.flac", flac_bytes("gone"), 10}, {"grown.flac", flac_bytes("grown"), 10}});
  fs::remove(w / "gone.flac");
  // Written after the scan with a different length, so the file no longer matches what its job
  // recorded.
  write_file(w / "grown.flac", flac_bytes("grown, and still growing"));

  Processors processors(core);
  processors.start({0});
  // Both jobs count as done although neither file is processed.
  ASSERT_TRUE(eventually([&] { return done_count(core) == 2; }));
  processors.stop();
  EXPECT_TRUE(store.calls().empty());
  EXPECT_EQ(fingerprint_of(core, "grown.flac"), std::nullopt);
  EXPECT_TRUE(core.shared->board.file_errors().empty());
  std::vector<WorkerCommand> others;
  EXPECT_EQ(processed_commands(core, &others), 2u);
  // Only the changed file is handed back for another scan; the one that is gone asks for nothing.
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].kind, WorkerCommand::Kind::PathsChanged);
  EXPECT_THAT(others[0].paths, ElementsAre(w / "grown.flac"));
}

// Lists the pending jobs' file names.
std::vector<std::string> pending_names(BareCore& core) {
  std::lock_guard guard(core.shared->queue.lock);
  std::vector<std::string> names;
  for (const FileJob& job : core.shared->queue.state.pending) names.push_back(job.name);
  return names;
}

// A re-bounce that lands while the old content is hashed: the scan that sees
// it cannot queue the file (its job is in flight) and clears the row's
// fingerprint; the old content's key must not be written over that.
TEST(Processor, AFileReplacedWhileItIsHashedIsQueuedAgainUnderNoKey) {
  BareCore core;
  StoreDouble store(*core.shared);
  const fs::path w = export_and_scan(core, {{"mix.flac", flac_bytes("take one"), 10}});
  const fs::path mix = w / "mix.flac";
  const std::string old_key = *fingerprint_file(mix);
  const WatchFolderRow folder = list_watch_folders(core.shared->db)->at(0);

  // The old key stays claimed, so the processor waits after hashing; the
  // file's closing tells that the hashing is over.
  core.shared->claims.claim(old_key);
  // The watch is set after the test's own fingerprint_file call above, whose closing of the file
  // would otherwise be taken for the processor's, and before the processor starts, so its closing
  // cannot be missed.
  const int inotify = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(inotify, mix.c_str(), IN_CLOSE_NOWRITE), 0);
  Processors processors(core);
  processors.start({0});
  pollfd closed{inotify, POLLIN, 0};
  // Returns 1 when the event arrives and 0 after 20 s without one.
  ASSERT_EQ(poll(&closed, 1, 20'000), 1);
  close(inotify);

  write_file(mix, flac_bytes("take two, longer"));
  // The new stamp is 5 s old where the first was 10 s old, so time and length both differ and the
  // scan sees a changed file.
  set_mtime(mix, core.wall_millis() - 5'000);
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_TRUE(pending_names(core).empty());  // in flight: not queued
  // Lets the waiting processor go on with a key that no longer describes the file; the checks
  // below show that it neither processes nor stores it.
  core.shared->claims.release(old_key);
  ASSERT_TRUE(eventually([&] { return done_count(core) == 1; }));
  processors.stop();

  EXPECT_TRUE(store.calls().empty());
  EXPECT_EQ(fingerprint_of(core, "mix.flac"), std::nullopt);
  EXPECT_TRUE(core.shared->board.file_errors().empty());
  std::vector<WorkerCommand> others;
  EXPECT_EQ(processed_commands(core, &others), 1u);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].kind, WorkerCommand::Kind::PathsChanged);
  EXPECT_THAT(others[0].paths, ElementsAre(mix));
  // The scan that command leads to queues the new content.
  ASSERT_TRUE(scan_folder(core.context, folder));
  // The job has left in_flight, so the same scan that could not queue the file before now does.
  // With the processors stopped, it stays pending.
  EXPECT_THAT(pending_names(core), ElementsAre("mix.flac"));
}

// The same while the old content is being processed, which takes far longer:
// once the job is done, the worker is asked to scan the file again.
TEST(Processor, AFileReplacedWhileItIsProcessedIsScannedAgainAfterwards) {
  BareCore core;
  StoreDouble store(*core.shared);
  const fs::path w = export_and_scan(core, {{"mix.flac", flac_bytes("take one"), 10}});
  const fs::path mix = w / "mix.flac";
  const WatchFolderRow folder = list_watch_folders(core.shared->db)->at(0);
  // Runs on the processor's thread in the middle of the call, with the job still in flight, so
  // this scan clears the fingerprint but cannot queue the file.
  store.during = [&](const fs::path&) {
    write_file(mix, flac_bytes("take two, longer"));
    set_mtime(mix, core.wall_millis() - 5'000);
    EXPECT_TRUE(scan_folder(core.context, folder));
  };
  Processors processors(core);
  processors.start({0});
  ASSERT_TRUE(eventually([&] { return done_count(core) == 1; }));
  processors.stop();

  // The old content is processed to its end, once; only its key is kept off the file's row.
  EXPECT_THAT(store.calls(), ElementsAre("mix.flac"));
  EXPECT_EQ(fingerprint_of(core, "mix.flac"), std::nullopt);
  std::vector<WorkerCommand> others;
  EXPECT_EQ(processed_commands(core, &others), 1u);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].kind, WorkerCommand::Kind::PathsChanged);
  EXPECT_THAT(others[0].paths, ElementsAre(mix));
  ASSERT_TRUE(scan_folder(core.context, folder));
  EXPECT_THAT(pending_names(core), ElementsAre("mix.flac"));
}

TEST(Processor, OnlyABurstEngagesTheOtherProcessors) {
  struct Case {
    int files;
    bool burst;
  };
  // Each case has a core of its own. The scan sets the burst flag for 8 files and not for 3, so
  // the limit lies between.
  for (const Case c : {Case{3, false}, Case{8, true}}) {
    SCOPED_TRACE(c.files);
    BareCore core;
    StoreDouble store(*core.shared);
    // In a burst, the first call waits for a second processor to join.
    std::atomic<bool> first{true};
    if (c.burst)
      store.during = [&](const fs::path&) {
        if (first.exchange(false)) store.wait_active(2);
      };
    std::vector<std::tuple<std::string, std::string, int>> files;
    // Every file gets different bytes; equal ones would share a key, and a processor would wait or
    // skip instead of making a call of its own.
    for (int i = 0; i < c.files; ++i) files.emplace_back(fmt::format("f{}.flac", i), flac_bytes(std::to_string(i)), 10 + i);
    export_and_scan(core, files);
    {
      std::lock_guard guard(core.shared->queue.lock);
      ASSERT_EQ(core.shared->queue.state.burst, c.burst);
    }
    Processors processors(core);
    processors.start({0, 1, 2});
    ASSERT_TRUE(eventually([&] { return done_count(core) == static_cast<uint32_t>(c.files); }));
    processors.stop();
    if (c.burst) {
      EXPECT_GE(store.max_active(), 2);
      const auto threads = store.threads();
      EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [](const std::string& t) { return t != "vantry-proc-0"; }));
    } else {
      // All three processors are running, yet the first takes every file.
      EXPECT_EQ(store.max_active(), 1);
      EXPECT_THAT(store.threads(), testing::Each(std::string("vantry-proc-0")));
    }
  }
}

TEST(Processor, TheSecondOfTwoProcessorsWithOneContentWaitsThenSkips) {
  BareCore core;
  StoreDouble store(*core.shared);
  export_and_scan(core, {{"a.flac", flac_bytes("same"), 10}, {"b.flac", flac_bytes("same"), 20}});
  {
    std::lock_guard guard(core.shared->queue.lock);
    // Two files alone might not count as a burst, and without one the second processor could stay
    // idle, so the flag is set by hand.
    core.shared->queue.state.burst = true;
  }
  // The first processing holds the key until both files are in flight.
  store.during = [&](const fs::path&) {
    // The call returns only when the other job has been taken as well, so the second processor
    // meets the key while it is claimed or just finished, never before the first has it.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard guard(core.shared->queue.lock);
      return core.shared->queue.state.in_flight == 2;
    }));
  };
  Processors processors(core);
  processors.start({0, 1});
  ASSERT_TRUE(eventually([&] { return done_count(core) == 2; }));
  processors.stop();
  EXPECT_EQ(store.calls().size(), 1u);
  EXPECT_EQ(store.scored.size(), 1u);
  // Needed beside the next check, which two missing fingerprints would also pass.
  EXPECT_TRUE(fingerprint_of(core, "a.flac"));
  EXPECT_EQ(fingerprint_of(core, "a.flac"), fingerprint_of(core, "b.flac"));
  EXPECT_TRUE(core.shared->board.file_errors().empty());
  EXPECT_TRUE(core.shared->claims.empty());
}

TEST(Processor, StopLeavesPendingFilesAfterTheCurrentOne) {
  BareCore core;
  StoreDouble store(*core.shared);
  export_and_scan(core, {{"a.flac", flac_bytes("a"), 10}, {"b.flac", flac_bytes("b"), 20}, {"c.flac", flac_bytes("c"), 30}});
  // Raises the flag from inside the first call, so the stop arrives while a.flac is in flight and
  // two files are pending.
  store.during = [&](const fs::path&) {
    {
      std::lock_guard guard(core.shared->queue.lock);
      core.shared->queue.state.stopping = true;
    }
    core.shared->queue.changed.notify_all();
  };
  Processors processors(core);
  processors.start({0});
  ASSERT_TRUE(eventually([&] { return done_count(core) == 1; }));
  processors.stop();
  EXPECT_THAT(store.calls(), ElementsAre("a.flac"));
  // Taken after stop, which needs the same lock. At the end of the test the guard is destroyed
  // before processors, whose destructor locks the queue once more.
  std::lock_guard guard(core.shared->queue.lock);
  EXPECT_EQ(core.shared->queue.state.done, 1u);
  EXPECT_EQ(core.shared->queue.state.in_flight, 0u);
  EXPECT_EQ(core.shared->queue.state.pending.size(), 2u);
  EXPECT_EQ(core.shared->queue.state.queued_ids.size(), 2u);
}

// The real processing, its FFmpeg ended as the worker's stop ends it.
TEST(Processor, AStopDuringFfmpegIsLoggedAsAStopAndKeepsNoFailure) {
  BareCore core;
  const fs::path started = core.tmp / "started";
  core.shared->ffmpeg = core.tmp / "ffmpeg";
  // The script answers the encoder query and exits. Any other call creates the marker file and
  // then becomes sleep through exec, so ending the child ends the sleep itself and leaves no shell
  // or grandchild behind.
  write_file(core.shared->ffmpeg,
             fmt::format("#!/bin/sh\nif [ \"$2\" = \"-encoders\" ]; then echo ' A..... aac   AAC'; exit 0; fi\n"
                         "printf 'working\\n' >&2\ntouch '{}'\nexec sleep 30\n",
                         started.string()));
  fs::permissions(core.shared->ffmpeg, fs::perms::owner_all);
  const fs::path w = export_and_scan(core, {{"long.flac", flac_bytes("long"), 10}});
  base::log::Capture log;

  Processors processors(core);
  processors.start({0});
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  {
    // The flag goes up before the child is ended, so it is already set when the interrupted
    // processing returns.
    std::lock_guard guard(core.shared->queue.lock);
    core.shared->queue.state.stopping = true;
  }
  core.shared->queue.changed.notify_all();
  core.shared->children.stop();
  processors.stop();

  std::vector<std::string> lines;
  for (const auto& r : log.records())
    if (r.target == "vantry_core::worker") lines.push_back(fmt::format("{} {}", spdlog::level::to_string_view(r.level), r.message));
  // Exactly one line from the worker, at info level; a failure warning beside it would break the
  // match.
  EXPECT_THAT(lines, ElementsAre("info processing " + (w / "long.flac").native() +
                                 " stopped: the core is closing, and the file is processed at the next start"));
  EXPECT_TRUE(core.shared->board.file_errors().empty());
  // No asset row: the next start's scan queues the file again.
  std::lock_guard guard(core.shared->db.lock);
  auto q = core.shared->db.conn.prepare("SELECT count(*) FROM assets");
  ASSERT_TRUE(q && *q->step());
  EXPECT_EQ(q->int64(0), 0);
}

TEST(PublishProgress, ShowsProcessingOnlyWhileFilesArePendingOrInFlight) {
  struct Case {
    size_t pending;
    uint64_t in_flight;
    uint32_t done;
    uint32_t waiting;
    Phase phase;
    uint32_t queued;
  };
  // The queued figure is pending plus in flight plus waiting, without done: 2 + 1 + 3 = 6 in the
  // first case. Waiting files alone leave the phase idle, as the second case shows.
  const std::vector<Case> cases = {
      {2, 1, 4, 3, Phase::Processing, 6},
      {0, 0, 4, 3, Phase::Idle, 3},
      {0, 1, 0, 0, Phase::Processing, 1},
      {0, 0, 0, 0, Phase::Idle, 0},
  };
  BareCore core;
  for (const Case& c : cases) {
    {
      std::lock_guard guard(core.shared->queue.lock);
      core.shared->queue.state = WorkQueue{};
      // The ids must differ, since a repeated id is not queued twice; the equal path, name and
      // time do not matter.
      for (size_t i = 0; i < c.pending; ++i)
        enqueue_job(core.shared->queue.state, {std::to_string(i), "/x", "x", 1, 1});
      core.shared->queue.state.in_flight = c.in_flight;
      core.shared->queue.state.done = c.done;
    }
    // Called after the guard's block has ended, as it is handed the queue together with its lock.
    publish_progress(core.shared->queue, core.shared->board, c.waiting);
    const ScanStatus status = core.shared->board.status();
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.queued, c.queued);
    EXPECT_EQ(status.done, c.done);
  }
}

}  // namespace
}  // namespace vantry_core
