#pragma once
// The pair_scores table in memory, with its lock.

#include <atomic>
#include <filesystem>
#include <shared_mutex>

#include "base/error.h"
#include "vantry_core/key_pair_scores.h"

namespace vantry_core {

// Loaded once (load, by the worker's start-up pair check or the first use)
// and from then on added to by every commit of pair rows, under the lock
// held exclusively across the commit and the update. A commit before the
// load leaves it alone: the load reads that row from the table.
struct SharedPairScores {
  std::shared_mutex lock;  // guards scores and loaded
  KeyPairScores scores;
  bool loaded = false;

  // Reads the pair_scores table of the library in `data_dir` into scores
  // unless that was done; on its own read-only connection, so it never
  // takes the connection lock. Takes the lock exclusively; SQLite's error
  // when the read fails (the next call tries again), or a failure once
  // `stop` is set.
  base::Status load(const std::filesystem::path& data_dir, const std::atomic<bool>& stop);
};

}  // namespace vantry_core
