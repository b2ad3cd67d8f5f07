/*
 * Runs blocking jobs on worker threads and limits how many requests each connection has started.
 * run() queues a job under its owner; a worker picks it through next_owner(), runs it with the
 * lock released and passes the task to sink_. In front of that, start_waiting_bodies() hands a
 * connection's waiting work to the spawner, and each answer must come back through
 * take_blocking_replies() to free its place.
 */
#include "serve/serve_blocking.h"

#include "base/log.h"
#include "base/thread.h"

namespace peer {

BlockingPool::BlockingPool(size_t threads, TaskSink sink) : sink_(std::move(sink)) {
  // 4 threads give 3 per owner; 1 thread gives 1, as 0 would let no job start.
  per_owner_ = threads > 1 ? threads - 1 : 1;
  for (size_t i = 0; i < threads; ++i) {
    auto thread = base::spawn_named("peer-blocking", [this] { work(); });
    if (!thread) {
      base::log::get("peer::serve")->warn("a blocking-pool thread didn't start: {}", thread.error().display());
      // Only the first thread's failure is kept: with one thread running the pool still works.
      if (threads_.empty()) started_ = base::fail(thread.error());
      break;
    }
    threads_.push_back(std::move(*thread));
  }
  if (threads_.empty() && started_) started_ = base::fail("no thread");
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    owners_.clear();
  }
  stop_.request_stop();
  ready_.notify_all();
  // The joinable() check lets the destructor call stop() again after an explicit stop.
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void BlockingPool::run(uint64_t owner, PoolJob job) {
  // Read without the lock, since only the constructor changes the vector's size.
  if (threads_.empty()) return;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    owners_[owner].queued.push_back(std::move(job));
  }
  ready_.notify_one();
}

std::map<uint64_t, BlockingPool::Owner>::iterator BlockingPool::next_owner() {
  auto best = owners_.end();
  for (auto it = owners_.begin(); it != owners_.end(); ++it) {
    const Owner& o = it->second;
    if (o.queued.empty() || o.running >= per_owner_) continue;
    // A new owner has last_start 0 and so goes ahead of its equals, as does one that was erased
    // when idle and came back.
    if (best == owners_.end() || o.running < best->second.running ||
        (o.running == best->second.running && o.last_start < best->second.last_start))
      best = it;
  }
  return best;
}

void BlockingPool::work() {
  const std::stop_token stop = stop_.get_token();
  std::unique_lock guard(lock_);
  for (;;) {
    auto owner = owners_.end();
    ready_.wait(guard, [&] { return stopping_ || (owner = next_owner()) != owners_.end(); });
    if (stopping_) return;
    // Only the id is kept past the unlock: stop() may clear the map while the job runs, which
    // would leave the iterator dangling.
    const uint64_t id = owner->first;
    PoolJob job = std::move(owner->second.queued.front());
    owner->second.queued.pop_front();
    ++owner->second.running;
    owner->second.last_start = ++starts_;
    guard.unlock();

    LoopTask task = job(stop);
    // Let go of the job's inputs (the provider among them) before the next.
    job = nullptr;
    if (task) sink_(std::move(task));
    task = nullptr;

    guard.lock();
    if (stopping_) return;
    // An owner with nothing queued or running is erased, so the map does not grow with every past
    // connection.
    if (auto it = owners_.find(id); it != owners_.end()) {
      --it->second.running;
      if (it->second.running == 0 && it->second.queued.empty()) owners_.erase(it);
    }
    // A job of an owner at its bound may start now.
    ready_.notify_all();
  }
}

bool start_waiting_bodies(PhoneConnection& connection, BlockingSpawner& spawner) {
  bool started = false;
  // Writing replies starts nothing by itself, so work held back by the backlog needs a later call
  // to this function.
  while (!connection.blocking_waiting.empty() && connection.blocking_in_flight < kBlockingPerConnection &&
         connection.replies.size() < kReplyBacklog) {
    BlockingWork work = std::move(connection.blocking_waiting.front());
    connection.blocking_waiting.pop_front();
    ++connection.blocking_in_flight;
    if (auto* body = std::get_if<BlockingBody>(&work))
      spawner.spawn(connection.id, std::move(*body));
    else
      spawner.rescan(connection.id, std::get<RescanAsk>(work).id);
    started = true;
  }
  return started;
}

void spawn_blocking_reply(PhoneConnection& connection, BlockingSpawner& spawner, BlockingWork work) {
  connection.blocking_waiting.push_back(std::move(work));
  start_waiting_bodies(connection, spawner);
}

void take_blocking_replies(PhoneConnection& connection, BlockingSpawner& spawner, std::vector<std::string> texts) {
  // One answer frees one place, however many texts it brings; the check keeps the count from
  // wrapping below zero.
  if (connection.blocking_in_flight > 0) --connection.blocking_in_flight;
  for (auto& text : texts) connection.replies.push_back(std::move(text));
  start_waiting_bodies(connection, spawner);
}

}  // namespace peer
