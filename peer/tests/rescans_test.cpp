/*
 * Runs the rescan state machine on made-up instants, with no threads and no sleeping. Each call
 * returns the step its caller must carry out next: the first ask yields Before, started takes the
 * keys from before and begins the wait, look ends the wait with After, and finished takes the keys
 * from afterwards. That last call gives one answer per waiter and says whether another rescan
 * follows at once. The tests cover when the wait ends, what is counted, who is answered by which
 * rescan, failures in either step, and calls made out of turn.
 */
#include "serve/rescans.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace peer {
namespace {

using namespace std::chrono_literals;
using vantry_core::Phase;
using Waiter = Rescans::Waiter;
using Step = Rescans::Step;

// Lies 1000 s past the zero instant, so an instant left at its default differs from the times
// these tests pass in.
const Instant kStart = Instant{} + 1000s;

// One rescan on made-up time: started at kStart with the phase then, an
// event's phase at its instant (before the start: while the first step
// runs), a look whenever one is due. Returns the time from the start at
// which the wait ended (the second step was asked for).
std::chrono::milliseconds wait_ends(Rescans& rescans, const std::function<Phase(std::chrono::milliseconds)>& phase_at,
                                   const std::map<std::chrono::milliseconds, Phase>& events = {}) {
  // These events arrive after ask but before started, so the rescan has to remember them until its
  // wait begins. The map is sorted by time, so they are fed in the order they happened.
  for (const auto& [when, phase] : events)
    if (when < 0ms) rescans.status_seen(phase);
  // The caller later finishes with this same set {"a"}, so each case ends with nothing added.
  EXPECT_EQ(rescans.started(kStart, std::set<std::string>{"a"}, phase_at(0ms)), Step::None);
  // Bounds the number of looks, so a wait that never ends fails the test instead of hanging it.
  for (int guard = 0; guard < 1000; ++guard) {
    const auto look = rescans.next_look();
    if (!look) break;
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(*look - kStart);
    // The window is open at the old end and closed at the new one, so with looks one interval
    // apart an event falls into one window only. An event at the very instant of a look is seen
    // before that look.
    for (const auto& [when, phase] : events)
      if (when >= 0ms && when > at - Rescans::kLookInterval && when <= at) rescans.status_seen(phase);
    // Early looks change nothing.
    EXPECT_EQ(rescans.look(*look - 1ms, phase_at(at)), Step::None);
    if (rescans.look(*look, phase_at(at)) == Step::After) return at;
  }
  ADD_FAILURE() << "the wait never ended";
  return 0ms;
}

// Three rules decide the end: 3 s if no work was ever seen, 1 s of unbroken idle once some was,
// and 30 s whatever happens.
TEST(Rescans, TheWaitEndsByTheStopRules) {
  // Half-open, so the phase is already Idle at `to` itself: with 0 ms to 2500 ms the idle second
  // runs from 2500 and ends at 3500.
  const auto busy_between = [](std::chrono::milliseconds from, std::chrono::milliseconds to) {
    return [from, to](std::chrono::milliseconds t) { return t >= from && t < to ? Phase::Processing : Phase::Idle; };
  };
  const auto idle = [](std::chrono::milliseconds) { return Phase::Idle; };
  // The phase function is what a look finds when it asks; the events are statuses pushed in
  // between, which can reveal work that no look would see.
  struct Case {
    const char* what;
    std::function<Phase(std::chrono::milliseconds)> phase;
    std::map<std::chrono::milliseconds, Phase> events;
    std::chrono::milliseconds answered_at;
  };
  const std::vector<Case> cases = {
      {"never busy: three whole seconds", idle, {}, 3000ms},
      {"busy from the start, idle from 2.5 s: 1 s of idle", busy_between(0ms, 2500ms), {}, 3500ms},
      {"busy only in a status event", idle, {{300ms, Phase::Scanning}}, 1300ms},
      {"busy again while idle restarts the second",
       [](std::chrono::milliseconds e) {
         // Idle from 500 ms to 1200 ms is only 700 ms, so the wait goes on. The work at 1200 ms
         // discards that time and the second starts over at 1300 ms, giving 2300 ms; without the
         // restart the wait would end at 1500 ms.
         return (e < 500ms || (e >= 1200ms && e < 1300ms)) ? Phase::Scanning : Phase::Idle;
       },
       {}, 2300ms},
      {"an idle status event is no sign of work", idle, {{300ms, Phase::Idle}}, 3000ms},
      {"a short scan over before the first step came back: 1 s of idle", idle,
       {{-60ms, Phase::Scanning}, {-30ms, Phase::Idle}}, 1100ms},
      {"work outlasting the limit ends at the limit", [](std::chrono::milliseconds) { return Phase::Processing; }, {},
       30000ms},
  };
  for (const auto& c : cases) {
    Rescans rescans;
    ASSERT_EQ(rescans.ask(1, 7), Step::Before);
    EXPECT_EQ(wait_ends(rescans, c.phase, c.events), c.answered_at) << c.what;
    // After the wait no look is due: the rescan now waits for finished alone, and a leftover
    // deadline would wake the loop for nothing.
    EXPECT_EQ(rescans.next_look(), std::nullopt) << c.what;
    const auto answers = rescans.finished(std::set<std::string>{"a"}).answers;
    ASSERT_EQ(answers.size(), 1u) << c.what;
    ASSERT_TRUE(answers[0].added) << c.what;
    // Zero is a real answer, distinct from the error that `added` can hold instead.
    EXPECT_EQ(*answers[0].added, 0u) << c.what;
  }
}

// The count is a set difference and not a change in size: {a, b, c} becoming {a, c, d, e} grows by
// one, yet two keys are new.
TEST(Rescans, CountsOnlyKeysThatWereNotThereBefore) {
  Rescans rescans;
  ASSERT_EQ(rescans.ask(1, 7), Step::Before);
  // "c" moved to another song, "b" vanished, "d" and "e" are new.
  ASSERT_EQ(rescans.started(kStart, std::set<std::string>{"a", "b", "c"}, Phase::Idle), Step::None);
  // One look at 3 s is enough although none came before it: the wait goes by the instants passed
  // in, not by the number of looks.
  ASSERT_EQ(rescans.look(kStart + 3s, Phase::Idle), Step::After);
  const auto answers = rescans.finished(std::set<std::string>{"a", "c", "d", "e"}).answers;
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].added);
  EXPECT_EQ(*answers[0].added, 2u);
}

