#pragma once
// The blocking pool of the phone link, and the gate in front of it that
// bounds what one connection can start.
//
// The pool runs the work that may block (the library, comparisons, fragment
// indexes, corrections, the rescan's two library reads, name lookups, the
// paired-phones store's writes) on a few threads "peer-blocking". A job
// owns copies of its inputs, never touches the loop's state, and returns
// what the loop does with its outcome (a LoopTask), which the pool hands to
// the loop. The threads are shared fairly among the jobs' owners (a
// connection, or the desktop): a free thread takes the oldest job of the
// owner with the fewest jobs running, the owner that started one longest
// ago first among equals, so one phone's jobs hold up another's by at most
// one job. Stopping drops the jobs not started, asks the running ones to
// stop (a job looks between its steps) and joins every thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "clock.h"
#include "rtc/phone_connection.h"

namespace peer {

class Link;
// What the loop does with a job's outcome, given the time it runs at.
using LoopTask = std::function<void(Link&, Instant)>;
// A job for the pool; its task is dropped once the pool stops.
using PoolJob = std::function<LoopTask(const std::stop_token& stop)>;

// Jobs owned by no connection.
inline constexpr uint64_t kDesktopOwner = 0;

class WorkPool {
 public:
  virtual ~WorkPool() = default;
  // Starts `job` without waiting for it. Thread-safe.
  virtual void run(uint64_t owner, PoolJob job) = 0;
};

// Where the pool's tasks go: the loop's queue.
using TaskSink = std::function<void(LoopTask)>;

class BlockingPool final : public WorkPool {
 public:
  // One owner has at most `threads - 1` jobs running (at least one), so a
  // thread is left for the others. With no thread started, jobs are
  // dropped (never run on the caller's thread, the loop): see started().
  BlockingPool(size_t threads, TaskSink sink);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops.
  ~BlockingPool() override;

  void run(uint64_t owner, PoolJob job) override;
  // A failure when no thread started: why the first one didn't.
  const base::Status& started() const { return started_; }
  // Drops the jobs not started, asks the running ones to stop and joins
  // every thread; later jobs are dropped. Their tasks still go to the sink
  // until it returns. Not from a pool thread.
  void stop();

 private:
  struct Owner {
    std::deque<PoolJob> queued;
    uint32_t running = 0;
    uint64_t last_start = 0;
  };
  void work();
  // The owner whose job starts next; end() when none may.
  std::map<uint64_t, Owner>::iterator next_owner();

  const TaskSink sink_;
  size_t per_owner_ = 1;
  std::mutex lock_;  // guards owners_, starts_ and stopping_
  std::condition_variable ready_;
  std::map<uint64_t, Owner> owners_;
  uint64_t starts_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
  base::Status started_;
};

// Pool threads of the phone link.
inline constexpr size_t kBlockingThreads = 4;
// Expensive requests of one connection started at once; more wait their turn.
inline constexpr uint32_t kBlockingPerConnection = 3;
// A waiting request starts only while fewer replies than this wait for
// "ctl", so a phone that asks faster than it reads cannot pile up large
// replies.
inline constexpr size_t kReplyBacklog = 8;

// Where the serving layer starts a connection's expensive requests: a
// body on the pool, or the rescan phones share; a hand-run queue in tests.
// Every start is answered with the connection's replies (one text each).
class BlockingSpawner {
 public:
  virtual ~BlockingSpawner() = default;
  virtual void spawn(uint64_t connection_id, BlockingBody body) = 0;
  virtual void rescan(uint64_t connection_id, uint32_t request_id) = 0;
};

// Starts the work for this connection, or queues it behind the
// connection's started ones. Nothing is dropped.
void spawn_blocking_reply(PhoneConnection& connection, BlockingSpawner& spawner, BlockingWork work);

// An expensive request of this connection was answered: its texts join the
// reply queue and the next waiting request may start.
void take_blocking_replies(PhoneConnection& connection, BlockingSpawner& spawner, std::vector<std::string> texts);

// Starts waiting requests while the gate allows; true when one started.
bool start_waiting_bodies(PhoneConnection& connection, BlockingSpawner& spawner);

}  // namespace peer
