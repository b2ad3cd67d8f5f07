/*
 * Runs posted jobs on named threads that take turns on one receiver, until the destructor closes
 * the channel and joins them.
 */
#include "quillmate_lib/blocking_pool.h"

#include "base/thread.h"

namespace quillmate {

BlockingPool::BlockingPool(unsigned threads) {
  auto [tx, rx] = base::channel<std::function<void()>>();
  jobs_ = std::move(tx);
  auto shared_rx = std::make_shared<std::pair<std::mutex, base::Receiver<std::function<void()>>>>();
  shared_rx->second = std::move(rx);
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    auto t = base::spawn_named("qm-blocking", [shared_rx] {
      for (;;) {
        std::optional<std::function<void()>> job;
        {
          // One receiver shared by the threads: the lock hands it to one at a time.
          std::lock_guard guard(shared_rx->first);
          // An idle thread waits here holding the lock; the job runs after the lock is released,
          // so jobs can overlap.
          job = shared_rx->second.recv();
        }
        if (!job) return;
        (*job)();
      }
    });
    if (t) threads_.push_back(std::move(*t));
  }
}

BlockingPool::~BlockingPool() {
  // Dropping the sender ends the wait in recv, which the joins depend on.
  jobs_ = {};
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> job) { jobs_.send(std::move(job)); }

}  // namespace quillmate
