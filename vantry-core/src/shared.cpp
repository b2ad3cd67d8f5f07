/*
 * Fills the in-memory pair scores from the database once; a failed read leaves the flag unset, so
 * a later call tries again.
 */
#include "shared.h"

#include "db.h"

namespace vantry_core {

base::Status VantryShared::load_pair_scores_memory() {
  std::unique_lock guard(pair_scores_lock);
  if (pair_scores_loaded) return {};
  auto conn = VANTRY_TRY(open_library_reader(data_dir));
  pair_scores = VANTRY_TRY(load_pair_scores(conn, &stop_requested));
  pair_scores_loaded = true;
  return {};
}

}  // namespace vantry_core
