#pragma once
// The core's side of a regroup pass: the song organisation's regroup run
// under the core's locks, and the event that tells subscribers the library
// changed.

#include <optional>

#include "base/error.h"
#include "shared.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

// One regroup pass under the regroup lock (the pass takes the pair scores'
// lock and the connection lock itself, the latter only for its write);
// CoreEvent::LibraryChanged when the pass changed the library. Loads the
// pair scores into memory first if nothing did yet.
base::Status regroup_and_notify(VantryShared& shared, const std::optional<RegroupHint>& hint);
// The same pass for a caller that already holds shared.regroup_lock.
base::Status regroup_and_notify_locked(VantryShared& shared, const std::optional<RegroupHint>& hint);

}  // namespace vantry_core
