#pragma once
// The shared state of a core, assembled as the core assembles it but without
// its threads, for tests that drive folder scans and processors themselves:
// a fresh library database, clocks
// that move only when the test moves them, the worker's command channel read
// by the test, and small audio-file fixtures.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/id.h"
#include "base/json.h"
#include "base/time.h"
#include "support/audio_files.h"
#include "support/fake_songs.h"
#include "support/temp_dir.h"
#include "folder_scan.h"
#include "assemble.h"

namespace vantry_test {

class BareCore {
 public:
  // Data and cache folders relative to the temp folder.
  explicit BareCore(const std::string& data = "data", const std::string& cache = "cache") {
    vantry_core::VantryOptions options;
    options.songs = songs;
    options.clocks.monotonic = [this] { return monotonic_now; };
    options.clocks.wall = [this] { return wall_now; };
    auto assembled = vantry_core::assemble_core({tmp / data, tmp / cache, std::nullopt}, std::move(options));
    if (!assembled) throw std::runtime_error(assembled.error().display());
    shared = std::move(assembled->shared);
    commands = std::move(assembled->commands);
    context.shared = shared;
  }

  // Every command sent so far.
  std::vector<vantry_core::WorkerCommand> drain_commands() {
    std::vector<vantry_core::WorkerCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // A watch-folder row stored directly, as if added long ago.
  vantry_core::WatchFolderRow add_watch_row(const std::filesystem::path& path,
                                            std::vector<std::string> excludes = {}) {
    vantry_core::WatchFolderRow row{base::new_id(), path.native(), true, std::move(excludes)};
    std::lock_guard guard(shared->db.lock);
    auto q = shared->db.conn.prepare(
        "INSERT INTO watch_folders (id, path, include_subfolders, excludes, added_at) VALUES (?1, ?2, 1, ?3, ?4)");
    if (!q || !q->bind(1, row.id).bind(2, row.path).bind(3, base::json::string_list(row.excludes))
                   .bind(4, base::now_rfc3339())
                   .run())
      throw std::runtime_error("storing a watch folder failed");
    return row;
  }

  // Runs statements under the connection lock; throws on failure.
  void exec(const std::string& sql) {
    std::lock_guard guard(shared->db.lock);
    if (auto r = shared->db.conn.exec(sql); !r) throw std::runtime_error(r.error().display() + " in " + sql);
  }

  int64_t wall_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
  }
  void advance(std::chrono::milliseconds by) {
    monotonic_now += by;
    wall_now += by;
  }

  TempDir tmp;
  std::shared_ptr<FakeSongs> songs = std::make_shared<FakeSongs>();
  std::shared_ptr<vantry_core::VantryShared> shared;
  base::Receiver<vantry_core::WorkerCommand> commands;
  vantry_core::ScanContext context;
  // Touched by the test thread only.
  std::chrono::steady_clock::time_point monotonic_now{std::chrono::hours(10'000)};
  std::chrono::system_clock::time_point wall_now{std::chrono::milliseconds(1'767'225'600'000)};  // 2026-01-01
};

// Sets a file's modification time (ms since the epoch), not following links.
inline void set_mtime(const std::filesystem::path& p, int64_t millis) {
  timespec times[2];
  times[0].tv_sec = millis / 1000;
  times[0].tv_nsec = (millis % 1000) * 1'000'000;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + p.string());
}

}  // namespace vantry_test
