#pragma once
// The tempo backfill: the body of the thread "vantry-tempo".

#include <memory>

#include "vantry_core/shared.h"

namespace vantry_core {

// Returns once the work queue's stopping flag is set.
void run_tempo_backfill(std::shared_ptr<VantryShared> shared);

}  // namespace vantry_core
