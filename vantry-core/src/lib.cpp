/*
 * Implements the public handle as a thin layer over one shared state object and two background
 * threads. Opening assembles the shared state, starts the worker and then the tempo thread, and
 * ties both to a Core that copies of the handle share. Requests run on the caller's thread: reads
 * of the library take the connection lock, a rescan is only queued for the worker, and folder
 * commands are forwarded. Decisions other than tempo ones also hold the regroup lock, which is
 * taken before the connection lock.
 */
#include "vantry_core/lib.h"

#include <thread>

#include "base/files.h"
#include "base/id.h"
#include "base/thread.h"
#include "assemble.h"
#include "folders.h"
#include "media.h"
#include "regroup_pass.h"
#include "shared.h"
#include "tempo.h"
#include "worker.h"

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

  // The flag is set before the stop command is sent, so the worker can find it set once the
  // command reaches it. Both threads are joined here because destroying a std::thread that is
  // still joinable ends the process.
  ~Core() {
    shared->stop_requested = true;
    stop_sender.send(WorkerCommand::stop());
    {
      std::lock_guard guard(worker_lock);
      // A Core dropped by a failed start may have no thread here, so joinable is asked first.
      if (worker.joinable()) worker.join();
    }
    std::lock_guard guard(tempo_lock);
    if (tempo.joinable()) tempo.join();
  }
};

base::Result<Vantry> Vantry::open(const VantryConfig& config, VantryOptions options) {
  auto assembled = VANTRY_TRY(assemble_core(config, std::move(options)));
  return start_vantry(std::move(assembled.shared), std::move(assembled.commands));
}

