/*
 * Drives the worker's timers with hand-made times, so nothing here sleeps or reads a clock. Each
 * test starts from the same state and passes later instants to the calls that batch changed ids,
 * compute the next wait and detect a due regroup or a wake from sleep. Taking a due batch and
 * checking for sleep both change stored state, so the order of calls matters.
 */
#include "worker_timers.h"

#include <gtest/gtest.h>

namespace vantry_core {
namespace {

using namespace std::chrono_literals;
using Mono = WorkerTimers::Mono;
using Wall = WorkerTimers::Wall;

const Mono kT0 = Mono(1000s);
const Wall kW0 = Wall(std::chrono::seconds(1'800'000'000));

WorkerTimers fresh() {
  WorkerTimers t(WorkerTimings{}, kT0, kW0);
  // Pins the farthest deadline, so a wait of 900 s below means nothing nearer was found.
  t.next_full_rescan = kT0 + 900s;
  return t;
}

TEST(WorkerTimers, DebounceCountsFromFirstEventAndLaterEventsJoin) {
  WorkerTimers t = fresh();
  t.add_to_batch(kT0, {"a"});
  // The last event lands at 480 ms; if each event restarted the 700 ms delay, the batch would not
  // be due until 1180 ms.
  for (int i = 1; i <= 30; ++i) t.add_to_batch(kT0 + i * 16ms, {i % 2 ? "a" : "b"});
  EXPECT_EQ(t.take_due_batch(kT0 + 699ms), std::nullopt);
  auto ids = t.take_due_batch(kT0 + 700ms);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(t.take_due_batch(kT0 + 800ms), std::nullopt);
  t.add_to_batch(kT0 + 800ms, {"a"});  // a new batch after the first was scanned
  EXPECT_EQ(*t.batch_deadline, kT0 + 1500ms);
  t.add_to_batch(kT0 + 900ms, {});  // paths outside every folder open nothing
  EXPECT_EQ(*t.batch_deadline, kT0 + 1500ms);
}

TEST(WorkerTimers, EmptyIdsOpenNoBatch) {
  WorkerTimers t = fresh();
  t.add_to_batch(kT0, {});
  EXPECT_FALSE(t.batch_deadline);
}

TEST(WorkerTimers, WaitIsEarliestDeadlineAndAtLeastFiveMilliseconds) {
  WorkerTimers t = fresh();
  std::map<std::string, Mono> rechecks;
  EXPECT_EQ(t.wait_timeout(kT0, rechecks, false, true), 900s);
  rechecks["f"] = kT0 + 3s;
  EXPECT_EQ(t.wait_timeout(kT0, rechecks, false, true), 3s);
  t.add_to_batch(kT0, {"a"});
  EXPECT_EQ(t.wait_timeout(kT0, rechecks, false, true), 700ms);
  EXPECT_EQ(t.wait_timeout(kT0 + 697ms, rechecks, false, true), 5ms);  // 3 ms computed
  EXPECT_EQ(t.wait_timeout(kT0 + 10s, rechecks, false, true), 5ms);    // deadline passed
}

TEST(WorkerTimers, RegroupWaitsTenSecondsOnlyWhileBusy) {
  WorkerTimers t = fresh();
  std::map<std::string, Mono> none;
  // While busy, the regroup is due 10 s after kT0, leaving 9 s. When idle it adds no deadline, so
  // the rescan's 900 - 1 = 899 s remains.
  EXPECT_EQ(t.wait_timeout(kT0 + 1s, none, true, false), 9s);
  EXPECT_EQ(t.wait_timeout(kT0 + 1s, none, true, true), 899s);
  EXPECT_TRUE(t.regroup_due(kT0 + 1s, true, true));
  EXPECT_FALSE(t.regroup_due(kT0 + 9999ms, true, false));
  EXPECT_TRUE(t.regroup_due(kT0 + 10s, true, false));
  EXPECT_FALSE(t.regroup_due(kT0 + 20s, false, true));
}

TEST(WorkerTimers, SleepIsWallClockRunningAheadByMoreThanThirtySeconds) {
  struct Case {
    std::chrono::milliseconds mono_advance, wall_advance;
    bool woke;
  } cases[] = {
      {1s, 31001ms, true},   // slept
      {1s, 31s, false},      // exactly 30 s more
      {1s, -1h, false},      // clock set back an hour
      {60s, 60s, false},     // ordinary pass
      {0s, 30001ms, true},
  };
  for (const auto& c : cases) {
    WorkerTimers t = fresh();
    // The first case gives 31001 - 1000 = 30001 ms of extra wall time, just over the limit.
    EXPECT_EQ(t.woke_from_sleep(kW0 + c.wall_advance, kT0 + c.mono_advance), c.woke)
        << c.mono_advance.count() << " " << c.wall_advance.count();
    EXPECT_FALSE(t.woke_from_sleep(kW0 + c.wall_advance, kT0 + c.mono_advance));  // samples taken
  }
}

}  // namespace
}  // namespace vantry_core
