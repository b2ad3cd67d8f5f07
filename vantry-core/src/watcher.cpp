#include "watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"

namespace vantry_core {
namespace fs = std::filesystem;

namespace {

// Creation, change, removal and moves; never access or open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct Watcher::State {
  int inotify_fd = -1;
  int wake_fd = -1;
  Handler handler;
  std::thread thread;

  std::mutex lock;  // guards watches and roots
  struct Watch {
    fs::path path;
    bool recursive;
  };
  std::map<int, Watch> watches;
  std::vector<fs::path> roots;

  ~State() {
    if (inotify_fd >= 0) close(inotify_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // Adds one folder; its subfolders too when recursive (links below the root skipped).
  base::Status add(const fs::path& folder, bool recursive, bool is_root) {
    const int wd = inotify_add_watch(inotify_fd, folder.c_str(), kMask | (is_root ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return base::fail(base::system_error(errno));
    {
      std::lock_guard guard(lock);
      watches[wd] = Watch{folder, recursive};
    }
    if (!recursive) return {};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      if (is_real_dir(child)) (void)add(child, true, false);  // a folder that vanished meanwhile is skipped
    }
    return {};
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(WatchEvent{WatchEvent::Kind::Change, {}, true});
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = read(inotify_fd, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: everything under every root may have changed.
      std::vector<fs::path> all;
      {
        std::lock_guard guard(lock);
        all = roots;
      }
      handler(WatchEvent{WatchEvent::Kind::Change, std::move(all), false});
      return;
    }
    fs::path dir;
    bool recursive = false;
    {
      std::lock_guard guard(lock);
      auto it = watches.find(ev.wd);
      if (it == watches.end()) return;
      dir = it->second.path;
      recursive = it->second.recursive;
      if (ev.mask & IN_IGNORED) {
        watches.erase(it);
        return;
      }
    }
    const fs::path path = ev.len ? dir / ev.name : dir;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && recursive) (void)add(path, true, false);
    handler(WatchEvent{WatchEvent::Kind::Change, {path}, false});
  }
};

Watcher::Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler) {
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return base::fail(base::system_error(errno));
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return base::fail(base::system_error(errno));
  auto thread = base::spawn_named("vantry-watch", [s = state.get()] { s->run(); });
  if (!thread) return base::fail(thread.error());
  state->thread = std::move(*thread);
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  const uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

base::Status Watcher::watch(const fs::path& folder, bool recursive) {
  {
    std::lock_guard guard(state_->lock);
    state_->roots.push_back(folder);
  }
  return state_->add(folder, recursive, true);
}

void on_watch_event(const base::Sender<WorkerCommand>& commands, const WatchEvent& event) {
  if (event.error || event.paths.empty() || event.kind == WatchEvent::Kind::Access) return;
  commands.send(WorkerCommand::paths_changed(event.paths));  // a stopped worker is ignored
}

std::unique_ptr<Watcher> start_watcher(VantryShared& shared) {
  auto watcher = Watcher::create([commands = shared.commands](const WatchEvent& e) { on_watch_event(commands, e); });
  auto log = base::log::get("vantry_core::worker");
  if (!watcher) {
    log->warn("file watching unavailable: {}", watcher.error().text());
    return nullptr;
  }
  auto folders = list_watch_folders(shared);
  if (!folders) return std::move(*watcher);
  for (const auto& f : *folders) {
    if (auto r = (*watcher)->watch(f.path, f.include_subfolders); !r)
      log->info("not watching {}: {}", f.path, r.error().text());
  }
  return std::move(*watcher);
}

namespace {

// Whether `inner` equals `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> folders_for_paths(const std::vector<WatchFolderRow>& folders,
                                        const std::vector<fs::path>& paths) {
  std::set<std::string> ids;
  for (const auto& f : folders) {
    const fs::path root(f.path);
    for (const auto& p : paths) {
      if (within(p, root) || within(root, p)) {
        ids.insert(f.id);
        break;
      }
    }
  }
  return ids;
}

}  // namespace vantry_core
