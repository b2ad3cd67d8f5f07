#pragma once
// Drives the system's inotify queue into a real overflow: while a watcher's
// thread is held in its handler nothing reads the queue, so more events than
// it takes make the system drop the rest and queue its overflow event.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

namespace vantry_test {

// How many events one inotify instance queues before it overflows; none
// when the system does not say, or says more than a test should make.
inline std::optional<long> queued_event_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(in >> limit) || limit <= 0 || limit > (1 << 20)) return std::nullopt;
  return limit;
}

// Makes more than `limit` events in `folder`: one-byte writes to two hidden
// files in turn (two equal events in a row would count as one), which the
// walk rule leaves out, so a watcher drops them without reporting.
inline bool flood_events(const std::filesystem::path& folder, long limit) {
  const int a = ::open((folder / ".flood-a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int b = ::open((folder / ".flood-b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bool ok = a >= 0 && b >= 0;
  for (long i = 0; ok && i <= limit; ++i) ok = ::write(i % 2 ? a : b, "x", 1) == 1;
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return ok;
}

// A watcher handler that holds the watcher's thread on its first event until
// released (or for ten seconds at most, so that a failed test still ends),
// and passes every event on to `next`.
template <class Event>
class HeldHandler {
 public:
  explicit HeldHandler(std::function<void(const Event&)> next) : next_(std::move(next)) {}

  void operator()(const Event& event) {
    {
      std::unique_lock guard(lock_);
      if (!held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return released_; });
      }
    }
    next_(event);
  }

  // Whether the watcher's thread got held within ten seconds.
  bool wait_until_held() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return held_; });
  }

  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::function<void(const Event&)> next_;
  std::mutex lock_;  // guards held_ and released_
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace vantry_test
