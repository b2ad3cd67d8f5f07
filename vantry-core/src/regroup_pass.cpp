/*
 * Runs one regroup at a time under regroup_lock: loads the pair scores, regroups the songs with
 * them, then broadcasts a library change if there was one. A failed load or regroup returns its
 * error before any event goes out.
 */
#include "regroup_pass.h"

#include "engine.h"

namespace vantry_core {

base::Status regroup_and_notify(VantryShared& shared, const std::optional<RegroupHint>& hint) {
  std::lock_guard regroup_guard(shared.regroup_lock);
  return regroup_and_notify_locked(shared, hint);
}

// For callers that already hold regroup_lock; this body does not take it.
base::Status regroup_and_notify_locked(VantryShared& shared, const std::optional<RegroupHint>& hint) {
  VANTRY_CHECK(shared.pair_scores.load(shared.data_dir, shared.stop_requested));
  // Neither the connection lock nor the scores lock is held here; each travels beside the data it
  // guards.
  const RegroupContext context{.reader = shared.reader,
                               .conn = shared.db.conn,
                               .conn_lock = shared.db.lock,
                               .pair_scores = shared.pair_scores.scores,
                               .pair_scores_lock = shared.pair_scores.lock,
                               .wall_clock = shared.options.clocks.wall};
  base::Result<bool> changed = shared.songs->regroup(context, *shared.engine, hint);
  if (!changed) return base::fail(changed.error());
  // A successful pass that changed nothing stays silent.
  if (*changed) shared.board.broadcast_event(CoreEvent::library_changed());
  return {};
}

}  // namespace vantry_core
