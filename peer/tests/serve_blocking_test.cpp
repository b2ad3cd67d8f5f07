// The blocking pool, and the per-connection gate in front of it.

#include "serve/serve_blocking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <future>
#include <mutex>

#include "rtc/rtc_task.h"
#include "support/rtc_fixture.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;

// Keeps the work it is given; the test runs it.
struct HeldBodies final : BlockingSpawner {
  void spawn(uint64_t connection_id, BlockingBody body) override { held.push_back({connection_id, std::move(body)}); }
  void rescan(uint64_t connection_id, uint32_t request_id) override { rescans.push_back({connection_id, request_id}); }
  std::string run_first() {
    auto job = std::move(held.front());
    held.erase(held.begin());
    std::stop_source stop;
    return job.second(stop.get_token());
  }
  std::vector<std::pair<uint64_t, BlockingBody>> held;
  std::vector<std::pair<uint64_t, uint32_t>> rescans;
};

BlockingBody answer(std::string text) {
  return [text](const std::stop_token&) { return text; };
}

TEST(BlockingGate, AConnectionRunsAFewBodiesAtOnceAndTheRestWaitTheirTurn) {
  HeldBodies pool;
  PhoneConnection c;
  c.id = 7;
  for (int i = 0; i < 5; ++i) spawn_blocking_reply(c, pool, answer("r" + std::to_string(i)));
  ASSERT_EQ(pool.held.size(), kBlockingPerConnection);
  EXPECT_EQ(pool.held[0].first, 7u);
  EXPECT_EQ(c.blocking_waiting.size(), 5 - kBlockingPerConnection);

  // Each answer lets the next one start, in the order asked; none is lost.
  std::vector<std::string> answered;
  while (!pool.held.empty()) {
    answered.push_back(pool.run_first());
    take_blocking_replies(c, pool, {answered.back()});
  }
  EXPECT_THAT(answered, ElementsAre("r0", "r1", "r2", "r3", "r4"));
  EXPECT_THAT(c.replies, ElementsAre("r0", "r1", "r2", "r3", "r4"));
  EXPECT_EQ(c.blocking_in_flight, 0u);
}

TEST(BlockingGate, RescansPassTheSameGate) {
  HeldBodies pool;
  PhoneConnection c;
  c.id = 3;
  spawn_blocking_reply(c, pool, answer("library"));
  for (uint32_t id = 1; id <= 3; ++id) spawn_blocking_reply(c, pool, RescanAsk{id});
  EXPECT_EQ(pool.held.size(), 1u);
  EXPECT_EQ(pool.rescans, (std::vector<std::pair<uint64_t, uint32_t>>{{3, 1}, {3, 2}}));
  take_blocking_replies(c, pool, {pool.run_first()});
  EXPECT_EQ(pool.rescans.size(), 3u);
}

TEST(BlockingGate, NothingStartsWhileTheReplyQueueIsBackedUp) {
  HeldBodies pool;
  PhoneConnection c;
  for (size_t i = 0; i < kReplyBacklog; ++i) c.replies.push_back("unread");
  spawn_blocking_reply(c, pool, answer("library"));
  EXPECT_TRUE(pool.held.empty());
  EXPECT_FALSE(start_waiting_bodies(c, pool));
  c.replies.pop_front();  // the sender wrote one
  EXPECT_TRUE(start_waiting_bodies(c, pool));
  EXPECT_EQ(pool.held.size(), 1u);
}

// The tasks the pool hands back, and the jobs that started, in order.
struct Tasks {
  std::mutex lock;  // guards all
  std::condition_variable_any changed;
  std::vector<int> done;
  std::vector<std::string> started;
  std::map<std::string, bool> released;

  TaskSink sink() {
    return [this](LoopTask task) {
      std::lock_guard guard(lock);
      // A task here only names its job; the Link is never reached.
      done.push_back(static_cast<int>(done.size()));
      (void)task;
      changed.notify_all();
    };
  }
  // A job that records its start and waits until released (or stopped).
  PoolJob held(std::string name) {
    return [this, name](const std::stop_token& stop) -> LoopTask {
      std::unique_lock guard(lock);
      started.push_back(name);
      changed.notify_all();
      changed.wait_for(guard, stop, std::chrono::seconds(10), [&] { return released[name]; });
      return [](Link&, Instant) {};
    };
  }
  void release(const std::string& name) {
    std::lock_guard guard(lock);
    released[name] = true;
    changed.notify_all();
  }
  bool wait_started(size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return started.size() >= count; });
  }
  bool wait_done(size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return done.size() >= count; });
  }
  std::vector<std::string> starts() {
    std::lock_guard guard(lock);
    return started;
  }
};

