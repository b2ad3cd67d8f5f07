#pragma once
// The blocking pool that answers a phone's expensive requests (the library,
// comparisons, fragment indexes, rescans, corrections), and the gate in
// front of it that bounds what one connection can start.
//
// A body runs on a pool thread, owns copies of its inputs, never touches the
// connection and returns exactly one reply text. The text goes back to the
// connection task through a sink (the task's inbox) as (connection id, that
// text); a closed sink drops it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_inbox.h"
#include "rtc_state.h"

namespace peer {

using BlockingBody = std::function<std::string()>;

// Where blocking bodies are started; the pool in the program, a hand-run
// queue in tests.
class BlockingSpawner {
 public:
  virtual ~BlockingSpawner() = default;
  // Starts `body` without waiting for it; its text is delivered for
  // `connection_id`.
  virtual void spawn(uint64_t connection_id, BlockingBody body) = 0;
};

// False when the receiving side is gone.
using ReplySink = std::function<bool(BlockingReplies)>;

// A fixed set of threads "peer-blocking" taking jobs in the order given.
// Its queue holds at most what the gates of the live connections let
// through. Destroying the pool drops the jobs not yet started and waits for
// the running ones.
class BlockingPool final : public BlockingSpawner {
 public:
  BlockingPool(size_t threads, ReplySink sink);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() override;

  // Thread-safe. With no thread running (none could be started) the body
  // runs on the caller's thread.
  void spawn(uint64_t connection_id, BlockingBody body) override;

 private:
  struct Job {
    uint64_t connection_id;
    BlockingBody body;
  };
  void run();
  void finish(Job& job);

  const ReplySink sink_;
  std::mutex lock_;  // guards jobs_ and stopping_
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Pool threads of the phone link.
inline constexpr size_t kBlockingThreads = 4;
// Bodies of one connection running at once; more wait their turn.
inline constexpr uint32_t kBlockingPerConnection = 3;
// A waiting body starts only while fewer replies than this wait for "ctl",
// so a phone that asks faster than it reads cannot pile up large replies.
inline constexpr size_t kReplyBacklog = 8;

// Starts the body for this connection, or queues it behind the connection's
// running ones. Nothing is dropped.
void spawn_blocking_reply(PhoneConnection& connection, BlockingSpawner& spawner, BlockingBody body);

// A body of this connection has answered: its texts join the reply queue
// and the next waiting body may start.
void take_blocking_replies(PhoneConnection& connection, BlockingSpawner& spawner, std::vector<std::string> texts);

// Starts waiting bodies while the gate allows; true when one started.
bool start_waiting_bodies(PhoneConnection& connection, BlockingSpawner& spawner);

}  // namespace peer
