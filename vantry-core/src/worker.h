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
// Whether a scan moves the status's time of the last scan: a full rescan
// does, and so does the scan of a folder just added or whose excludes
// changed, which the user has just asked for; debounce and settle rechecks
// do not.
enum class LastScan { Stays, Moves };
// Scans the named watch folders, in the order they were added. With
// LastScan::Moves, a completed scan of one of them sets the time of the
// last scan.
void scan_folders(ScanContext& context, const std::set<std::string>& ids, LastScan last_scan = LastScan::Stays);

}  // namespace vantry_core
