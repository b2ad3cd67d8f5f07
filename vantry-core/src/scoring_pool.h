#pragma once
// Threads that share out the pair scores of a new asset, so one asset's
// scoring uses every core while the others wait in turn.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantry_core {

class ScoringPool {
 public:
  ScoringPool() = default;
  ScoringPool(const ScoringPool&) = delete;
  ScoringPool& operator=(const ScoringPool&) = delete;
  // Ends the helper threads; no run may be in progress.
  ~ScoringPool();

  // Runs job(0) .. job(count - 1), each once, on the calling thread and the
  // pool's helpers, and returns when all have run. The first call starts
  // threads - 1 helpers (none when a thread cannot start: the caller then
  // runs everything). Any thread; calls at once share the helpers, the
  // oldest first. `job` must not throw.
  void run(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job);

 private:
  struct Batch {
    const std::function<void(std::size_t)>* job;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::size_t finished = 0;  // guarded by lock_
    unsigned helping = 0;      // helpers inside drain(); guarded by lock_
  };

  static std::size_t drain(Batch& batch);
  void help();

  std::mutex lock_;  // guards batches_, helpers_, stopping_ and each queued Batch's counts
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Batch*> batches_;  // oldest first; each stays alive until its run returns
  std::vector<std::thread> helpers_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace vantry_core
