#include "vantry_core/song_services.h"

#include "vantry_core/compare.h"
#include "vantry_core/library.h"

namespace vantry_core {
namespace {

// The song organisation the core calls: decisions, snapshot and comparison;
// the regroup pass stands in until it is wired in.
class LibrarySongOrganisation final : public SongOrganisation {
 public:
  base::Result<bool> regroup(sql::Connection&, const GroupingEngine&, const std::optional<RegroupHint>&) override {
    return false;
  }
  base::Result<LibraryView> build_library(sql::Connection& conn, const std::filesystem::path& listen_dir) override {
    return vantry_core::build_library(conn, listen_dir);
  }
  base::Result<DecisionOutcome> apply_decision_row(sql::Connection& conn, const Decision& decision,
                                                   const std::string& op_id, const std::string& origin) override {
    return vantry_core::apply_decision_row(conn, decision, op_id, origin);
  }
  base::Result<CompareResult> compare_versions(VantryShared& shared, const std::vector<std::string>& keys) override {
    return vantry_core::compare_versions(shared, keys);
  }
};

}  // namespace

std::shared_ptr<SongOrganisation> default_song_organisation() {
  return std::make_shared<LibrarySongOrganisation>();
}

}  // namespace vantry_core
