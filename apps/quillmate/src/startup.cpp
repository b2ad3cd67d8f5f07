#include "quillmate_lib/startup.h"

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;

auto log() { return base::log::get("quillmate_lib"); }

}  // namespace

bool window_needs_maximise(uint32_t outer_w, uint32_t outer_h, uint32_t area_w, uint32_t area_h) {
  return outer_w > area_w || outer_h > area_h;
}

void forward_core_events(std::shared_ptr<EventHub> events, base::Receiver<vantry_core::CoreEvent> rx) {
  // The page's own error, which may quote what the event carried.
  const auto failed = [](const std::string& why) {
    log()->warn("couldn't forward a vantry event: {}", base::text::for_log(why, base::text::kLoggedPathBytes));
  };
  while (auto event = rx.recv()) {
    if (event->kind == vantry_core::CoreEvent::Kind::Status)
      events->emit("status-changed", vantry_core::to_json(event->status), failed);
    else
      events->emit("library-changed", "null", failed);
  }
}

void run_peer_thread(fs::path data_dir, vantry_core::Vantry core, std::shared_ptr<PeerCell> cell,
                     std::shared_ptr<EventHub> events, PeerStarter start) {
  if (!start) return;  // no phone link in this build: the cell stays unset
  // Only the cell keeps the link: this thread holds just its events, so the
  // phone link stops when the application closes the cell.
  std::optional<base::Receiver<peer::PeerEvent>> next;
  if (auto link = start(data_dir, core)) {
    next = link->subscribe();  // before the link is shared, so no event is missed
    cell->set(std::move(*link));
  } else {
    std::string text = link.error().display();
    log()->warn("phone connection not started: {}", text);
    cell->set(text);
  }
  const auto failed = [](const std::string& why) {
    log()->warn("couldn't forward a peer event: {}", base::text::for_log(why, base::text::kLoggedPathBytes));
  };
  events->emit("peer-status-changed", peer::to_json(peer_status_snapshot(*cell)), failed);
  if (!next) return;
  while (auto event = next->recv()) {
    auto [name, payload] = peer::to_app_event(*event);
    events->emit(name, payload, failed);
  }
}

base::Result<std::unique_ptr<App>> setup_app(const AppContext& context, SetupOptions options) {
  auto app = std::make_unique<App>();
  const std::string& id = context.settings.identifier;

  auto folders = resolve_app_folders(options.env, id);
  if (auto over = data_dir_override(options.env)) {
    app->data_dir = *over;
    app->cache_dir = *over / "cache";
  } else {
    if (!folders) return base::fail(folders.error());
    app->data_dir = folders->data;
    app->cache_dir = folders->cache;
  }
  if (folders) app->state.log_dir = folders->log;

  // The configured scope covers the default cache folder; a moved cache
  // folder adds the core's listen folder, once the core is open.
  if (!folders) return base::fail(folders.error());
  for (const auto& entry : context.settings.asset_scope)
    if (auto folder = cache_scope_folder(entry, folders->cache)) app->scope.allow_recursive(*folder);

  auto core = vantry_core::Vantry::open({app->data_dir, app->cache_dir, std::nullopt}, options.core_options);
  if (!core) return base::fail(core.error().display());
  if (app->cache_dir != folders->cache) app->scope.allow_recursive(core->listen_folder());

  auto rx = core->subscribe();
  app->state.vantry = std::move(*core);
  auto events_thread =
      base::spawn_named("vantry-events", [events = app->events, rx = std::make_shared<decltype(rx)>(std::move(rx))] {
        forward_core_events(events, std::move(*rx));
      });
  if (!events_thread) return base::fail(events_thread.error().context("start the event thread"));
  app->core_events_thread = std::move(*events_thread);

  app->state.peer = std::make_shared<PeerCell>();
  auto peer_thread = base::spawn_named("peer-start", [data = app->data_dir, core = *app->state.vantry,
                                                      cell = app->state.peer, events = app->events,
                                                      start = options.start_peer]() mutable {
    run_peer_thread(data, std::move(core), cell, events, start);
  });
  if (!peer_thread) return base::fail(peer_thread.error().context("start the peer thread"));
  app->peer_thread = std::move(*peer_thread);
  return app;
}

App::~App() {
  // The phone link holds a copy of the core, so it goes first. A command
  // still running holds its own copies; the joins wait for it.
  if (state.peer) state.peer->close();
  if (peer_thread.joinable()) peer_thread.join();
  state.vantry.reset();
  if (core_events_thread.joinable()) core_events_thread.join();
}

}  // namespace quillmate
