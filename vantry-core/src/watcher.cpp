/*
 * Turns inotify events into change notices for the folders a walk would enter. Registering a
 * folder adds a watch to it and, recursively, to the subfolders its rule accepts; a map from watch
 * descriptor to path and rule lets the thread turn each event back into a full path. That thread
 * sleeps in poll, decodes events, adds or drops watches as folders come and go, and calls the
 * handler. Callers and the thread share the map and the root list under one mutex, which is
 * released before the handler runs or a tree is walked.
 */
#include "watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace vantry_core {
namespace fs = std::filesystem;

namespace {

// Creation, change, removal and moves; never access or open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether `inner` equals `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares component by component, so "/m/ab" is not within "/m/a" although the text is a
  // prefix. An `outer` of "/m/a/" ends in an empty component, which is passed over so that "/m/a"
  // still counts as within it.
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The folder's identity when it is a folder and not a link.
std::optional<WalkRule::Identity> real_dir(const fs::path& p) {
  auto info = base::file_info(p, false);
  if (!info || info->type != base::FileType::Directory) return std::nullopt;
  return WalkRule::Identity{info->device, info->inode};
}

int system_add_watch(int fd, const fs::path& folder, uint32_t mask) {
  const int wd = inotify_add_watch(fd, folder.c_str(), mask);
  return wd < 0 ? -errno : wd;
}

}  // namespace

// Everything the thread works on. The thread holds only a plain pointer to it, so the thread must
// be joined before this is destroyed and its descriptors are closed.
struct Watcher::State {
  int inotify_fd = -1;
  int wake_fd = -1;
  Handler handler;
  AddWatch add_watch;
  std::thread thread;

  std::mutex lock;  // guards watches and roots
  // One watched folder: where it is, and the rule of the walk that enters it.
  struct Watch {
    fs::path path;
    std::shared_ptr<const WalkRule> rule;
    WalkRule::Place place;
  };
  // Keyed by watch descriptor, the only thing an event says about its folder.
  std::map<int, Watch> watches;
  struct Root {
    fs::path path;
    std::shared_ptr<const WalkRule> rule;
  };
  // Kept apart from `watches` so that the trees can be walked again after an overflow.
  std::vector<Root> roots;

