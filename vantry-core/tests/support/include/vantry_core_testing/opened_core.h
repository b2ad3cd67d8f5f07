#pragma once
// A core opened as Vantry::open opens it, with the few handles into its
// shared state that song organisation's tests need: the regroup lock, the
// writing connection, the pair scores in memory, and a regroup pass as the
// worker runs it. Each handle takes its locks in the core's lock order.

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "base/sqlite.h"
#include "vantry_core/key_pair_scores.h"
#include "vantry_core/lib.h"
#include "vantry_core/options.h"

namespace vantry_core_testing {

// The writing connection, under its lock while this lives.
struct HeldConnection {
  std::unique_lock<std::mutex> lock;
  base::sql::Connection& conn;
};

// The pair scores in memory and the writing connection, both locked while
// this lives, so rows committed on `conn` are added to `scores` as the core
// adds them. Members go in reverse: the connection's lock is let go first.
struct HeldPairScores {
  std::unique_lock<std::shared_mutex> scores_lock;
  std::unique_lock<std::mutex> conn_lock;
  vantry_core::KeyPairScores& scores;
  base::sql::Connection& conn;
};

class OpenedCore {
 public:
  struct State;
  explicit OpenedCore(std::unique_ptr<State> state);
  OpenedCore(OpenedCore&&) noexcept;
  OpenedCore& operator=(OpenedCore&&) noexcept;
  ~OpenedCore();  // stops the core and joins its threads

  vantry_core::Vantry& vantry();

  // While this is held no regroup pass runs, the worker's neither.
  std::unique_lock<std::mutex> hold_regroups();
  HeldConnection connection();
  // Reads the pair_scores table into memory unless that was done.
  base::Status load_pair_scores();
  HeldPairScores hold_pair_scores();
  // One regroup pass under the regroup lock, with CoreEvent::LibraryChanged
  // when it changed the library.
  base::Status regroup_and_notify();

 private:
  std::unique_ptr<State> state_;
};

base::Result<OpenedCore> open_core(const vantry_core::VantryConfig& config, vantry_core::VantryOptions options = {});

}  // namespace vantry_core_testing
