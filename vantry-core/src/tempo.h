#pragma once
// The tempo backfill: the body of the thread "vantry-tempo".

#include <chrono>
#include <memory>

#include "shared.h"

namespace vantry_core {

// Analyses, while the work queue is idle, the ready assets whose tempo was
// found by another tempo analysis version or never. Returns when done or
// when the worker is stopping.
void run_tempo_backfill(std::shared_ptr<VantryShared> shared);

// True when the worker is stopping; otherwise waits up to `duration` on the
// queue condition variable and answers again.
bool wait_for_stop(SharedWorkQueue& queue, std::chrono::milliseconds duration);

// Marks the library updated (a failure is logged) and tells every subscriber.
void notify_tempo_changes(SharedDatabase& db, SongOrganisation& songs, const Clocks& clocks, StatusBoard& board);

}  // namespace vantry_core
