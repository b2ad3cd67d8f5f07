/*
 * Keeps the state of the shared rescan: when it starts, when its wait is over and who gets the
 * answer, while the caller does the work. ask() or finished() returns Step::Before, the caller
 * hands that step's outcome to started(), look() ends the wait with Step::After, and finished()
 * answers the waiters. An outcome or a look that does not fit the current stage changes nothing.
 */
#include "serve/rescans.h"

#include <utility>

namespace peer {

using namespace std::chrono_literals;
using vantry_core::Phase;

Rescans::Step Rescans::ask(uint64_t connection, uint32_t id) {
  if (stage_ == Stage::After) {
    next_waiters_.push_back({connection, id});
    return Step::None;
  }
  waiters_.push_back({connection, id});
  if (stage_ != Stage::Idle) return Step::None;
  stage_ = Stage::Before;
  busy_seen_ = false;
  return Step::Before;
}

Rescans::Step Rescans::started(Instant now, base::Result<std::set<std::string>> before, Phase phase) {
  if (stage_ != Stage::Before) return Step::None;
  if (!before) {
    failure_ = before.error();
    stage_ = Stage::After;
    return Step::After;
  }
  before_ = std::move(*before);
  stage_ = Stage::Waiting;
  start_ = now;
  next_look_ = now + kLookInterval;
  // Keeps a busy status that status_seen() heard during the first step, even when the core is idle
  // again by now.
  busy_seen_ = busy_seen_ || phase != Phase::Idle;
  idle_since_.reset();
  return Step::None;
}

void Rescans::status_seen(Phase phase) {
  if ((stage_ == Stage::Before || stage_ == Stage::Waiting) && phase != Phase::Idle) busy_seen_ = true;
}

Rescans::Step Rescans::look(Instant now, Phase phase) {
  if (stage_ != Stage::Waiting || now < next_look_) return Step::None;
  next_look_ = now + kLookInterval;
  bool over = now - start_ >= kPhoneRescanLimit;
  if (phase != Phase::Idle) {
    busy_seen_ = true;
    idle_since_.reset();
  } else if (busy_seen_) {
    if (!idle_since_) idle_since_ = now;
    over = over || now - *idle_since_ >= 1s;
  } else {
    // The cast drops the fraction: 2.9 s counts as 2 and waits on, 3.0 s counts as 3 and ends the
    // wait.
    over = over || std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() > 2;
  }
  if (!over) return Step::None;
  stage_ = Stage::After;
  return Step::After;
}

std::optional<Instant> Rescans::next_look() const {
  if (stage_ != Stage::Waiting) return std::nullopt;
  return next_look_;
}

Rescans::Finished Rescans::finished(base::Result<std::set<std::string>> after) {
  Finished out;
  if (stage_ != Stage::After) return out;
  base::Result<uint32_t> added = 0u;
  if (failure_) {
    added = base::fail(*failure_);
  } else if (!after) {
    added = base::fail(after.error());
  } else {
    uint32_t count = 0;
    // Removed keys are not subtracted: before {a, b} and after {b, c} gives 1.
    for (const auto& key : *after) count += before_.count(key) == 0;
    added = count;
  }
  for (const Waiter& waiter : waiters_) out.answers.push_back({waiter, added});
  waiters_ = std::exchange(next_waiters_, {});
  failure_.reset();
  before_.clear();
  stage_ = Stage::Idle;
  if (!waiters_.empty()) {
    stage_ = Stage::Before;
    busy_seen_ = false;
    out.next = Step::Before;
  }
  return out;
}

}  // namespace peer
