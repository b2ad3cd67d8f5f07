/*
 * Exercises the path from a change on disk to the worker's queue: a Watcher turns inotify events
 * into WatchEvents, on_watch_event passes useful ones on as commands, and folders_for_paths maps
 * changed paths to the watch folders they touch. The first two tests call those functions directly
 * with made-up paths. The Watcher tests use real temporary folders, and their handlers append to
 * lists shared with the test thread, so these lists are read under a lock. Since delivery is
 * asynchronous, a test waits for an expected path before it concludes that another path was not
 * reported.
 */
#include "watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "support/inotify_overflow.h"
#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;

// A folder matches when a changed path lies at or below it, or when it lies below the changed
// path. The string "/b/Bounces/Mixes" begins with "/b/Bounces/Mix", yet must not match "mix",
// because the last components differ as a whole.
TEST(FoldersForPaths, ComparesWholeComponentsBothWays) {
  const std::vector<WatchFolderRow> folders = {{"mix", "/b/Bounces/Mix", true, {}}, {"other", "/b/Other", true, {}}};
  struct Case {
    std::vector<fs::path> paths;
    std::set<std::string> ids;
  } cases[] = {
      {{"/b/Bounces/Mix/a.wav"}, {"mix"}},
      {{"/b/Bounces/Mixes/a.wav"}, {}},
      {{"/b/Bounces"}, {"mix"}},  // a folder holding the watch folder moved
      {{"/elsewhere/a.wav"}, {}},
      {{"/b/Other/x/y.wav", "/b/Bounces/Mix"}, {"mix", "other"}},
      {{"/b"}, {"mix", "other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(folders_for_paths(folders, c.paths), c.ids) << c.paths[0];
}

// Three events must be dropped, each for its own reason: an access, a change without paths, and a
// change that has a path but also the error flag.
TEST(OnWatchEvent, SendsOnlyChangesWithPaths) {
  auto [tx, rx] = base::channel<WorkerCommand>();
  on_watch_event(tx, {WatchEvent::Kind::Access, {"/m/a.wav"}, false});
  on_watch_event(tx, {WatchEvent::Kind::Change, {}, false});
  on_watch_event(tx, {WatchEvent::Kind::Change, {"/m/a.wav"}, true});
  // One look covers all three calls, since a command sent by any of them would still be waiting in
  // the channel.
  EXPECT_FALSE(rx.try_recv());
  on_watch_event(tx, {WatchEvent::Kind::Change, {"/m/a.wav", "/m/b.wav"}, false});
  auto cmd = rx.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, WorkerCommand::Kind::PathsChanged);
  EXPECT_EQ(cmd->paths, (std::vector<fs::path>{"/m/a.wav", "/m/b.wav"}));
}

// The rule is shared and const, so a test can give the same object to the watcher and afterwards
// to walk_folder.
std::shared_ptr<const WalkRule> rule(bool include_subfolders, std::vector<std::string> excludes = {},
                                     std::vector<fs::path> skip = {}) {
  return std::make_shared<const WalkRule>(include_subfolders, excludes, skip);
}

// Joins the paths of all events into one list, so it can't tell which paths came together; Events
// below keeps them apart.
struct Seen {
  std::mutex lock;
  std::vector<fs::path> paths;
  // Takes the lock itself, and std::mutex is not recursive, so the caller must not already hold
  // it.
  bool contains(const fs::path& p) {
    std::lock_guard g(lock);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
  // Polls for about five seconds, 500 looks 10 ms apart. The lock is free during each sleep, which
  // lets the handler add paths.
  bool wait_for(const fs::path& p) {
    for (int i = 0; i < 500; ++i) {
      if (contains(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(Watcher, ReportsChangesInNewFoldersAndNotReads) {
  vantry_test::TempDir tmp;
  const fs::path root = tmp / "watched";
  fs::create_directories(root / "old");
  vantry_test::write_file(root / "old/read-me.wav", "x");
  // Declared before the watcher, so it is destroyed after it: the handler holds a reference to it.
  Seen seen;
  auto watcher = Watcher::create([&](const WatchEvent& e) {
    std::lock_guard g(seen.lock);
    seen.paths.insert(seen.paths.end(), e.paths.begin(), e.paths.end());
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root, rule(true)));

  vantry_test::write_file(root / "old/a.wav", "a");
  EXPECT_TRUE(seen.wait_for(root / "old/a.wav"));

  fs::create_directories(root / "new");
  EXPECT_TRUE(seen.wait_for(root / "new"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the new folder's watch goes in on the watcher thread
  vantry_test::write_file(root / "new/b.wav", "b");
  EXPECT_TRUE(seen.wait_for(root / "new/b.wav"));

  (void)vantry_test::read_file(root / "old/read-me.wav");  // open + read only
  fs::remove_all(root);                                     // the watched folder disappears
  EXPECT_TRUE(seen.wait_for(root));
  // Zero is accepted as well as one, because the test does not require the removal to name each
  // file. The list is read directly here, as contains() would lock a second time.
  std::lock_guard g(seen.lock);
  // Reading sent nothing: the only events for read-me.wav come from its removal.
  EXPECT_LE(std::count(seen.paths.begin(), seen.paths.end(), root / "old/read-me.wav"), 1);
}

TEST(Watcher, NonRecursiveWatchSeesOnlyTheFolderItself) {
  vantry_test::TempDir tmp;
  fs::create_directories(tmp / "w/sub");
  Seen seen;
  auto watcher = Watcher::create([&](const WatchEvent& e) {
    std::lock_guard g(seen.lock);
    seen.paths.insert(seen.paths.end(), e.paths.begin(), e.paths.end());
  });
  ASSERT_TRUE((*watcher)->watch(tmp / "w", rule(false)));
  // The deep file is written first. Once top.wav has been seen, an event for deep.wav would have
  // been seen too, so its absence needs no further waiting.
  vantry_test::write_file(tmp / "w/sub/deep.wav", "d");
  vantry_test::write_file(tmp / "w/top.wav", "t");
  EXPECT_TRUE(seen.wait_for(tmp / "w/top.wav"));
  EXPECT_FALSE(seen.contains(tmp / "w/sub/deep.wav"));
}

// The watcher and the walk share one rule: what the walk leaves out raises
// no event (the application's own database inside a watch folder, hidden,
// temporary and excluded folders, temporary names), and what it lists does.
// Events arrive in order, so a last write's event shows that nothing came
// of the writes before it.
TEST(Watcher, WatchesWhatTheWalkEntersAndNothingElse) {
  vantry_test::TempDir tmp;
  const fs::path root = tmp / "watched";
  // One exclude is a bare folder name, the other a path from the root with a leading "./". The
  // second must leave out Old/Bounces while its sibling Old/Keep stays watched.
  const std::vector<std::string> excludes = {"Stems", "./Old/Bounces"};
  const std::vector<fs::path> own = {root / "data"};
  for (const char* dir : {".git", "Stems/Sub", "render.tmp.d", "data", "Old/Bounces", "Old/Keep", "mix"})
    fs::create_directories(root / dir);
  Seen seen;
  auto watcher = Watcher::create([&](const WatchEvent& e) {
    std::lock_guard g(seen.lock);
    seen.paths.insert(seen.paths.end(), e.paths.begin(), e.paths.end());
  });
  ASSERT_TRUE(watcher);
  const auto shared_rule = rule(true, excludes, own);
  ASSERT_TRUE((*watcher)->watch(root, shared_rule));

  // The first five files sit in folders that must not be entered. The last three lie in watched
  // folders, so their own names must keep them out.
  const std::vector<fs::path> left_out = {
      root / ".git/a.wav",      root / "Stems/Sub/a.wav", root / "render.tmp.d/a.wav", root / "data/library.wav",
      root / "Old/Bounces/a.wav", root / ".DS_Store",     root / "mix/take.wav.part",  root / "mix/~$take.wav"};
  const std::vector<fs::path> listed = {root / "Old/Keep/a.wav", root / "mix/a.wav", root / "top.wav"};
  for (const fs::path& p : left_out) vantry_test::write_file(p, "x");
  fs::create_directories(root / "Stems/New");  // inside an excluded folder: never watched
  vantry_test::write_file(root / "Stems/New/b.wav", "b");
  for (const fs::path& p : listed) vantry_test::write_file(p, "x");
  vantry_test::write_file(root / "mix/last.wav", "x");
  ASSERT_TRUE(seen.wait_for(root / "mix/last.wav"));
  // This loop has to come before the block below, which holds the lock that contains() takes.
  for (const fs::path& p : listed) EXPECT_TRUE(seen.contains(p)) << p;
  {
    std::lock_guard g(seen.lock);
    for (const fs::path& p : seen.paths) {
      // Matching on parts of the path also catches an event for a left-out folder itself, such as
      // the creation of Stems/New, and not just for files in it.
      EXPECT_FALSE(p.native().find("/Stems") != std::string::npos || p.native().find("/.git") != std::string::npos ||
                   p.native().find("/data") != std::string::npos || p.native().find("render.tmp.d") != std::string::npos ||
                   p.native().find("/Old/Bounces") != std::string::npos || p.filename() == ".DS_Store" ||
                   p.filename() == "take.wav.part" || p.filename() == "~$take.wav")
          << "reported: " << p;
    }
  }

  // The walk under the same rule lists exactly the files the watcher reported.
  auto walked = walk_folder(root, *shared_rule);
  ASSERT_TRUE(walked);
  // A set, so the order in which the walk lists files does not matter.
  std::set<fs::path> files;
  for (const FoundFile& f : *walked) files.insert(f.path);
  EXPECT_EQ(files, (std::set<fs::path>{root / "Old/Keep/a.wav", root / "mix/a.wav", root / "mix/last.wav",
                                       root / "top.wav"}));
}

TEST(Watcher, AWatchFolderInsideTheApplicationsOwnFolderIsNotWatched) {
  vantry_test::TempDir tmp;
  fs::create_directories(tmp / "cache/listen");
  // The second argument replaces the call that adds an inotify watch, so a single attempt fails
  // the test. The skipped folder is the parent of the one passed to watch(), so the rule must also
  // look above the root. Having nothing to watch still counts as success.
  auto watcher = Watcher::create([](const WatchEvent&) {}, [](int, const fs::path& folder, uint32_t) -> int {
    ADD_FAILURE() << "watched " << folder;
    return -EINVAL;
  });
  ASSERT_TRUE(watcher);
  EXPECT_TRUE((*watcher)->watch(tmp / "cache/listen", rule(true, {}, {tmp / "cache"})));
}

// At the system's watch limit a subfolder is left to the periodic rescan,
// and says so; its siblings are still watched. The folder itself fails.
TEST(Watcher, ASubfolderThatCannotBeWatchedIsLoggedAndTheRestIsWatched) {
  vantry_test::TempDir tmp;
  const fs::path root = tmp / "watched";
  fs::create_directories(root / "full/below");
  fs::create_directories(root / "fine");
  base::log::Capture log;
  std::mutex lock;
  std::vector<fs::path> tried;
  Seen seen;
  auto watcher = Watcher::create(
      [&](const WatchEvent& e) {
        std::lock_guard g(seen.lock);
        seen.paths.insert(seen.paths.end(), e.paths.begin(), e.paths.end());
      },
      [&](int fd, const fs::path& folder, uint32_t mask) -> int {
        {
          std::lock_guard g(lock);
          tried.push_back(folder);
        }
        // ENOSPC is what inotify_add_watch reports at the user's watch limit. Failures are
        // returned as a negative errno, as the real call's are two lines below.
        if (folder.filename() == "full" || folder.filename() == "refused") return -ENOSPC;
        const int wd = inotify_add_watch(fd, folder.c_str(), mask);
        return wd < 0 ? -errno : wd;
      });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root, rule(true)));
  // Exactly one line is expected: full/below gets none of its own, because the watcher does not
  // descend past a folder it could not watch.
  EXPECT_THAT(log.messages("vantry_core::worker"),
              testing::ElementsAre("not watching " + (root / "full").string() +
                                   ": No space left on device (only rescanned periodically)"));
  vantry_test::write_file(root / "fine/a.wav", "a");
  EXPECT_TRUE(seen.wait_for(root / "fine/a.wav"));
  {
    std::lock_guard g(lock);
    EXPECT_EQ(std::count(tried.begin(), tried.end(), root / "full/below"), 0);
  }

  // Made beside the watched root, not in it, so that it is tried as a root of its own. The failure
  // then comes back from watch() instead of going to the log.
  fs::create_directories(tmp / "refused");
  auto refused = (*watcher)->watch(tmp / "refused", rule(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "No space left on device");
}

// Events kept in order, waited for without polling.
struct Events {
  std::mutex lock;  // guards list
  std::condition_variable added;
  std::vector<WatchEvent> list;
  void add(const WatchEvent& e) {
    std::lock_guard g(lock);
    list.push_back(e);
    added.notify_all();
  }
  // Whether an event with exactly these paths arrives within ten seconds.
  bool wait_for(const std::vector<fs::path>& paths) {
    // The predicate is checked before the first wait, so an event that came earlier counts. The
    // whole path list must be equal, order included: {one, two} is not met by two events with one
    // path each.
    std::unique_lock g(lock);
    return added.wait_for(g, std::chrono::seconds(10), [&] {
      return std::any_of(list.begin(), list.end(), [&](const WatchEvent& e) { return e.paths == paths; });
    });
  }
};

// A real overflow of the system's queue: one event names every watched
// folder, and a folder made while events were being dropped is watched
// afterwards.
TEST(Watcher, AnOverflowNamesEveryRootAndWatchesFoldersMadeMeanwhile) {
  const auto limit = vantry_test::queued_event_limit();
  if (!limit) GTEST_SKIP() << "the system's inotify queue limit is unknown";
  vantry_test::TempDir tmp;
  const fs::path one = tmp / "one", two = tmp / "two";
  fs::create_directories(one);
  fs::create_directories(two / "deep");
  Events events;
  vantry_test::HeldHandler<WatchEvent> held([&](const WatchEvent& e) { events.add(e); });
  auto watcher = Watcher::create([&](const WatchEvent& e) { held(e); });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(one, rule(true)));
  ASSERT_TRUE((*watcher)->watch(two, rule(true)));

  // This event's handler call blocks, which keeps the watcher from reading its queue. The flood
  // must wait until then, or the watcher could drain events as fast as they are made.
  vantry_test::write_file(one / "first.wav", "x");
  ASSERT_TRUE(held.wait_until_held());
  ASSERT_TRUE(vantry_test::flood_events(one, *limit));
  fs::create_directories(one / "made meanwhile");  // its event is dropped
  held.release();

  // The next write follows without a pause, so the new folder's watch must be in place by the time
  // the overflow is reported.
  EXPECT_TRUE(events.wait_for({one, two}));
  vantry_test::write_file(one / "made meanwhile/take.wav", "x");
  EXPECT_TRUE(events.wait_for({one / "made meanwhile/take.wav"}));
  vantry_test::write_file(two / "deep/take.wav", "x");  // watches that were there stay
  EXPECT_TRUE(events.wait_for({two / "deep/take.wav"}));
  std::lock_guard g(events.lock);
  // The overflow must arrive as an ordinary change, since on_watch_event drops events with the
  // error flag and the worker would not hear of it.
  for (const WatchEvent& e : events.list) EXPECT_FALSE(e.error);
}

}  // namespace
}  // namespace vantry_core
