#include "vantry_core/lib.h"

#include <fmt/format.h>

#include <thread>

#include "base/files.h"
#include "base/id.h"
#include "base/thread.h"
#include "vantry_core/db.h"
#include "vantry_core/engine.h"
#include "vantry_core/media.h"
#include "vantry_core/scan.h"
#include "vantry_core/song_services.h"
#include "vantry_core/tempo.h"
#include "vantry_core/worker.h"

namespace vantry_core {
namespace fs = std::filesystem;

// The handle's shared part: when the last Vantry copy goes, the worker is
// told to stop and both threads are joined.
struct Vantry::Core {
  std::shared_ptr<VantryShared> shared;
  base::Sender<WorkerCommand> stop_sender;
  std::mutex worker_lock;  // guards worker
  std::thread worker;
  std::mutex tempo_lock;  // guards tempo
  std::thread tempo;

  ~Core() {
    stop_sender.send(WorkerCommand::stop());
    {
      std::lock_guard guard(worker_lock);
      if (worker.joinable()) worker.join();
    }
    std::lock_guard guard(tempo_lock);
    if (tempo.joinable()) tempo.join();
  }
};

namespace {

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// Error assets become stale; ready assets missing an output become stale,
// the others take part in pair scoring.
base::Result<std::set<std::string>> repair_assets(base::sql::Connection& conn, const fs::path& listen,
                                                  const fs::path& features) {
  VANTRY_CHECK(conn.exec("UPDATE assets SET status = 'stale' WHERE status = 'error'"));
  std::vector<std::string> ready;
  {
    auto q = VANTRY_TRY(conn.prepare("SELECT key FROM assets WHERE status = 'ready'"));
    while (VANTRY_TRY(q.step())) ready.push_back(q.text(0));
  }
  std::set<std::string> scored;
  auto stale = VANTRY_TRY(conn.prepare("UPDATE assets SET status = 'stale' WHERE key = ?1"));
  for (const auto& key : ready) {
    // A stored text that is no asset key names no output file at all.
    const auto copy = listening_copy_path(listen, key);
    const auto index = fragment_index_path(listen, key);
    const bool complete = copy && index && base::regular_file_exists(*copy) && base::regular_file_exists(*index) &&
                          base::regular_file_exists(features / (key + ".feat"));
    if (complete) {
      scored.insert(key);
    } else {
      stale.reset();
      VANTRY_CHECK(stale.bind(1, key).run());
    }
  }
  return scored;
}

base::Result<std::optional<std::string>> last_scan_at(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT max(last_scan_at) FROM watch_folders"));
  if (!VANTRY_TRY(q.step())) return std::optional<std::string>{};
  return q.opt_text(0);
}

// Keys name files inside listen_dir: only the asset-key form is accepted,
// which also rules out every character that could step out of it.
bool key_is_safe(const std::string& key) { return is_asset_key(key); }

}  // namespace

base::Result<Vantry> Vantry::open(const VantryConfig& config, VantryOptions options) {
  auto shared = std::make_shared<VantryShared>();
  shared->data_dir = absolute_of(config.data_dir);
  shared->cache_dir = absolute_of(config.cache_dir);
  shared->engine = options.engine ? options.engine : make_grouping_engine();
  shared->songs = options.songs ? options.songs : default_song_organisation();

  shared->conn = VANTRY_TRY(open_library_db(shared->data_dir));

  shared->listen_dir = shared->cache_dir / "listen";
  shared->features_dir = shared->cache_dir / "features";
  if (auto r = base::create_directories(shared->listen_dir); !r)
    return base::fail(r.error().context(fmt::format("creating {}", shared->listen_dir.string())));
  VANTRY_CHECK(base::create_directories(shared->features_dir));

  shared->scored_keys = VANTRY_TRY(repair_assets(shared->conn, shared->listen_dir, shared->features_dir));
  shared->status.last_scan_at = VANTRY_TRY(last_scan_at(shared->conn));

  auto [sender, receiver] = base::channel<WorkerCommand>();
  shared->ffmpeg = locate_ffmpeg(config.ffmpeg);
  shared->commands = sender;
  shared->options = std::move(options);

  auto core = std::make_shared<Core>();
  core->shared = shared;
  core->stop_sender = sender;
  auto worker = base::spawn_named("vantry-worker", [shared, rx = std::make_shared<base::Receiver<WorkerCommand>>(
                                                               std::move(receiver))]() mutable {
    run_worker(shared, std::move(*rx));
  });
  if (!worker) return base::fail(worker.error().context("starting the worker"));
  core->worker = std::move(*worker);
  auto tempo = base::spawn_named("vantry-tempo", [shared] { run_tempo_backfill(shared); });
  // A worker already running is stopped and joined by ~Core.
  if (!tempo) return base::fail(tempo.error().context("starting the tempo analysis"));
  core->tempo = std::move(*tempo);
  return Vantry(std::move(core));
}

VantryShared& Vantry::shared() const { return *core_->shared; }

base::Receiver<CoreEvent> Vantry::subscribe() const {
  auto [tx, rx] = base::channel<CoreEvent>();
  std::lock_guard guard(core_->shared->subscribers_lock);
  core_->shared->subscribers.push_back(std::move(tx));
  return std::move(rx);
}

ScanStatus Vantry::status() const {
  std::lock_guard guard(core_->shared->status_lock);
  return core_->shared->status;
}

base::Status Vantry::rescan() const {
  if (!core_->shared->commands.send(WorkerCommand::rescan())) return base::fail("the worker has stopped");
  return {};
}

std::optional<fs::path> Vantry::stream_path(const std::string& key) const {
  if (!key_is_safe(key)) return std::nullopt;
  fs::path p = core_->shared->listen_dir / (key + ".m4a");
  if (!base::regular_file_exists(p)) return std::nullopt;
  return p;
}

std::optional<fs::path> Vantry::index_path(const std::string& key) const {
  if (!key_is_safe(key)) return std::nullopt;
  fs::path p = core_->shared->listen_dir / (key + ".json");
  if (!base::regular_file_exists(p)) return std::nullopt;
  return p;
}

base::Result<LibraryView> Vantry::library() const {
  VantryShared& s = *core_->shared;
  std::lock_guard guard(s.conn_lock);
  return s.songs->build_library(s.conn, s.listen_dir);
}

base::Result<LibraryView> Vantry::apply_decision(const Decision& decision, const std::string& op_id,
                                                 const std::string& origin) const {
  VantryShared& s = *core_->shared;
  if (is_tempo(decision)) {
    bool stored = false;
    {
      std::lock_guard guard(s.conn_lock);
      auto outcome = VANTRY_TRY(s.songs->apply_decision_row(s.conn, decision, op_id, origin));
      stored = outcome.kind == DecisionOutcome::Kind::Stored;
      if (stored) VANTRY_CHECK(mark_library_updated(s.conn));
    }
    if (stored) s.broadcast_event(CoreEvent::library_changed());
    return library();
  }
  // The regroup lock is held from storing the decision to the pass that
  // honours its hint, so no other pass can run in between and give the
  // surviving song's id away.
  std::unique_lock regroup_guard(s.regroup_lock);
  base::Result<DecisionOutcome> outcome = [&] {
    std::lock_guard guard(s.conn_lock);
    return s.songs->apply_decision_row(s.conn, decision, op_id, origin);
  }();
  if (!outcome) return base::fail(outcome.error());
  if (outcome->kind == DecisionOutcome::Kind::Stored) VANTRY_CHECK(s.regroup_and_notify_locked(outcome->hint));
  regroup_guard.unlock();
  return library();
}

base::Result<LibraryView> Vantry::decide_from_desktop(const Decision& decision) const {
  return apply_decision(decision, base::new_id(), "desktop");
}

base::Result<CompareResult> Vantry::compare(const std::vector<std::string>& keys) const {
  return core_->shared->songs->compare_versions(*core_->shared, keys);
}

}  // namespace vantry_core
