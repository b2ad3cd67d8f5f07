#pragma once
// The background worker: the body of the thread "vantry-worker".

#include <memory>
#include <set>
#include <string>

#include "base/channel.h"
#include "shared.h"

namespace vantry_core {

// Returns on WorkerCommand::Stop or when every sender is gone.
void run_worker(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands);

struct ScanContext;
// Scans the named watch folders, in the order they were added.
void scan_folders(ScanContext& context, const std::set<std::string>& ids);

}  // namespace vantry_core
