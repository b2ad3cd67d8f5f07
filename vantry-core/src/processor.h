#pragma once
// The processor threads that turn queued files into ready assets.

#include <cstdint>
#include <memory>
#include <thread>

#include "base/error.h"
#include "shared.h"

namespace vantry_core {

// Starts "vantry-proc-{i}"; processor 0 always takes work, the others only in a burst.
base::Result<std::thread> spawn_processor(std::shared_ptr<VantryShared> shared, unsigned index);
void run_processor(std::shared_ptr<VantryShared> shared, bool primary);

// Reads the queue's counters and hands them to set_progress with `waiting`.
void publish_progress(SharedWorkQueue& queue, StatusBoard& board, uint32_t waiting);

}  // namespace vantry_core
