#include "watcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;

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

TEST(OnWatchEvent, SendsOnlyChangesWithPaths) {
  auto [tx, rx] = base::channel<WorkerCommand>();
  on_watch_event(tx, {WatchEvent::Kind::Access, {"/m/a.wav"}, false});
  on_watch_event(tx, {WatchEvent::Kind::Change, {}, false});
  on_watch_event(tx, {WatchEvent::Kind::Change, {"/m/a.wav"}, true});
  EXPECT_FALSE(rx.try_recv());
  on_watch_event(tx, {WatchEvent::Kind::Change, {"/m/a.wav", "/m/b.wav"}, false});
  auto cmd = rx.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, WorkerCommand::Kind::PathsChanged);
  EXPECT_EQ(cmd->paths, (std::vector<fs::path>{"/m/a.wav", "/m/b.wav"}));
}

struct Seen {
  std::mutex lock;
  std::vector<fs::path> paths;
  bool contains(const fs::path& p) {
    std::lock_guard g(lock);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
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
  Seen seen;
  auto watcher = Watcher::create([&](const WatchEvent& e) {
    std::lock_guard g(seen.lock);
    seen.paths.insert(seen.paths.end(), e.paths.begin(), e.paths.end());
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(root, true));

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
  ASSERT_TRUE((*watcher)->watch(tmp / "w", false));
  vantry_test::write_file(tmp / "w/sub/deep.wav", "d");
  vantry_test::write_file(tmp / "w/top.wav", "t");
  EXPECT_TRUE(seen.wait_for(tmp / "w/top.wav"));
  EXPECT_FALSE(seen.contains(tmp / "w/sub/deep.wav"));
}

}  // namespace
}  // namespace vantry_core
