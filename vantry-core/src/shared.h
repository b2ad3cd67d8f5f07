#pragma once
// The state the facade, the worker, the processors and the tempo thread share.
//
// Lock order: regroup_lock, then pair_scores.lock, then db.lock (a pass
// holds regroup_lock throughout, pair_scores.lock shared while it reads and
// plans, and db.lock only for its write; pair scoring holds
// pair_scores.lock exclusively around its commit, which takes db.lock).
// Every other lock is taken alone, the status board's and the claims' inside
// their own classes, the work queue's beside its state.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "asset_claims.h"
#include "asset_key.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"
#include "vantry_core/options.h"
#include "base/sqlite.h"
#include "loaded_features.h"
#include "scored_keys.h"
#include "scoring_pool.h"
#include "shared_database.h"
#include "shared_pair_scores.h"
#include "status_board.h"
#include "vantry_core/status.h"
#include "vantry_songs/song_organisation.h"
#include "work_queue.h"
#include "worker_command.h"

namespace vantry_core {

class AssetProcessing;
class GroupingEngine;

struct VantryShared {
  base::Sender<WorkerCommand> commands;
  std::filesystem::path ffmpeg;
  std::filesystem::path data_dir;
  CachePaths cache;
  std::shared_ptr<const GroupingEngine> engine;
  std::shared_ptr<SongOrganisation> songs;
  std::shared_ptr<const AssetProcessing> processing;
  VantryOptions options;

  // Set when the core is closed, before the worker's stop command: long
  // passes (the start-up pair check, a new asset's scoring) end early, and
  // what they leave unscored is found missing at the next start.
  std::atomic<bool> stop_requested{false};

  SharedDatabase db;  // its lock taken after pair_scores.lock

  // A read-only connection to the same database, for the regroup pass's
  // reads; guarded by regroup_lock.
  base::sql::Connection reader;

  SharedPairScores pair_scores;  // its lock taken after regroup_lock, before db.lock

  LoadedFeatures loaded_features;  // locks itself; taken alone

  ScoredKeys scored;  // its lock taken alone

  StatusBoard board;  // the status, the files' errors and the subscribers; locks itself

  SharedWorkQueue queue;  // its lock taken alone

  AssetClaims claims;  // locks itself

  std::mutex regroup_lock;  // serialises regroup passes; taken before db.lock

  // Every FFmpeg child runs in this group, so the worker's stop can end them.
  base::ChildGroup children;

  // Pair scoring's threads, started on first use. Declared last, so they end
  // before anything a job could touch.
  ScoringPool scoring;
};

}  // namespace vantry_core
