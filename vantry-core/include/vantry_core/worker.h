#pragma once
// The background worker: the body of the thread "vantry-worker".

#include <memory>

#include "base/channel.h"
#include "vantry_core/shared.h"

namespace vantry_core {

// Returns on WorkerCommand::Stop or when every sender is gone.
void run_worker(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands);

}  // namespace vantry_core
