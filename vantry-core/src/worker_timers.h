#pragma once
// The worker's timing rules, apart from threads and channels so they can be
// driven with made-up times.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "shared.h"

namespace vantry_core {

struct WorkerTimers {
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  WorkerTimings timings;
  Mono next_full_rescan;
  Mono last_regroup;
  std::optional<Mono> batch_deadline;  // set while a debounce batch is open
  std::set<std::string> batch_ids;
  Wall prev_wall;
  Mono prev_mono;

  WorkerTimers(WorkerTimings t, Mono mono_now, Wall wall_now)
      : timings(t), next_full_rescan(mono_now), last_regroup(mono_now), prev_wall(wall_now), prev_mono(mono_now) {}

  // How long to wait for a command: up to the earliest deadline, at least the shortest wait.
  std::chrono::nanoseconds wait_timeout(Mono now, const std::map<std::string, Mono>& recheck_at, bool regroup_wanted,
                                        bool queue_idle) const {
    Mono deadline = next_full_rescan;
    if (batch_deadline) deadline = std::min(deadline, *batch_deadline);
    for (const auto& [_, at] : recheck_at) deadline = std::min(deadline, at);
    if (regroup_wanted && !queue_idle) deadline = std::min(deadline, last_regroup + timings.regroup_spacing);
    std::chrono::nanoseconds timeout = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
    if (timeout <= timings.shortest_wait) timeout = timings.shortest_wait;
    return timeout;
  }

  // Adds folders to the open batch, opening one (deadline now + debounce) when none is.
  void add_to_batch(Mono now, const std::set<std::string>& ids) {
    if (ids.empty()) return;
    if (!batch_deadline) batch_deadline = now + timings.debounce;
    batch_ids.insert(ids.begin(), ids.end());
  }

  // The batch's folders once its deadline has passed (the batch closes), else nothing.
  std::optional<std::set<std::string>> take_due_batch(Mono now) {
    if (!batch_deadline || now < *batch_deadline) return std::nullopt;
    batch_deadline.reset();
    return std::exchange(batch_ids, {});
  }

  // True when the wall clock ran ahead of the monotonic clock by more than the
  // threshold since the last sample (as after sleep). Takes the new samples.
  bool woke_from_sleep(Wall wall_now, Mono mono_now) {
    const auto wall_advance = wall_now > prev_wall ? wall_now - prev_wall : Wall::duration(0);
    const auto mono_advance = mono_now - prev_mono;
    prev_wall = wall_now;
    prev_mono = mono_now;
    return wall_advance > mono_advance + timings.sleep_threshold;
  }

  bool regroup_due(Mono now, bool regroup_wanted, bool queue_idle) const {
    return regroup_wanted && (queue_idle || now - last_regroup >= timings.regroup_spacing);
  }
};

}  // namespace vantry_core
