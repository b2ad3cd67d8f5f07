#include "worker.h"

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "asset.h"
#include "folder_scan.h"
#include "processor.h"
#include "regroup_pass.h"
#include "watcher.h"
#include "worker_timers.h"

namespace vantry_core {
namespace {

std::shared_ptr<spdlog::logger> worker_log() { return base::log::get("vantry_core::worker"); }

unsigned processor_count(unsigned logical) {
  if (logical == 0) logical = std::thread::hardware_concurrency();
  return std::max(1u, logical / 2);
}

bool queue_idle(SharedWorkQueue& queue) {
  std::lock_guard guard(queue.lock);
  return queue.state.idle();
}

uint32_t waiting(const ScanContext& ctx) { return static_cast<uint32_t>(ctx.recheck_at.size()); }

// False when the scan failed.
bool scan_one(ScanContext& ctx, const WatchFolderRow& folder) {
  auto changed = scan_folder(ctx, folder);
  if (!changed)
    worker_log()->warn("scanning {} failed: {}", base::text::for_log(folder.path, base::text::kLoggedPathBytes),
                       base::text::for_log(changed.error().display(), base::text::kLoggedPathBytes));
  else if (*changed) ctx.regroup_wanted = true;
  return changed.has_value();
}

std::vector<std::thread> start_processors(const std::shared_ptr<VantryShared>& shared) {
  std::vector<std::thread> processors;
  const unsigned n = processor_count(shared->options.logical_processors);
  for (unsigned i = 0; i < n; ++i) {
    auto t = spawn_processor(shared, i);
    if (t) processors.push_back(std::move(*t));
    else worker_log()->error("starting processor {} failed: {}", i, t.error().display());
  }
  return processors;
}

// Empty caches, no rechecks, a regroup wanted.
ScanContext scan_context(const std::shared_ptr<VantryShared>& shared) {
  ScanContext ctx;
  ctx.shared = shared;
  return ctx;
}

// The worker thread's own state and its steps. No other thread sees any of
// it, so none of it has a lock.
class Worker {
 public:
  // Starts the processors, then the watcher; the first full rescan is due
  // at once.
  Worker(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands)
      : shared_(std::move(shared)),
        commands_(std::move(commands)),
        opts_(shared_->options),
        processors_(start_processors(shared_)),
        ctx_(scan_context(shared_)),
        watcher_(start_watcher(shared_->commands, shared_->db, shared_->data_dir, shared_->cache)),
        timers_(opts_.timings, mono(), opts_.clocks.wall()) {}

  void run() {
    start_pair_check();
    while (pass()) {
    }
    stop();
  }

 private:
  WorkerTimers::Mono mono() const { return opts_.clocks.monotonic(); }

  // Beside the loop: loading every pair score takes seconds in a large
  // library, and scans need none of them. Regrouping waits for the check, so
  // the first pass still sees the pairs it fills in; its end wakes the loop.
  void start_pair_check() {
    auto check = base::spawn_named("vantry-pairs", [shared = shared_, log = log_, done = pairs_checked_] {
      if (auto r = ensure_pair_scores(*shared); !r) log->warn("checking pair scores failed: {}", r.error().display());
      done->store(true);
      shared->commands.send(WorkerCommand::pairs_checked());
    });
    if (check) {
      pair_check_ = std::move(*check);
      return;
    }
    log_->warn("checking pair scores failed: {}", check.error().display());
    pairs_checked_->store(true);
  }

  // A regroup is wanted and may start: the start's pair check is over.
  bool regroup_wanted() const { return ctx_.regroup_wanted && pairs_checked_->load(); }

  // One pass of the loop; false when the worker stops.
  bool pass() {
    if (auto command = wait_for_command(); command && !handle(*command)) return false;
    detect_sleep();
    full_rescan_if_due();
    scan_due_batch();
    scan_due_rechecks();
    const bool idle = queue_idle(shared_->queue);
    regroup_if_due(idle);
    if (idle) idle_housekeeping();
    publish_progress(shared_->queue, shared_->board, waiting(ctx_));
    return true;
  }

  // Up to the earliest deadline; nothing when it passes. A channel without
  // senders reads as Stop.
  std::optional<WorkerCommand> wait_for_command() {
    const auto timeout = timers_.wait_timeout(mono(), ctx_.recheck_at, regroup_wanted(), queue_idle(shared_->queue));
    WorkerCommand command = WorkerCommand::stop();
    switch (commands_.recv_for(timeout, command)) {
      case base::RecvStatus::Timeout: return std::nullopt;
      case base::RecvStatus::Closed: return WorkerCommand::stop();
      case base::RecvStatus::Ok: return command;
    }
    return std::nullopt;
  }

