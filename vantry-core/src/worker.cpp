#include "vantry_core/worker.h"

namespace vantry_core {

void run_worker(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands) {
  for (;;) {
    auto cmd = commands.recv();
    if (!cmd || cmd->kind == WorkerCommand::Kind::Stop) break;
  }
  {
    std::lock_guard guard(shared->queue_lock);
    shared->queue.stopping = true;
  }
  shared->queue_cv.notify_all();
}

}  // namespace vantry_core
