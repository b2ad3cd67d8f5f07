/*
 * Runs reply bodies on pool threads and limits how many each connection has under way. A body
 * waits on its connection until start_waiting_bodies hands it to the spawner; its text leaves
 * through the sink, and take_blocking_replies then frees the slot. The gate functions take no
 * lock, so calls for one connection must not overlap.
 */
#include "serve_blocking.h"

#include "base/log.h"
#include "base/thread.h"

namespace peer {

BlockingPool::BlockingPool(size_t threads, ReplySink sink) : sink_(std::move(sink)) {
  for (size_t i = 0; i < threads; ++i) {
    auto thread = base::spawn_named("peer-blocking", [this] { run(); });
    if (!thread) {
      base::log::get("peer::serve")->warn("a blocking-pool thread didn't start: {}", thread.error().display());
      break;
    }
    threads_.push_back(std::move(*thread));
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock, so a thread about to wait can't miss it.
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::spawn(uint64_t connection_id, BlockingBody body) {
  Job job{connection_id, std::move(body)};
  // Read without the lock, as threads_ doesn't change once the constructor is done.
  if (threads_.empty()) {
    finish(job);
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void BlockingPool::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so other threads can take jobs meanwhile.
    finish(job);
  }
}

void BlockingPool::finish(Job& job) {
  std::string text = job.body();
  // Let go of the body's inputs (the provider among them) before waiting
  // for the next job.
  job.body = nullptr;
  (void)sink_(BlockingReplies{job.connection_id, {std::move(text)}});
}

bool start_waiting_bodies(PhoneConnection& connection, BlockingSpawner& spawner) {
  bool started = false;
  // Replies still being made aren't counted: with 7 queued and none in flight, three bodies may
  // start and bring the queue to 10.
  while (!connection.blocking_waiting.empty() && connection.blocking_in_flight < kBlockingPerConnection &&
         connection.replies.size() < kReplyBacklog) {
    BlockingBody body = std::move(connection.blocking_waiting.front());
    connection.blocking_waiting.pop_front();
    // Counted before the spawn, because a pool without threads runs the body inside that call.
    ++connection.blocking_in_flight;
    spawner.spawn(connection.id, std::move(body));
    started = true;
  }
  return started;
}

void spawn_blocking_reply(PhoneConnection& connection, BlockingSpawner& spawner, BlockingBody body) {
  connection.blocking_waiting.push_back(std::move(body));
  start_waiting_bodies(connection, spawner);
}

void take_blocking_replies(PhoneConnection& connection, BlockingSpawner& spawner, std::vector<std::string> texts) {
  // One call frees one slot, however many texts it brings.
  if (connection.blocking_in_flight > 0) --connection.blocking_in_flight;
  for (auto& text : texts) connection.replies.push_back(std::move(text));
  start_waiting_bodies(connection, spawner);
}

}  // namespace peer
