/*
 * Stands in for song organisation without touching a database: flags set by the test choose how a
 * regroup ends, and decision rows are told apart by their op id alone. Regroups and rows go into
 * one list under one lock, so a test can check their order across threads. Library views come back
 * empty and comparisons fail whatever the input.
 */
#pragma once
// A scripted song organisation for tests of the core.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantry_songs/song_organisation.h"

namespace vantry_test {

class FakeSongs final : public vantry_core::SongOrganisation {
 public:
  std::atomic<int> regroups{0};
  std::atomic<bool> regroup_changes{true};
  std::atomic<bool> regroup_fails{false};

  base::Result<bool> regroup(const vantry_core::RegroupContext&, const vantry_core::ClusteringEngine&,
                             const std::optional<vantry_core::RegroupHint>& hint) override {
    // Counted before the lock and the outcome, so failed passes count as well.
    ++regroups;
    std::lock_guard g(lock_);
    last_hint = hint;
    calls_.push_back(hint ? "pass:" + hint->song_id : "pass");
    // Failure wins over regroup_changes, and by now the pass and its hint are already recorded.
    if (regroup_fails) return base::fail("database is locked");
    return regroup_changes.load();
  }
  base::Result<vantry_core::LibraryView> build_library(
      base::sql::Connection&, const vantry_core::CachePaths&,
      std::optional<std::span<const vantry_core::ListenEntry>>) override {
    return vantry_core::LibraryView{};
  }
  base::Result<vantry_core::DecisionOutcome> apply_decision_row(base::sql::Connection&,
                                                                const vantry_core::Decision&,
                                                                const std::string& op_id,
                                                                const std::string&) override {
    // Runs before lock_ is taken, so the hook may itself call calls() without locking the mutex
    // twice.
    if (while_storing) while_storing();
    std::lock_guard g(lock_);
    calls_.push_back("row");
    // A repeated op id still adds a "row": sending "x" twice gives Stored, then Duplicate, and two
    // rows in calls().
    if (!op_ids_.insert(op_id).second) return vantry_core::DecisionOutcome{vantry_core::DecisionOutcome::Kind::Duplicate, {}};
    // A regroup given this hint is recorded as "pass:song".
    return vantry_core::DecisionOutcome{vantry_core::DecisionOutcome::Kind::Stored,
                                        vantry_core::RegroupHint{"song", {"k"}}};
  }
  base::Result<vantry_core::CompareResult> compare_versions(const vantry_core::CompareContext&,
                                                            const std::vector<std::string>&) override {
    return base::fail(base::Error::bad_request("pick 1 to 4 versions"));
  }

  std::optional<vantry_core::RegroupHint> last_hint;
  // Run inside apply_decision_row before the row counts as stored; set before the core starts.
  std::function<void()> while_storing;

  // "row" for each decision row, "pass" or "pass:<hint's song id>" for each regroup, in order.
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, so the caller can walk it while other threads add calls.
    std::lock_guard g(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::set<std::string> op_ids_;
  std::vector<std::string> calls_;
};

}  // namespace vantry_test
