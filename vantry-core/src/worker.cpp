#include "worker.h"

#include <thread>

#include "base/log.h"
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

bool queue_idle(VantryShared& shared) {
  std::lock_guard guard(shared.queue_lock);
  return shared.queue.idle();
}

uint32_t waiting(const ScanContext& ctx) { return static_cast<uint32_t>(ctx.recheck_at.size()); }

void scan_one(ScanContext& ctx, const WatchFolderRow& folder) {
  auto changed = scan_folder(ctx, folder);
  if (!changed) worker_log()->warn("scanning {} failed: {}", folder.path, changed.error().display());
  else if (*changed) ctx.regroup_wanted = true;
}

}  // namespace

void scan_folders(ScanContext& ctx, const std::set<std::string>& ids) {
  VantryShared& shared = *ctx.shared;
  shared.set_scanning();
  if (auto folders = list_watch_folders(shared)) {
    for (const auto& f : *folders)
      if (ids.count(f.id)) scan_one(ctx, f);
  }
  publish_progress(shared, waiting(ctx));
}

void run_worker(std::shared_ptr<VantryShared> shared, base::Receiver<WorkerCommand> commands) {
  const VantryOptions& opts = shared->options;
  auto mono = [&] { return opts.clocks.monotonic(); };
  auto log = worker_log();

  std::vector<std::thread> processors;
  const unsigned n = processor_count(opts.logical_processors);
  for (unsigned i = 0; i < n; ++i) {
    auto t = spawn_processor(shared, i);
    if (t) processors.push_back(std::move(*t));
    else log->error("starting processor {} failed: {}", i, t.error().display());
  }

  ScanContext ctx;
  ctx.shared = shared;
  std::unique_ptr<Watcher> watcher = start_watcher(*shared);
  WorkerTimers timers(opts.timings, mono(), opts.clocks.wall());

  if (auto r = ensure_pair_scores(*shared); !r) log->warn("checking pair scores failed: {}", r.error().display());

  for (bool running = true; running;) {
    const auto timeout = timers.wait_timeout(mono(), ctx.recheck_at, ctx.regroup_wanted, queue_idle(*shared));
    WorkerCommand cmd = WorkerCommand::processed();
    switch (commands.recv_until(std::chrono::steady_clock::now() + timeout, cmd)) {
      case base::RecvStatus::Timeout: break;
      case base::RecvStatus::Closed: running = false; break;
      case base::RecvStatus::Ok:
        switch (cmd.kind) {
          case WorkerCommand::Kind::Rescan: timers.next_full_rescan = mono(); break;
          case WorkerCommand::Kind::ScanFolder: scan_folders(ctx, {cmd.folder_id}); break;
          case WorkerCommand::Kind::FoldersChanged:
            watcher.reset();  // the old one stops reporting first
            watcher = start_watcher(*shared);
            ctx.regroup_wanted = true;
            break;
          case WorkerCommand::Kind::PathsChanged:
            if (auto folders = list_watch_folders(*shared))
              timers.add_to_batch(mono(), folders_for_paths(*folders, cmd.paths));
            break;
          case WorkerCommand::Kind::Processed: ctx.regroup_wanted = true; break;
          case WorkerCommand::Kind::Stop: running = false; break;
        }
    }
    if (!running) break;

    if (timers.woke_from_sleep(opts.clocks.wall(), mono())) {
      timers.next_full_rescan = mono();
      log->info("woke from sleep: rescanning");
    }

    if (mono() >= timers.next_full_rescan) {
      shared->set_scanning();
      auto folders = list_watch_folders(*shared);
      if (!folders) log->warn("listing folders failed: {}", folders.error().display());
      else
        for (const auto& f : *folders) scan_one(ctx, f);
      shared->set_last_scan_at(base::now_rfc3339());
      publish_progress(*shared, waiting(ctx));
      timers.next_full_rescan = mono() + opts.timings.full_rescan_period;
    }

    if (auto ids = timers.take_due_batch(mono())) scan_folders(ctx, *ids);

    std::set<std::string> due;
    const auto now = mono();
    for (auto it = ctx.recheck_at.begin(); it != ctx.recheck_at.end();) {
      if (it->second <= now) {
        due.insert(it->first);
        it = ctx.recheck_at.erase(it);
      } else {
        ++it;
      }
    }
    if (!due.empty()) scan_folders(ctx, due);

    const bool idle = queue_idle(*shared);
    if (timers.regroup_due(mono(), ctx.regroup_wanted, idle)) {
      ctx.regroup_wanted = false;
      timers.last_regroup = mono();
      if (auto r = regroup_and_notify(*shared, std::nullopt); !r)
        log->warn("grouping failed: {}", r.error().display());
    }

    if (idle) {
      std::lock_guard guard(shared->queue_lock);
      shared->queue.burst = false;
      if (ctx.recheck_at.empty()) shared->queue.done = 0;
    }
    publish_progress(*shared, waiting(ctx));
  }

  // Stop: processors finish the file they hold; FFmpeg children are ended so
  // that a long file does not hold up the stop (its asset is redone next time).
  {
    std::lock_guard guard(shared->queue_lock);
    shared->queue.stopping = true;
  }
  shared->queue_cv.notify_all();
  shared->children.stop();
  watcher.reset();
  for (auto& t : processors)
    if (t.joinable()) t.join();
}

}  // namespace vantry_core
