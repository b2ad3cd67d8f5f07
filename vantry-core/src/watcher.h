#pragma once
// The file watcher: inotify on every folder of each watched tree, with new
// folders added as they appear. Runs its own thread; its handler only sends
// on the worker's channel. When the system's event queue overflows, events
// are lost: one event then names every watched folder (everything under
// them may have changed), and the trees are walked again so that folders
// made meanwhile are watched too.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "folder_scan.h"
#include "walk.h"
#include "shared.h"

namespace vantry_core {

struct WatchEvent {
  enum class Kind { Access, Change };
  Kind kind = Kind::Change;
  std::vector<std::filesystem::path> paths;
  bool error = false;
};

class Watcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;
  // Adds one inotify watch: a watch descriptor, or a negated errno.
  using AddWatch = std::function<int(int inotify_fd, const std::filesystem::path& folder, uint32_t mask)>;

  // The handler runs on the watcher's own thread. Empty add_watch: the
  // system's own call.
  static base::Result<std::unique_ptr<Watcher>> create(Handler handler, AddWatch add_watch = {});
  ~Watcher();  // stops the thread; no event is reported afterwards
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder and the folders below it that a walk under `rule`
  // enters, also those made later, and reports no event of an entry the
  // walk leaves out. Nothing is watched when the walk yields nothing. A
  // folder below that cannot be watched (the system's watch limit, say) is
  // logged and left to the periodic rescan. Fails only for the folder itself.
  base::Status watch(const std::filesystem::path& folder, std::shared_ptr<const WalkRule> rule);

 private:
  struct State;
  explicit Watcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Sends WorkerCommand::PathsChanged for every event with paths that is not an access.
void on_watch_event(const base::Sender<WorkerCommand>& commands, const WatchEvent& event);

// A watcher over every watch folder listed in `db`, each under its walk
// rule, its events sent on `commands`; null when none can be made.
std::unique_ptr<Watcher> start_watcher(const base::Sender<WorkerCommand>& commands, SharedDatabase& db,
                                       const std::filesystem::path& data_dir, const CachePaths& cache);

// Ids of the folders that hold a path or lie inside one, comparing whole components.
std::set<std::string> folders_for_paths(const std::vector<WatchFolderRow>& folders,
                                        const std::vector<std::filesystem::path>& paths);

}  // namespace vantry_core