// The threads capture the shared state and not the Core. A thread holding the Core would keep its
// count above zero, and ~Core, which ends the threads, would not run.
base::Result<Vantry> start_vantry(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands) {
  auto core = std::make_shared<Vantry::Core>();
  core->shared = shared;
  core->stop_sender = shared->commands;
  // The receiver travels in a shared_ptr, so the closure can be copied even if the receiver itself
  // can only be moved.
  auto worker = base::spawn_named("vantry-worker", [shared, rx = std::make_shared<base::Receiver<WorkerCommand>>(
                                                               std::move(commands))]() mutable {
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

base::Receiver<CoreEvent> Vantry::subscribe() const {
  auto [tx, rx] = base::channel<CoreEvent>();
  core_->shared->board.subscribe(std::move(tx));
  // The move is needed: a structured binding is not moved implicitly on return.
  return std::move(rx);
}

ScanStatus Vantry::status() const {
  return core_->shared->board.status();
}

Phase Vantry::phase() const { return core_->shared->board.phase(); }

// Success means that the command was queued, not that a scan has run.
base::Status Vantry::rescan() const {
  if (!core_->shared->commands.send(WorkerCommand::rescan()))
    return base::fail(base::Error("sending on a closed channel").context("the worker has stopped"));
  return {};
}

// Gives nothing both for a key the cache does not accept and for a copy that is not on disk, so a
// caller cannot tell the two apart.
std::optional<fs::path> Vantry::stream_path(const std::string& key) const {
  auto files = core_->shared->cache.of(key);
  if (!files || !base::regular_file_exists(files->listening_copy)) return std::nullopt;
  return std::move(files->listening_copy);
}

std::optional<fs::path> Vantry::index_path(const std::string& key) const {
  auto files = core_->shared->cache.of(key);
  if (!files || !base::regular_file_exists(files->fragment_index)) return std::nullopt;
  return std::move(files->fragment_index);
}

const fs::path& Vantry::listen_folder() const { return core_->shared->cache.listen(); }

base::Result<LibraryView> Vantry::library() const {
  VantryShared& s = *core_->shared;
  std::lock_guard guard(s.db.lock);
  // The kept snapshot is refreshed and copied out under this lock, as LibrarySnapshots requires.
  return s.db.library_snapshots.view(s.db.conn, s.cache, *s.songs);
}

base::Result<std::string> Vantry::library_json() const {
  VantryShared& s = *core_->shared;
  std::lock_guard guard(s.db.lock);
  return s.db.library_snapshots.json(s.db.conn, s.cache, *s.songs);
}

base::Result<AppliedDecision> Vantry::apply_decision(const Decision& decision, const OpId& op_id,
                                                     const DecisionOrigin& origin) const {
  // A failure to store the decision is the outer error. Once the decision is stored, later
  // failures go inside AppliedDecision, so the caller can tell that the decision itself stands.
  VantryShared& s = *core_->shared;
  if (is_tempo(decision)) {
    bool stored = false;
    base::Status marked;
    {
      std::lock_guard guard(s.db.lock);
      auto outcome = VANTRY_TRY(s.songs->apply_decision_row(s.db.conn, decision, op_id.text(), origin.text()));
      stored = outcome.kind == DecisionOutcome::Kind::Stored;
      if (stored) marked = s.songs->mark_library_updated(s.db.conn, s.options.clocks.wall());
    }
    // Sent after the connection lock is released, and even when marking the update time failed,
    // since the decision is stored by then.
    if (stored) s.board.broadcast_event(CoreEvent::library_changed());
    if (!marked) return AppliedDecision{base::fail(marked.error())};
    // library() takes the connection lock itself, so it must stay outside the block above:
    // std::mutex cannot be locked twice by one thread.
    return AppliedDecision{library()};
  }
  // The regroup lock is held from storing the decision to the pass that
  // honours its hint, so no other pass can run in between and give the
  // surviving song's id away.
  std::unique_lock regroup_guard(s.regroup_lock);
  // The lambda limits the connection lock to the one statement, while the regroup lock stays held
  // for the pass below.
  base::Result<DecisionOutcome> outcome = [&] {
    std::lock_guard guard(s.db.lock);
    return s.songs->apply_decision_row(s.db.conn, decision, op_id.text(), origin.text());
  }();
  if (!outcome) return base::fail(outcome.error());
  if (outcome->kind == DecisionOutcome::Kind::Stored) {
    auto regrouped = regroup_and_notify_locked(s, outcome->hint);
    if (!regrouped) return AppliedDecision{base::fail(regrouped.error())};
  }
  // Building the library needs only the connection lock, so other passes need not wait for it.
  regroup_guard.unlock();
  return AppliedDecision{library()};
}

base::Result<LibraryView> Vantry::decide_from_desktop(const Decision& decision) const {
  // Each call gets a fresh operation id. Storing errors return here, and the library's own error
  // comes out with the next line.
  auto applied = VANTRY_TRY(apply_decision(decision, OpId(base::new_id()), DecisionOrigin::desktop()));
  return std::move(applied.library);
}

base::Result<CompareResult> Vantry::compare(const std::vector<std::string>& keys) const {
  VantryShared& s = *core_->shared;
  // The lock is handed over unlocked along with the connection. The decoder keeps a reference to
  // the child group, which lives in the shared state.
  return s.songs->compare_versions({s.db.conn, s.db.lock, s.cache, listening_copy_decoder(s.ffmpeg, s.children)}, keys);
}

base::Result<std::vector<WatchFolder>> Vantry::folders() const {
  return watch_folders::list(core_->shared->db, core_->shared->board);
}

base::Result<std::vector<Subfolder>> Vantry::subfolders(const fs::path& path,
                                                        const std::optional<std::vector<std::string>>& names) const {
  return watch_folders::subfolders(path, names);
}

base::Result<WatchFolder> Vantry::add_folder(const fs::path& path, const std::vector<std::string>& skip) const {
  return watch_folders::add(core_->shared->db, core_->shared->board, core_->shared->commands, path, skip);
}

// Takes the whole shared state, unlike the other folder commands, because removing a folder also
// regroups.
base::Status Vantry::remove_folder(const std::string& id) const { return watch_folders::remove(*core_->shared, id); }

base::Result<WatchFolder> Vantry::set_folder_excludes(const std::string& id,
                                                      const std::vector<std::string>& excludes) const {
  return watch_folders::set_excludes(core_->shared->db, core_->shared->board, core_->shared->commands, id, excludes);
}

base::Result<WatchFolder> Vantry::skip_subfolder(const std::string& id, const fs::path& path) const {
  return watch_folders::skip_subfolder(core_->shared->db, core_->shared->board, core_->shared->commands, id, path);
}

}  // namespace vantry_core