  // False on Stop.
  bool handle(const WorkerCommand& command) {
    switch (command.kind) {
      case WorkerCommand::Kind::Rescan: timers_.next_full_rescan = mono(); break;
      case WorkerCommand::Kind::ScanFolder: scan_folders(ctx_, {command.folder_id}, LastScan::Moves); break;
      case WorkerCommand::Kind::FoldersChanged:
        watcher_.reset();  // the old one stops reporting first
        watcher_ = start_watcher(shared_->commands, shared_->db, shared_->data_dir, shared_->cache);
        if (auto folders = list_watch_folders(shared_->db)) forget_refusals_outside(ctx_, *folders);
        ctx_.regroup_wanted = true;
        break;
      case WorkerCommand::Kind::PathsChanged:
        if (auto folders = list_watch_folders(shared_->db))
          timers_.add_to_batch(mono(), folders_for_paths(*folders, command.paths));
        break;
      case WorkerCommand::Kind::Processed: ctx_.regroup_wanted = true; break;
      case WorkerCommand::Kind::PairsChecked: break;
      case WorkerCommand::Kind::Stop: return false;
    }
    return true;
  }

  // The wall clock ran ahead of the monotonic one: the machine slept, and
  // the watcher may have missed changes meanwhile.
  void detect_sleep() {
    if (timers_.woke_from_sleep(opts_.clocks.wall(), mono())) {
      timers_.next_full_rescan = mono();
      log_->info("woke from sleep: rescanning");
    }
  }

  void full_rescan_if_due() {
    if (mono() < timers_.next_full_rescan) return;
    shared_->board.set_scanning();
    auto folders = list_watch_folders(shared_->db);
    if (!folders) log_->warn("listing folders failed: {}", folders.error().display());
    else
      for (const auto& f : *folders) scan_one(ctx_, f);
    shared_->board.set_last_scan_at(opts_.clocks.wall_text());
    publish_progress(shared_->queue, shared_->board, waiting(ctx_));
    timers_.next_full_rescan = mono() + opts_.timings.full_rescan_period;
  }

  void scan_due_batch() {
    if (auto ids = timers_.take_due_batch(mono())) scan_folders(ctx_, *ids);
  }

  // Folders whose settle recheck is due; their scan sets a new deadline for
  // a folder that still holds an unsettled file.
  void scan_due_rechecks() {
    std::set<std::string> due;
    const auto now = mono();
    for (auto it = ctx_.recheck_at.begin(); it != ctx_.recheck_at.end();) {
      if (it->second <= now) {
        due.insert(it->first);
        it = ctx_.recheck_at.erase(it);
      } else {
        ++it;
      }
    }
    if (!due.empty()) scan_folders(ctx_, due);
  }

  void regroup_if_due(bool idle) {
    if (!timers_.regroup_due(mono(), regroup_wanted(), idle)) return;
    ctx_.regroup_wanted = false;
    timers_.last_regroup = mono();
    if (auto r = regroup_and_notify(*shared_, std::nullopt); !r) log_->warn("grouping failed: {}", r.error().display());
  }

  // With nothing pending or in flight the burst is over, and the count of
  // files done starts again once no folder waits for a recheck.
  void idle_housekeeping() {
    std::lock_guard guard(shared_->queue.lock);
    shared_->queue.state.burst = false;
    if (ctx_.recheck_at.empty()) shared_->queue.state.done = 0;
  }

  // Processors finish the file they hold; FFmpeg children are ended so that
  // a long file does not hold up the stop (its asset is redone next time).
  // The batch, the rechecks and the pending files are dropped.
  void stop() {
    {
      std::lock_guard guard(shared_->queue.lock);
      shared_->queue.state.stopping = true;
    }
    shared_->queue.changed.notify_all();
    shared_->children.stop();
    watcher_.reset();
    for (auto& t : processors_)
      if (t.joinable()) t.join();
    // The check ends early once stop_requested is set (the core's close).
    if (pair_check_.joinable()) pair_check_.join();
  }

  std::shared_ptr<VantryShared> shared_;
  base::Receiver<WorkerCommand> commands_;
  const VantryOptions& opts_;
  std::shared_ptr<spdlog::logger> log_ = worker_log();
  std::vector<std::thread> processors_;  // in start order
  ScanContext ctx_;
  std::unique_ptr<Watcher> watcher_;  // none when watching is unavailable
  WorkerTimers timers_;
  std::shared_ptr<std::atomic<bool>> pairs_checked_ = std::make_shared<std::atomic<bool>>(false);
  std::thread pair_check_;  // "vantry-pairs", joined by stop()
};

}  // namespace

void scan_folders(ScanContext& ctx, const std::set<std::string>& ids, LastScan last_scan) {
  VantryShared& shared = *ctx.shared;
  shared.board.set_scanning();
  bool scanned = false;
  if (auto folders = list_watch_folders(shared.db)) {
    for (const auto& f : *folders)
      if (ids.count(f.id)) scanned |= scan_one(ctx, f);
  }
  if (scanned && last_scan == LastScan::Moves) shared.board.set_last_scan_at(shared.options.clocks.wall_text());
  publish_progress(shared.queue, shared.board, waiting(ctx));
}

void run_worker(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands) {
  Worker(std::move(shared), std::move(commands)).run();
}

}  // namespace vantry_core
