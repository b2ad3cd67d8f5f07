#include "vantry_core/tempo.h"

namespace vantry_core {

void run_tempo_backfill(std::shared_ptr<VantryShared> shared) {
  std::unique_lock guard(shared->queue_lock);
  // The queue is not notified when files finish, so look again now and then.
  while (!shared->queue.stopping) shared->queue_cv.wait_for(guard, std::chrono::milliseconds(500));
}

}  // namespace vantry_core
