#pragma once
// Start-up: the setup hook that opens the core and
// starts the phone link, and the two threads that carry their events to the
// pages. Shared by the window and the loopback test host.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "quillmate_lib/app_context.h"
#include "quillmate_lib/asset_protocol.h"
#include "quillmate_lib/blocking_pool.h"
#include "quillmate_lib/commands.h"
#include "quillmate_lib/events.h"
#include "quillmate_lib/folders.h"
#include "quillmate_lib/peer_cell.h"

namespace quillmate {

// Starts the phone link for the data folder and the core; blocks until it
// runs or failed. Set by the phone link's start-up; none leaves the cell unset.
using PeerStarter =
    std::function<base::Result<peer::Peer>(const std::filesystem::path& data_dir, const vantry_core::Vantry& core)>;

struct SetupOptions {
  Env env = process_env();
  PeerStarter start_peer;
  vantry_core::VantryOptions core_options;  // tests replace parts
};

// What setup made; lives as long as the hosts.
struct App {
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the phone link, lets go of the core and joins "peer-start" and
  // "vantry-events"; the pool joins last. Nothing setup started outlives it.
  ~App();

  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  AppState state;
  std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
  AssetScope scope;
  BlockingPool pool;
  std::thread core_events_thread;  // "vantry-events": ends when the core closes
  std::thread peer_thread;         // "peer-start": ends when the phone link stops
};

// The setup hook, after the window fit: the data and cache folders
// (VELMARO_DATA_DIR, empty counts as unset), the asset scope, the core, the
// threads "vantry-events" and "peer-start". Fails with the failure's full
// text (a core that cannot open, folders that cannot be resolved).
base::Result<std::unique_ptr<App>> setup_app(const AppContext& context, SetupOptions options);

// Body of "vantry-events": every core event to the pages until the core
// drops its subscribers.
void forward_core_events(std::shared_ptr<EventHub> events, base::Receiver<vantry_core::CoreEvent> rx);

// Body of "peer-start".
void run_peer_thread(std::filesystem::path data_dir, vantry_core::Vantry core, std::shared_ptr<PeerCell> cell,
                     std::shared_ptr<EventHub> events, PeerStarter start);

// Whether a window of this outer size must be maximised to fit the work area.
bool window_needs_maximise(uint32_t outer_w, uint32_t outer_h, uint32_t area_w, uint32_t area_h);

}  // namespace quillmate
