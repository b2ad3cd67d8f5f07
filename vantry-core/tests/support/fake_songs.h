#pragma once
// A scripted song organisation for tests of the core.

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "vantry_songs/song_organisation.h"

namespace vantry_test {

class FakeSongs final : public vantry_core::SongOrganisation {
 public:
  std::atomic<int> regroups{0};
  std::atomic<bool> regroup_changes{true};

  base::Result<bool> regroup(base::sql::Connection&, const vantry_core::GroupingEngine&,
                             const std::optional<vantry_core::RegroupHint>& hint) override {
    ++regroups;
    std::lock_guard g(lock_);
    last_hint = hint;
    return regroup_changes.load();
  }
  base::Result<vantry_core::LibraryView> build_library(base::sql::Connection&,
                                                       const vantry_core::CachePaths&) override {
    return vantry_core::LibraryView{};
  }
  base::Result<vantry_core::DecisionOutcome> apply_decision_row(base::sql::Connection&,
                                                                const vantry_core::Decision&,
                                                                const std::string& op_id,
                                                                const std::string&) override {
    std::lock_guard g(lock_);
    if (!op_ids_.insert(op_id).second) return vantry_core::DecisionOutcome{vantry_core::DecisionOutcome::Kind::Duplicate, {}};
    return vantry_core::DecisionOutcome{vantry_core::DecisionOutcome::Kind::Stored,
                                        vantry_core::RegroupHint{"song", {"k"}}};
  }
  base::Result<vantry_core::CompareResult> compare_versions(const vantry_core::CompareContext&,
                                                            const std::vector<std::string>&) override {
    return base::fail(base::Error::bad_request("pick 1 to 4 versions"));
  }

  std::optional<vantry_core::RegroupHint> last_hint;

 private:
  std::mutex lock_;
  std::set<std::string> op_ids_;
};

}  // namespace vantry_test
