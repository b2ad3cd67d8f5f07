/*
 * Splits one numbered job between the calling thread and a set of long-lived helpers. run() queues
 * a Batch that lives on its own stack, and the caller and the helpers claim indices from its
 * atomic counter until none are left. Because helpers hold a pointer to that stack object, run()
 * returns only once every index is counted as finished and no helper is still inside the batch.
 */
#include "scoring_pool.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"

namespace vantry_core {

ScoringPool::~ScoringPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : helpers_) t.join();
}

std::size_t ScoringPool::drain(Batch& batch) {
  std::size_t ran = 0;
  // fetch_add hands each index to one thread. With count 3 and two threads the counter can end at
  // 5, since each thread overshoots once before it stops.
  for (std::size_t i; (i = batch.next.fetch_add(1)) < batch.count; ++ran) (*batch.job)(i);
  return ran;
}

void ScoringPool::help() {
  std::unique_lock guard(lock_);
  for (;;) {
    work_cv_.wait(guard, [&] { return stopping_ || !batches_.empty(); });
    if (stopping_) return;
    Batch& batch = *batches_.front();
    // Counted before the lock is released, so run() cannot return and end the batch's life while
    // this helper still uses it.
    ++batch.helping;
    guard.unlock();
    const std::size_t ran = drain(batch);
    guard.lock();
    // Nothing is left to hand out: later helpers go on to the next batch.
    std::erase(batches_, &batch);
    batch.finished += ran;
    --batch.helping;
    if (batch.finished == batch.count && batch.helping == 0) done_cv_.notify_all();
  }
}

void ScoringPool::run(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  Batch batch{&job, count};
  bool shared_out = false;
  {
    std::lock_guard guard(lock_);
    if (!started_) {
      started_ = true;
      for (unsigned i = 1; i < threads; ++i) {
        auto t = base::spawn_named(fmt::format("vantry-score-{}", i), [this] { help(); });
        if (!t) {
          base::log::get("vantry_core")->warn("starting scoring thread {} failed: {}", i, t.error().display());
          break;
        }
        helpers_.push_back(std::move(*t));
      }
    }
    if (!helpers_.empty() && count > 1) {
      batches_.push_back(&batch);
      shared_out = true;
    }
  }
  if (shared_out) work_cv_.notify_all();
  const std::size_t ran = drain(batch);
  std::unique_lock guard(lock_);
  std::erase(batches_, &batch);
  batch.finished += ran;
  done_cv_.wait(guard, [&] { return batch.finished == batch.count && batch.helping == 0; });
}

}  // namespace vantry_core
