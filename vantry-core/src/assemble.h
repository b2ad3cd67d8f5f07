#pragma once
// Putting the core together: the shared state before any thread runs, then
// the threads that make it a running Vantry.

#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "shared.h"
#include "vantry_core/lib.h"
#include "vantry_core/options.h"
#include "worker_command.h"

namespace vantry_core {

// The shared state before any thread runs, with the worker's end of the
// command channel.
struct AssembledCore {
  std::shared_ptr<VantryShared> shared;
  base::Receiver<WorkerCommand> commands;
};

// The one assembly of the shared state, for Vantry::open and for tests:
// folders made absolute, the engine and the song organisation (the real ones
// unless the options name others), the library database opened, the listen
// and feature folders made, assets whose outputs are gone made stale, FFmpeg
// located.
base::Result<AssembledCore> assemble_core(const VantryConfig& config, VantryOptions options);

// Starts the worker and the tempo thread: the second half of Vantry::open,
// for tests that keep the shared state in hand.
base::Result<Vantry> start_vantry(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands);

}  // namespace vantry_core
