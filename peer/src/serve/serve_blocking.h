#pragma once
// The blocking pool of the phone link, and the gate in front of it that
// bounds what one connection can start.
//
// The pool runs the work that may block (the library, comparisons, fragment
// indexes, corrections, the rescan's two library reads, name lookups, the
// paired-phones store's writes) on a few threads "peer-blocking". A job
// owns copies of its inputs, never touches the loop's state, and returns
// what the loop does with its outcome (a LoopTask), which the pool hands to
// the loop. The threads are shared fairly among the jobs' owners (a phone
// over all its connections, or one of the desktop's lanes): a free thread
// takes the oldest job of the owner with the fewest jobs running, among
// equals the owner whose last start is oldest (one that never started
// first, the earliest to ask first among those), so one phone's jobs hold
// up another's by at most one job. A connection's jobs that have not
// started are dropped once it has ended. Stopping drops the jobs not
// started, asks the running ones to stop (a job looks between its steps)
// and joins every thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Whose a job is. Jobs of one key share the threads as one owner: a phone
// by its device id over all its connections, so a phone that connects
// again keeps its place; the desktop's own work and the store's writes
// each by a key of their own. A connection's job carries the connection's
// life: once that has expired, the job is dropped unstarted.
struct JobOwner {
  std::string key;
  std::optional<std::weak_ptr<const void>> connection;
  bool operator==(const JobOwner& other) const { return key == other.key; }
};

// The jobs of this connection, shared with its phone's other connections.
JobOwner phone_owner(const PhoneConnection& connection);
// The desktop's own work: the STUN server's lookup, the rescan's reads.
inline const JobOwner kDesktopOwner{"desktop", std::nullopt};

class WorkPool {
 public:
  virtual ~WorkPool() = default;
  // Starts `job` without waiting for it. Thread-safe.
  virtual void run(JobOwner owner, PoolJob job) = 0;
};

// The pool's choice of the job that starts next, apart from its threads:
// plain state, driven by hand in tests. Not thread-safe.
class PoolQueue {
 public:
  // One owner has at most `per_owner` jobs running.
  explicit PoolQueue(uint32_t per_owner) : per_owner_(per_owner) {}

  void push(JobOwner owner, PoolJob job);
  struct Start {
    std::string owner;
    PoolJob job;
  };
  // The job that starts now, counted as running until finished(); none
  // when nothing may start. Jobs of ended connections are dropped here.
  std::optional<Start> take();
  // A job of `owner` that take() started has ended.
  void finished(const std::string& owner);
  // Drops every job not started.
  void clear();
  // Jobs waiting, those of ended connections included until take() drops them.
  size_t waiting() const;

 private:
  struct Queued {
    std::optional<std::weak_ptr<const void>> connection;
    PoolJob job;
  };
  struct Owner {
    std::deque<Queued> queued;
    uint32_t running = 0;
    uint64_t last_start = 0;  // 0: never started
    uint64_t arrived = 0;
  };
  // Idle owners are remembered, so that one asking again keeps its place
  // behind those that started less recently; beyond this many the idle
  // owner that started longest ago is forgotten (it comes back as one that
  // never started, about the place it had).
  static constexpr size_t kIdleOwnersKept = 64;
  void forget_idle();

  const uint32_t per_owner_;
  std::map<std::string, Owner> owners_;
  uint64_t ticks_ = 0;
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

  void run(JobOwner owner, PoolJob job) override;
  // A failure when no thread started: why the first one didn't.
  const base::Status& started() const { return started_; }
  // Drops the jobs not started and asks the running ones to stop, without
  // waiting; later jobs are dropped. Any thread.
  void request_stop();
  // request_stop(), then joins every thread. Their tasks still go to the
  // sink until it returns. Not from a pool thread.
  void stop();

 private:
  void work();

  const TaskSink sink_;
  std::mutex lock_;  // guards queue_ and stopping_
  std::condition_variable ready_;
  PoolQueue queue_;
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
  virtual void spawn(const PhoneConnection& connection, BlockingBody body) = 0;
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
