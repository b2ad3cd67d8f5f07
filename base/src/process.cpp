#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace base {

std::string ExitStatus::text() const {
  if (signal != 0) return fmt::format("signal {}", signal);
  return fmt::format("{}", code);
}

void ChildGroup::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // A pid stays in the set until just before it is reaped, so it cannot
  // have been reused by another process yet.
  for (pid_t pid : running_) ::kill(-pid, SIGKILL);
}

bool ChildGroup::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void ChildGroup::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  running_.erase(pid);
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are close-on-exec and above the standard descriptors,
// so the child's dup2 onto 0..2 never lands on one of them.
int make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

int prepare(SpawnSetup& s, int out_w, int err_w) {
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return rc;
  s.have_actions = true;
  if ((rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, out_w, 1)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, err_w, 2)) != 0) return rc;
  // Descriptors opened without O_CLOEXEC elsewhere in the process stay out too.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0) return rc;

  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return rc;
  s.have_attr = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // Own process group (so a kill reaches what the child starts), no blocked
  // signals, and no signal ignored just because this process ignores it.
  if ((rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF)) != 0)
    return rc;
  if ((rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0) return rc;
  return posix_spawnattr_setsigdefault(&s.attr, &all);
}

}  // namespace

Result<Child> Child::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildGroup* group) {
  // The group's lock is held from the check through the registration, so a
  // stop() either comes first (nothing starts) or finds the child to kill.
  std::unique_lock<std::mutex> registering;
  if (group) {
    registering = std::unique_lock(group->mutex_);
    if (group->stopped_) return fail("stopped");
  }

  int out[2], err[2];
  if (int rc = make_pipe(out); rc != 0) return fail(system_error(rc));
  if (int rc = make_pipe(err); rc != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(system_error(rc));
  }
  // Room for bursts of output (up to the system's limit; best effort), so a
  // fast writer blocks less often on a full pipe.
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
  };

  SpawnSetup setup;
  if (int rc = prepare(setup, out[1], err[1]); rc != 0) {
    close_all();
    return fail(system_error(rc));
  }

  const std::string& text = program.native();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(text.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool search = text.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, text.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                  : posix_spawn(&pid, text.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    close_all();
    return fail(system_error(rc));
  }
  ::close(out[1]);
  ::close(err[1]);

  Child child;
  child.pid_ = pid;
  child.out_fd_ = out[0];
  child.err_fd_ = err[0];
  if (group) {
    group->running_.insert(pid);
    child.group_ = group;
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      group_(std::exchange(other.group_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_pipes();
  if (pid_ >= 0) {
    kill();
    (void)wait();
  }
}

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Child::kill() {
  if (pid_ >= 0) ::kill(-pid_, SIGKILL);
}

Status Child::drain(const OutputSink& out, const OutputSink& err) {
  std::vector<char> buffer(1 << 16);
  Status result;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    int out_at = -1, err_at = -1;
    if (out_fd_ >= 0) {
      out_at = n;
      fds[n++] = pollfd{out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
      err_at = n;
      fds[n++] = pollfd{err_fd_, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      result = fail(system_error(errno));
      break;
    }
    auto pump = [&](int at, int& fd, const OutputSink& sink, bool is_out) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got > 0) {
        if (sink) sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
        return;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got < 0 && is_out) result = fail(system_error(errno));
      close_fd(fd);
    };
    pump(out_at, out_fd_, out, true);
    pump(err_at, err_fd_, err, false);
    if (!result) break;
  }
  close_pipes();
  return result;
}

Result<ExitStatus> Child::wait() {
  if (pid_ < 0) return fail("the child was already reaped");
  // Closing first means a child still writing gets EPIPE instead of
  // blocking on a pipe nobody reads.
  close_pipes();
  // Wait without reaping, leave the group, then reap: the pid cannot be
  // reused while the group might still signal it.
  auto forget = [&] {
    if (group_) group_->remove(pid_);
    group_ = nullptr;
  };
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    int err = errno;  // e.g. ECHILD when SIGCHLD is ignored and the kernel reaped it
    forget();
    pid_ = -1;
    return fail(system_error(err));
  }
  forget();
  int status = 0;
  int rc;
  while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  int err = errno;
  pid_ = -1;
  if (rc < 0) return fail(system_error(err));
  ExitStatus exit;
  if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  }
  return exit;
}

Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 ChildGroup* group) {
  Child child = VANTRY_TRY(Child::start(program, args, group));
  CapturedRun run;
  VANTRY_CHECK(child.drain([&](std::string_view c) { run.out.append(c); },
                           [&](std::string_view c) { run.err.append(c); }));
  run.status = VANTRY_TRY(child.wait());
  return run;
}

}  // namespace base
