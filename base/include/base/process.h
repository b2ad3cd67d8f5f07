#pragma once
// Child processes started without a shell: argv passed as is, standard input
// from /dev/null, standard output and standard error on pipes, no other
// descriptor inherited. Each child leads its own process group, so killing
// it also ends anything it started.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // non-zero when a signal ended the child

  bool success() const { return signal == 0 && code == 0; }
  // "1", "-3", or "signal 9".
  std::string text() const;
};

// A set of running children that can be ended together, e.g. when the core
// stops while FFmpeg runs. stop() kills every child of the group that is
// running (SIGKILL to its process group) and makes every later start in the
// group fail with "stopped". The group must outlive the children started in
// it. Thread-safe; its lock is a leaf, held only to add, remove and signal.
class ChildGroup {
 public:
  void stop();
  bool stopped() const;

 private:
  friend class Child;
  void remove(pid_t pid);

  mutable std::mutex mutex_;  // guards stopped_ and running_
  bool stopped_ = false;
  std::set<pid_t> running_;  // started and not yet reaped
};

// Receives the bytes of one output stream, chunk by chunk, as they arrive.
using OutputSink = std::function<void(std::string_view chunk)>;

// One started child. Move-only; a child that was never waited for is killed
// and reaped when its handle goes. Use from one thread at a time, except that
// kill() may come from another thread while one thread is in drain().
class Child {
 public:
  // Starts `program` with `args` (argv[0] is the program text itself). A
  // program without "/" is looked up in PATH. Fails with the system's error
  // when the program cannot be started, or "stopped" when `group` is.
  static Result<Child> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                             ChildGroup* group = nullptr);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Reads standard output and standard error to their ends at the same time,
  // handing each chunk to its sink (either may be empty to discard). A read
  // error on standard output fails with the system's error; one on standard
  // error only ends that stream. Both pipes are closed afterwards.
  Status drain(const OutputSink& out, const OutputSink& err);

  // Waits for the child to end and reaps it. Call once.
  Result<ExitStatus> wait();

  // Sends SIGKILL to the child's process group unless it was already reaped.
  void kill();

  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  void close_pipes();
  void release();

  pid_t pid_ = -1;  // -1 once reaped or moved from
  int out_fd_ = -1;
  int err_fd_ = -1;
  ChildGroup* group_ = nullptr;
};

// A finished run with both streams collected in memory.
struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Start, drain into memory, wait. Fails as Child::start, drain and wait do.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 ChildGroup* group = nullptr);

}  // namespace base
