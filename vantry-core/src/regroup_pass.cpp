#include "regroup_pass.h"

namespace vantry_core {

base::Status regroup_and_notify(VantryShared& shared, const std::optional<RegroupHint>& hint) {
  std::lock_guard regroup_guard(shared.regroup_lock);
  return regroup_and_notify_locked(shared, hint);
}

base::Status regroup_and_notify_locked(VantryShared& shared, const std::optional<RegroupHint>& hint) {
  base::Result<bool> changed = [&] {
    std::lock_guard conn_guard(shared.conn_lock);
    return shared.songs->regroup(shared.conn, *shared.engine, hint);
  }();
  if (!changed) return base::fail(changed.error());
  if (*changed) shared.broadcast_event(CoreEvent::library_changed());
  return {};
}

}  // namespace vantry_core
