// The blocking pool, and the per-connection gate in front of it.

#include "serve/serve_blocking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <map>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "rtc/rtc_task.h"
#include "support/rtc_fixture.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;

// Keeps the work it is given; the test runs it.
struct HeldBodies final : BlockingSpawner {
  void spawn(const PhoneConnection& connection, BlockingBody body) override {
    held.push_back({connection.id, std::move(body)});
  }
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

JobOwner owner(const std::string& key) { return JobOwner{key, std::nullopt}; }

// The pool's choice on made-up time: `threads` threads, each job taking
// its own time. Steps happen at their times in order; a job starts as soon
// as the queue lets it.
struct SimulatedPool {
  struct Step {
    int at_ms;
    // A job asked for (a phone's connection's, or the desktop's lane
    // `owner` when `connection` is -1), or the end of the connection `ends`
    // (its record gone).
    std::string owner;
    std::string name;
    int length_ms = 0;
    int connection = -1;
    int ends = -1;
  };

  explicit SimulatedPool(size_t threads) : threads(threads), queue(threads > 1 ? static_cast<uint32_t>(threads - 1) : 1) {}

  // When each job started, in milliseconds of made-up time.
  std::map<std::string, int> run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      finish_until(step.at_ms);
      if (step.ends >= 0) {
        connections.erase(step.ends);
      } else {
        JobOwner job_owner = owner(step.owner);
        if (step.connection >= 0) {
          auto [it, added] = connections.try_emplace(step.connection);
          it->second.id = static_cast<uint64_t>(step.connection);
          it->second.phone = step.owner;
          job_owner = phone_owner(it->second);
        }
        lengths[step.name] = step.length_ms;
        queue.push(std::move(job_owner), [this, name = step.name](const std::stop_token&) -> LoopTask {
          last = name;
          return {};
        });
      }
      fill();
    }
    finish_until(INT32_MAX);
    return started;
  }

 private:
  void fill() {
    while (running.size() < threads) {
      auto start = queue.take();
      if (!start) return;
      std::stop_source stop;
      (void)start->job(stop.get_token());
      started[last] = now;
      running.push_back({now + lengths[last], start->owner});
    }
  }
  void finish_until(int t) {
    for (;;) {
      auto first = std::min_element(running.begin(), running.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      if (first == running.end() || first->first > t) break;
      now = first->first;
      const std::string owner = first->second;
      running.erase(first);
      queue.finished(owner);
      fill();
    }
    if (t != INT32_MAX) now = t;
  }

  const size_t threads;
  PoolQueue queue;
  int now = 0;
  std::string last;
  std::map<std::string, int> lengths;
  std::map<std::string, int> started;
  std::vector<std::pair<int, std::string>> running;  // (ends at, owner)
  std::map<int, PhoneConnection> connections;
};

// Who starts when: phones share the threads as one owner each over all
// their connections, an ended connection's jobs that have not started are
// dropped, and an owner keeps its last start while idle and across its
// phone's connections.
TEST(PoolQueue, WhoStartsWhenOnMadeUpTime) {
  using Step = SimulatedPool::Step;
  struct Case {
    const char* what;
    size_t threads;
    std::vector<Step> steps;
    std::map<std::string, int> expected;  // the starts that matter
    std::vector<std::string> never;       // jobs that never start
  };
  std::vector<Case> cases;
  {
    // 12 connections of one phone each look up a ".local" name that takes
    // 3 s and end; another phone's library read waits for no lookup.
    Case c{"ended connections with slow lookups", 4, {}, {{"b-library", 200}}, {}};
    for (int i = 0; i < 12; ++i) c.steps.push_back({0, "a", fmt::format("lookup{}", i), 3000, i});
    for (int i = 0; i < 12; ++i) c.steps.push_back({100, "", "", 0, -1, i});
    c.steps.push_back({200, "b", "b-library", 50, 12});
    // The phone's fourth and later lookups had not started: dropped.
    for (int i = 3; i < 12; ++i) c.never.push_back(fmt::format("lookup{}", i));
    cases.push_back(std::move(c));
  }
  {
    // 40 connections' reads queued before a newer phone's: it starts at once.
    Case c{"a newer phone behind 40 connections", 4, {}, {{"b-library", 10}}, {}};
    for (int i = 0; i < 40; ++i) c.steps.push_back({0, "a", fmt::format("a{}", i), 1000, i});
    c.steps.push_back({10, "b", "b-library", 50, 40});
    cases.push_back(std::move(c));
  }
  // Two threads, one job per owner at a time. A's second connection asks
  // while its first still runs a job: C, who never started, goes first.
  cases.push_back({"a phone that connects again keeps its place", 2,
                   {{0, "a", "a1", 100, 1},
                    {0, "b", "b1", 200, 2},
                    {10, "a", "a2", 100, 3},
                    {20, "c", "c1", 100, 4}},
                   {{"c1", 100}, {"a2", 200}},
                   {}});
  // A started after B and went idle; when both ask again, B goes first.
  cases.push_back({"an idle owner keeps its last start", 2,
                   {{0, "b", "b1", 100, 1},
                    {0, "a", "a1", 50, 2},
                    {60, "c", "c1", 500, 3},
                    {70, "b", "b2", 100, 4},
                    {80, "a", "a2", 100, 5}},
                   {{"b2", 100}, {"a2", 200}},
                   {}});
  // Among owners that never started, the first to ask goes first.
  cases.push_back({"new owners in the order they asked", 2,
                   {{0, "z", "z1", 100, 1},
                    {0, "y", "y1", 100, 2},
                    {10, "q", "q1", 100, 3},
                    {20, "c", "c1", 100, 4},
                    {30, "a", "a1", 100, 5}},
                   {{"q1", 100}, {"c1", 100}, {"a1", 200}},
                   {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPool pool(c.threads);
    const auto started = pool.run(c.steps);
    for (const auto& [name, at] : c.expected) {
      ASSERT_TRUE(started.contains(name)) << name;
      EXPECT_EQ(started.at(name), at) << name;
    }
    for (const auto& name : c.never) EXPECT_FALSE(started.contains(name)) << name;
  }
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
  pool.run(owner("a"), tasks.held("a"));
  pool.run(owner("b"), tasks.held("b"));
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
  none.run(owner("a"), [&](const std::stop_token&) -> LoopTask {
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
  for (int i = 0; i < 6; ++i) pool.run(owner("a"), tasks.held("a" + std::to_string(i)));
  ASSERT_TRUE(tasks.wait_started(3));
  // Taken in order, on three threads at once; the fourth thread stays free.
  auto first = tasks.starts();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a0", "a1", "a2"}));
  pool.run(owner("b"), tasks.held("b0"));
  ASSERT_TRUE(tasks.wait_started(4));
  pool.run(owner("b"), tasks.held("b1"));
  pool.run(owner("c"), tasks.held("c0"));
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
  pool.run(owner("a"), tasks.held("running"));
  ASSERT_TRUE(tasks.wait_started(1));
  pool.run(owner("a"), tasks.held("queued"));
  const auto start = std::chrono::steady_clock::now();
  pool.stop();  // the running job sees the stop; every thread is joined
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(tasks.starts(), std::vector<std::string>{"running"});
  pool.run(owner("a"), tasks.held("later"));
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
