#pragma once
// The one rescan that phones wait for. A phone's "rescan" asks the core to
// rescan every folder and waits until the work it caused settles; at most
// one such rescan runs for the whole desktop, and every phone that asks
// while it runs gets its answer. Plain state on the phone link's loop: the
// two steps that read the library (before and after, with the request to
// the core in the first) run on the blocking pool, and the wait between
// them is kept here with the time it is given, so it holds no thread.
//
// The wait ends at kPhoneRescanLimit after the start; 1 s after the core
// went idle once it was seen busy; or, when it never was, once more than
// 2 whole seconds have passed. Seen busy: a status event from the first
// step on (the loop hears the core's events before it asks for the rescan,
// so a scan that ends before the first step comes back still counts), or
// a look at the phase (every kLookInterval) that is not idle.
//
// A phone that asks once the wait is over (during the second step) is not
// answered by that rescan, which its request did not start: it waits for
// the next one, which starts as soon as this one has answered.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock.h"
#include "vantry_core/status.h"

namespace peer {

// How long a phone's rescan waits for the work it caused.
inline constexpr std::chrono::seconds kPhoneRescanLimit{30};

class Rescans {
 public:
  static constexpr std::chrono::milliseconds kLookInterval{100};

  struct Waiter {
    uint64_t connection = 0;
    uint32_t id = 0;
    bool operator==(const Waiter&) const = default;
  };
  enum class Step { None, Before, After };

  // A phone's request: Before when a new rescan starts (the caller runs the
  // first step), else None (it waits for the running one, or for the next
  // when the running one's wait is over).
  Step ask(uint64_t connection, uint32_t id);
  // The first step's outcome: the version keys before, or why it failed
  // (the rescan then ends at once: After is returned with no keys needed,
  // and finished() gives every waiter the failure); `phase` as it is now.
  Step started(Instant now, base::Result<std::set<std::string>> before, vantry_core::Phase phase);
  // A core status event: counts from the first step until the wait ends.
  void status_seen(vantry_core::Phase phase);
  // A look at the core's status, due at next_look(): After when the wait is
  // over (the caller runs the second step).
  Step look(Instant now, vantry_core::Phase phase);
  std::optional<Instant> next_look() const;

  struct Answer {
    Waiter waiter;
    // The number of new versions, or the failure.
    base::Result<uint32_t> added;
  };
  struct Finished {
    // One per waiter of this rescan, in the order they asked.
    std::vector<Answer> answers;
    // Before when phones asked during the second step: their rescan starts
    // now (the caller runs its first step). Otherwise None, and the next
    // ask starts a new rescan.
    Step next = Step::None;
  };
  // The second step's outcome.
  Finished finished(base::Result<std::set<std::string>> after);

  bool running() const { return stage_ != Stage::Idle; }

 private:
  enum class Stage { Idle, Before, Waiting, After };
  Stage stage_ = Stage::Idle;
  std::vector<Waiter> waiters_;
  // Those who asked during the second step, for the next rescan.
  std::vector<Waiter> next_waiters_;
  std::optional<base::Error> failure_;
  std::set<std::string> before_;
  Instant start_{};
  Instant next_look_{};
  bool busy_seen_ = false;
  std::optional<Instant> idle_since_;
};

}  // namespace peer