  ~State() {
    if (inotify_fd >= 0) close(inotify_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // Adds one folder and the folders below it that the rule enters (links
  // below the root skipped). Fails only for the root.
  base::Status add(const fs::path& folder, const std::shared_ptr<const WalkRule>& rule, const WalkRule::Place& place,
                   bool is_root) {
    // The watch is set before the folder is listed: a subfolder made in between shows up in the
    // listing, as an event, or both. Meeting it twice does no harm, since inotify returns the same
    // descriptor for a folder already watched and the map entry is just written again.
    const int wd = add_watch(inotify_fd, folder, kMask | (is_root ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      // For a subfolder this counts as success, but the return comes before the listing, so
      // nothing below it is watched either.
      if (is_root) return base::fail(base::system_error(-wd));
      base::log::get("vantry_core::worker")
          ->info("not watching {}: {} (only rescanned periodically)",
                 base::text::for_log(folder.native(), base::text::kLoggedPathBytes), base::system_error(-wd).text());
      return {};
    }
    {
      // Held for the map write only. The recursion below takes the same non-recursive mutex, so
      // holding it any longer would deadlock.
      std::lock_guard guard(lock);
      watches[wd] = Watch{folder, rule, place};
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      const auto identity = real_dir(child);  // a folder that vanished meanwhile is skipped
      if (!identity) continue;
      if (auto inside = rule->enter(place, child.filename().native(), identity)) (void)add(child, rule, *inside, false);
    }
    return {};
  }

  // Stops watching a folder that moved away, and everything below it: its
  // watches would go on reporting under the old path.
  void forget(const fs::path& folder) {
    std::lock_guard guard(lock);
    for (auto it = watches.begin(); it != watches.end();) {
      if (within(it->second.path, folder)) {
        // The kernel answers a removal with an IN_IGNORED event. By then the entry is gone, so
        // handle() finds no descriptor and drops it, along with events still queued for the old
        // path.
        inotify_rm_watch(inotify_fd, it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    // Events are read in place through a cast pointer, hence the alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // The loop cannot go on, so this last event carries the error flag and no paths, and the
        // thread ends.
        handler(WatchEvent{WatchEvent::Kind::Change, {}, true});
        return;
      }
      // Checked before the inotify descriptor, so a stop request wins over events still waiting.
      if (fds[1].revents) return;
      const ssize_t n = read(inotify_fd, buf, sizeof buf);
      // The descriptor is non-blocking; a read that yields nothing goes back to poll.
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in length: the 16-byte header is followed by `len` bytes of padded name, so
        // a record with len 16 puts the next one 32 bytes on.
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    // Must come before the descriptor lookup: an overflow event belongs to no watch and would be
    // dropped there.
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: everything under every root may have changed, and
      // folders made meanwhile have no watch yet. Watching the roots again
      // adds those; folders already watched keep their watch.
      std::vector<Root> all;
      {
        std::lock_guard guard(lock);
        // Copied because add() takes the lock itself.
        all = roots;
      }
      std::vector<fs::path> paths;
      for (const Root& root : all) {
        (void)add(root.path, root.rule, WalkRule::Place{}, true);
        paths.push_back(root.path);
      }
      handler(WatchEvent{WatchEvent::Kind::Change, std::move(paths), false});
      return;
    }
    Watch watch;
    {
      std::lock_guard guard(lock);
      auto it = watches.find(ev.wd);
      if (it == watches.end()) return;
      // The kernel has already dropped this watch, for instance because the folder was deleted, so
      // only the map entry is left to remove.
      if (ev.mask & IN_IGNORED) {
        watches.erase(it);
        return;
      }
      watch = it->second;
    }
    if (!ev.len) {  // the watched folder itself
      handler(WatchEvent{WatchEvent::Kind::Change, {watch.path}, false});
      return;
    }
    // `len` counts the padding too; building the view from the C string stops at the first null
    // byte.
    const std::string_view name = ev.name;
    const fs::path path = watch.path / name;
    if (ev.mask & IN_ISDIR) {
      // Empty when the folder was deleted or moved away. The rule then judges by name alone, so
      // the disappearance is still reported.
      const auto identity = real_dir(path);
      const auto inside = watch.rule->enter(watch.place, name, identity);
      // Done before the rule's verdict can return. In a rename within the tree the old watches go
      // here, and the IN_MOVED_TO event that follows adds them again under the new path.
      if (ev.mask & IN_MOVED_FROM) forget(path);
      if (!inside) return;  // the walk does not enter it
      // The new tree is watched before the handler hears of it, so files written there after the
      // report raise events of their own.
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && identity) (void)add(path, watch.rule, *inside, false);
    } else if (!watch.rule->lists_file(watch.place, name)) {
      return;
    }
    handler(WatchEvent{WatchEvent::Kind::Change, {path}, false});
  }
};

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler, AddWatch add_watch) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  // The handler and this function must be set before the thread starts, as they are read without
  // the lock.
  state->add_watch = add_watch ? std::move(add_watch) : AddWatch(system_add_watch);
  state->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return base::fail(base::system_error(errno));
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Returning here destroys the state, which closes the inotify descriptor opened above.
  if (state->wake_fd < 0) return base::fail(base::system_error(errno));
  auto thread = base::spawn_named("vantry-watch", [s = state.get()] { s->run(); });
  if (!thread) return base::fail(thread.error());
  state->thread = std::move(*thread);
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

// Wakes the poll through the eventfd, then waits for any handler call in progress. A handler must
// therefore never destroy its own Watcher, as the thread would be joining itself.
Watcher::~Watcher() {
  const uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

base::Status Watcher::watch(const fs::path& folder, std::shared_ptr<const WalkRule> rule) {
  if (!rule->enters_root(folder)) return {};
  {
    std::lock_guard guard(state_->lock);
    // Recorded before the watch is tried and kept if that fails, so a later overflow tries this
    // folder again and names it among the changed paths.
    state_->roots.push_back({folder, rule});
  }
  return state_->add(folder, rule, WalkRule::Place{}, true);
}

void on_watch_event(const base::Sender<WorkerCommand>& commands, const WatchEvent& event) {
  // The event sent when poll fails has the error flag and no paths, so it stops here.
  if (event.error || event.paths.empty() || event.kind == WatchEvent::Kind::Access) return;
  commands.send(WorkerCommand::paths_changed(event.paths));  // a stopped worker is ignored
}

std::unique_ptr<Watcher> start_watcher(const base::Sender<WorkerCommand>& commands, SharedDatabase& db,
                                       const fs::path& data_dir, const CachePaths& cache) {
  // The sender is captured by value because the handler outlives this call.
  auto watcher = Watcher::create([commands](const WatchEvent& e) { on_watch_event(commands, e); });
  auto log = base::log::get("vantry_core::worker");
  if (!watcher) {
    log->warn("file watching unavailable: {}", watcher.error().text());
    return nullptr;
  }
  auto folders = list_watch_folders(db);
  // If the folder list cannot be read, the result is a running watcher with no folders, not null.
  if (!folders) return std::move(*watcher);
  for (const auto& f : *folders) {
    // A folder that fails is logged and the rest are still watched.
    if (auto r = (*watcher)->watch(f.path, std::make_shared<const WalkRule>(walk_rule(data_dir, cache, f))); !r)
      log->info("not watching {}: {}", base::text::for_log(f.path, base::text::kLoggedPathBytes), r.error().text());
  }
  return std::move(*watcher);
}

std::set<std::string> folders_for_paths(const std::vector<WatchFolderRow>& folders,
                                        const std::vector<fs::path>& paths) {
  std::set<std::string> ids;
  for (const auto& f : folders) {
    const fs::path root(f.path);
    for (const auto& p : paths) {
      // Tested both ways: a change at "/m/a/x.wav" concerns the root "/m/a", and a change at "/m"
      // concerns it too, because the root lies inside the changed path.
      if (within(p, root) || within(root, p)) {
        ids.insert(f.id);
        break;
      }
    }
  }
  return ids;
}

}  // namespace vantry_core