// Many phones, one rescan: those asking before its wait is over wait for
// it, and each gets the answer, in the order they asked; those asking after
// get the next rescan.
TEST(Rescans, OneRescanAnswersEveryPhoneThatAskedBeforeItsWaitEnded) {
  Rescans rescans;
  EXPECT_EQ(rescans.ask(1, 7), Step::Before);
  // Only the ask that finds nothing running gets Before. The others get None, so their callers
  // don't start the first step a second time.
  EXPECT_EQ(rescans.ask(2, 1), Step::None);
  EXPECT_TRUE(rescans.running());
  ASSERT_EQ(rescans.started(kStart, std::set<std::string>{"a"}, Phase::Idle), Step::None);
  // Spread over four first numbers, 3 to 6, with a different second number each, so that no two
  // waiters are equal.
  for (uint32_t i = 0; i < 10'000; ++i) EXPECT_EQ(rescans.ask(3 + i % 4, i), Step::None);
  EXPECT_EQ(rescans.ask(1, 8), Step::None);
  ASSERT_EQ(rescans.look(kStart + 3s, Phase::Idle), Step::After);
  EXPECT_EQ(rescans.ask(9, 9), Step::None) << "asked during the second step: the next rescan answers it";
  EXPECT_EQ(rescans.ask(9, 10), Step::None);
  // The two asks made during the second step are left out of these answers: the keys may have been
  // read before they asked. They are carried over, and Before tells the caller to start again
  // without a new ask.
  const auto finished = rescans.finished(std::set<std::string>{"a", "b"});
  EXPECT_EQ(finished.next, Step::Before) << "the next rescan starts at once";
  const auto& answers = finished.answers;
  // Two asked in the first step, 10,000 during the wait and one more after those: 10,003, the last
  // at index 10,002.
  ASSERT_EQ(answers.size(), 10'003u);
  EXPECT_EQ(answers[0].waiter, (Waiter{1, 7}));
  EXPECT_EQ(answers[1].waiter, (Waiter{2, 1}));
  EXPECT_EQ(answers[2].waiter, (Waiter{3, 0}));
  EXPECT_EQ(answers[10'002].waiter, (Waiter{1, 8}));
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.added);
    EXPECT_EQ(*answer.added, 1u);
  }

  // The next rescan: its own keys before, its own wait.
  EXPECT_TRUE(rescans.running());
  EXPECT_EQ(rescans.ask(2, 2), Step::None) << "joins the next rescan's first step";
  // This wait is measured from its own start at 4 s, so 6.9 s is only 2.9 s in and 7 s is the
  // first instant that ends it. "b" is now among the keys before, so only "c" will count.
  ASSERT_EQ(rescans.started(kStart + 4s, std::set<std::string>{"a", "b"}, Phase::Idle), Step::None);
  EXPECT_EQ(rescans.look(kStart + 6900ms, Phase::Idle), Step::None);
  ASSERT_EQ(rescans.look(kStart + 7s, Phase::Idle), Step::After);
  const auto next = rescans.finished(std::set<std::string>{"a", "b", "c"});
  EXPECT_EQ(next.next, Step::None);
  ASSERT_EQ(next.answers.size(), 3u);
  // The waiters carried over come first, then the one that joined during this rescan's first step.
  EXPECT_EQ(next.answers[0].waiter, (Waiter{9, 9}));
  EXPECT_EQ(next.answers[1].waiter, (Waiter{9, 10}));
  EXPECT_EQ(next.answers[2].waiter, (Waiter{2, 2}));
  for (const auto& answer : next.answers) {
    ASSERT_TRUE(answer.added);
    EXPECT_EQ(*answer.added, 1u);
  }
  EXPECT_FALSE(rescans.running());
  EXPECT_EQ(rescans.ask(1, 10), Step::Before) << "the next ask starts a new rescan";
}

TEST(Rescans, FailuresAnswerEveryWaiterWithTheirError) {
  {
    Rescans rescans;
    ASSERT_EQ(rescans.ask(1, 7), Step::Before);
    ASSERT_EQ(rescans.ask(2, 8), Step::None);
    // An error takes the place of the keys. The step is still After, because the waiters get their
    // answers from finished.
    EXPECT_EQ(rescans.started(kStart, base::fail(base::Error("sending on a closed channel").context("the worker has stopped")),
                              Phase::Idle),
              Step::After)
        << "no wait: the rescan ends at once";
    EXPECT_EQ(rescans.next_look(), std::nullopt);
    // The second step succeeds here, but the first step's error is kept and wins over the keys it
    // brings.
    const auto answers = rescans.finished(std::set<std::string>{}).answers;
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
      ASSERT_FALSE(answer.added);
      EXPECT_EQ(answer.added.error().display(), "the worker has stopped: sending on a closed channel");
    }
  }
  {
    Rescans rescans;  // the library fails after the wait
    ASSERT_EQ(rescans.ask(1, 7), Step::Before);
    ASSERT_EQ(rescans.started(kStart, std::set<std::string>{}, Phase::Idle), Step::None);
    ASSERT_EQ(rescans.look(kStart + 3s, Phase::Idle), Step::After);
    const auto answers =
        rescans.finished(base::fail(base::Error("database is locked").context("building the library"))).answers;
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].added);
    EXPECT_EQ(answers[0].added.error().display(), "building the library: database is locked");
  }
}

// Out-of-turn outcomes change nothing.
TEST(Rescans, StepsOutOfTurnAreIgnored) {
  Rescans rescans;
  EXPECT_EQ(rescans.started(kStart, std::set<std::string>{}, Phase::Idle), Step::None);
  EXPECT_EQ(rescans.look(kStart + 60s, Phase::Idle), Step::None);
  EXPECT_TRUE(rescans.finished(std::set<std::string>{}).answers.empty());
  // The stray calls above left nothing running, so this ask still starts a rescan.
  ASSERT_EQ(rescans.ask(1, 7), Step::Before);
  EXPECT_TRUE(rescans.finished(std::set<std::string>{}).answers.empty()) << "still in the first step";
  // A minute has passed, but no wait has begun until started is called, so a look can't end it.
  EXPECT_EQ(rescans.look(kStart + 60s, Phase::Idle), Step::None);
  EXPECT_TRUE(rescans.running());
}

}  // namespace
}  // namespace peer
