#include "serve/serve_blocking.h"

#include <algorithm>

#include "base/log.h"
#include "base/thread.h"

namespace peer {

JobOwner phone_owner(const PhoneConnection& connection) {
  // Device ids are the phones' own texts: the prefix keeps them apart from
  // the desktop's keys.
  return JobOwner{"phone " + connection.phone, std::weak_ptr<const void>(connection.life)};
}

void PoolQueue::push(JobOwner owner, PoolJob job) {
  auto [it, added] = owners_.try_emplace(std::move(owner.key));
  Owner& o = it->second;
  if (o.queued.empty() && o.running == 0) o.arrived = ++ticks_;
  o.queued.push_back(Queued{std::move(owner.connection), std::move(job)});
}

std::optional<PoolQueue::Start> PoolQueue::take() {
  const auto ended = [](const Queued& q) { return q.connection && q.connection->expired(); };
  auto best = owners_.end();
  for (auto it = owners_.begin(); it != owners_.end(); ++it) {
    Owner& o = it->second;
    std::erase_if(o.queued, ended);
    if (o.queued.empty() || o.running >= per_owner_) continue;
    if (best == owners_.end()) {
      best = it;
      continue;
    }
    const Owner& b = best->second;
    if (std::tie(o.running, o.last_start, o.arrived) < std::tie(b.running, b.last_start, b.arrived)) best = it;
  }
  if (best == owners_.end()) {
    forget_idle();
    return std::nullopt;
  }
  Owner& o = best->second;
  Start start{best->first, std::move(o.queued.front().job)};
  o.queued.pop_front();
  ++o.running;
  o.last_start = ++ticks_;
  return start;
}

void PoolQueue::finished(const std::string& owner) {
  if (auto it = owners_.find(owner); it != owners_.end() && it->second.running > 0) --it->second.running;
  forget_idle();
}

void PoolQueue::forget_idle() {
  for (;;) {
    size_t idle = 0;
    auto oldest = owners_.end();
    for (auto it = owners_.begin(); it != owners_.end(); ++it) {
      if (!it->second.queued.empty() || it->second.running > 0) continue;
      ++idle;
      if (oldest == owners_.end() || it->second.last_start < oldest->second.last_start) oldest = it;
    }
    if (idle <= kIdleOwnersKept) return;
    owners_.erase(oldest);
  }
}

void PoolQueue::clear() {
  for (auto& [key, o] : owners_) o.queued.clear();
}

size_t PoolQueue::waiting() const {
  size_t n = 0;
  for (const auto& [key, o] : owners_) n += o.queued.size();
  return n;
}

namespace {

// One owner has at most this many of the pool's threads, so a thread is
// left for the others.
uint32_t per_owner(size_t threads) { return threads > 1 ? static_cast<uint32_t>(threads - 1) : 1; }

}  // namespace

BlockingPool::BlockingPool(size_t threads, TaskSink sink) : sink_(std::move(sink)), queue_(per_owner(threads)) {
  for (size_t i = 0; i < threads; ++i) {
    auto thread = base::spawn_named("peer-blocking", [this] { work(); });
    if (!thread) {
      base::log::get("peer::serve")->warn("a blocking-pool thread didn't start: {}", thread.error().display());
      if (threads_.empty()) started_ = base::fail(thread.error());
      break;
    }
    threads_.push_back(std::move(*thread));
  }
  if (threads_.empty() && started_) started_ = base::fail("no thread");
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::request_stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    queue_.clear();
  }
  stop_.request_stop();
  ready_.notify_all();
}

void BlockingPool::stop() {
  request_stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void BlockingPool::run(JobOwner owner, PoolJob job) {
  if (threads_.empty()) return;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    queue_.push(std::move(owner), std::move(job));
  }
  ready_.notify_one();
}

void BlockingPool::work() {
  const std::stop_token stop = stop_.get_token();
  std::unique_lock guard(lock_);
  for (;;) {
    std::optional<PoolQueue::Start> start;
    ready_.wait(guard, [&] { return stopping_ || (start = queue_.take()); });
    if (stopping_) return;
    guard.unlock();

    LoopTask task = start->job(stop);
    // Let go of the job's inputs (the provider among them) before the next.
    start->job = nullptr;
    if (task) sink_(std::move(task));
    task = nullptr;

    guard.lock();
    if (stopping_) return;
    queue_.finished(start->owner);
    // A job of an owner at its bound may start now.
    ready_.notify_all();
  }
}

bool start_waiting_bodies(PhoneConnection& connection, BlockingSpawner& spawner) {
  bool started = false;
  while (!connection.blocking_waiting.empty() && connection.blocking_in_flight < kBlockingPerConnection &&
         connection.replies.size() < kReplyBacklog) {
    BlockingWork work = std::move(connection.blocking_waiting.front());
    connection.blocking_waiting.pop_front();
    ++connection.blocking_in_flight;
    if (auto* body = std::get_if<BlockingBody>(&work))
      spawner.spawn(connection, std::move(*body));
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
  if (connection.blocking_in_flight > 0) --connection.blocking_in_flight;
  for (auto& text : texts) connection.replies.push_back(std::move(text));
  start_waiting_bodies(connection, spawner);
}

}  // namespace peer