TEST(BlockingPool, RunsJobsOnItsThreadsAndHandsEachTaskOn) {
  Tasks tasks;
  BlockingPool pool(2, tasks.sink());
  pool.run(1, tasks.held("a"));
  pool.run(2, tasks.held("b"));
  // Both run at once.
  ASSERT_TRUE(tasks.wait_started(2));
  tasks.release("a");
  tasks.release("b");
  EXPECT_TRUE(tasks.wait_done(2));
}

// No thread started: nothing runs on the caller's thread (the loop's), and
// the pool says so, so that the phone link does not start.
TEST(BlockingPool, WithoutAThreadRunsNothingAndSaysSo) {
  Tasks tasks;
  BlockingPool none(0, tasks.sink());
  EXPECT_FALSE(none.started());
  bool ran = false;
  none.run(1, [&](const std::stop_token&) -> LoopTask {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  BlockingPool one(1, tasks.sink());
  EXPECT_TRUE(one.started());
}

// One owner that floods the pool holds up another by at most one job: a
// thread stays free for the others, and a freed thread takes the owner with
// the fewest jobs running.
TEST(BlockingPool, OwnersShareTheThreadsFairly) {
  Tasks tasks;
  BlockingPool pool(4, tasks.sink());
  for (int i = 0; i < 6; ++i) pool.run(1, tasks.held("a" + std::to_string(i)));
  ASSERT_TRUE(tasks.wait_started(3));
  // Taken in order, on three threads at once; the fourth thread stays free.
  auto first = tasks.starts();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a0", "a1", "a2"}));
  pool.run(2, tasks.held("b0"));
  ASSERT_TRUE(tasks.wait_started(4));
  pool.run(2, tasks.held("b1"));
  pool.run(3, tasks.held("c0"));
  // A's job ends: C (nothing running) goes before B (one) and A (two).
  tasks.release("a0");
  ASSERT_TRUE(tasks.wait_started(5));
  EXPECT_EQ(tasks.starts().back(), "c0");
  // A and B have one running each: A started its last one first.
  tasks.release("a1");
  ASSERT_TRUE(tasks.wait_started(6));
  EXPECT_EQ(tasks.starts().back(), "a3");
  // B has none running now.
  tasks.release("b0");
  ASSERT_TRUE(tasks.wait_started(7));
  EXPECT_EQ(tasks.starts().back(), "b1");
  for (const std::string name : {"a2", "a3", "a4", "a5", "b1", "c0"}) tasks.release(name);
  EXPECT_TRUE(tasks.wait_done(9));
  EXPECT_EQ(tasks.starts().size(), 9u);
}

TEST(BlockingPool, StoppingDropsWhatHasNotStartedAndAsksTheRunningToStop) {
  Tasks tasks;
  BlockingPool pool(1, tasks.sink());
  pool.run(1, tasks.held("running"));
  ASSERT_TRUE(tasks.wait_started(1));
  pool.run(1, tasks.held("queued"));
  const auto start = std::chrono::steady_clock::now();
  pool.stop();  // the running job sees the stop; every thread is joined
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(tasks.starts(), std::vector<std::string>{"running"});
  pool.run(1, tasks.held("later"));
  EXPECT_EQ(tasks.starts(), std::vector<std::string>{"running"});
}

struct RepliesIntoTheTask : RtcFixture {
  size_t add(const std::string& phone) {
    state->connections.push_back(new_phone_connection(state->next_connection_id++, phone, "s",
                                                      std::make_unique<FakeStack>(std::make_shared<StackScript>()),
                                                      now));
    state->connections.back().timeout = now + 1h;
    return state->connections.size() - 1;
  }
};

TEST_F(RepliesIntoTheTask, AReplyReachesItsConnectionAndOneForAnEndedConnectionIsDropped) {
  add("phone-a");
  add("phone-b");
  handle_replies(*state, state->connections[1].id, {"{\"t\":\"library\"}"}, now);
  handle_replies(*state, 99, {"{\"t\":\"compare\"}"}, now);
  EXPECT_TRUE(state->connections[0].replies.empty());
  EXPECT_THAT(state->connections[1].replies, ElementsAre("{\"t\":\"library\"}"));
}

}  // namespace
}  // namespace peer
