#include "vantry_core/song_services.h"

namespace vantry_core {
namespace {

// Decisions are the real ones; the regroup pass, snapshot and comparison
// stand in until they are wired in (the library stays empty).
class PendingSongOrganisation final : public SongOrganisation {
 public:
  base::Result<bool> regroup(sql::Connection&, const GroupingEngine&, const std::optional<RegroupHint>&) override {
    return false;
  }
  base::Result<LibraryView> build_library(sql::Connection&, const std::filesystem::path&) override {
    return LibraryView{};
  }
  base::Result<DecisionOutcome> apply_decision_row(sql::Connection& conn, const Decision& decision,
                                                   const std::string& op_id, const std::string& origin) override {
    return vantry_core::apply_decision_row(conn, decision, op_id, origin);
  }
  base::Result<CompareResult> compare_versions(VantryShared&, const std::vector<std::string>&) override {
    return base::fail("song organisation is not available yet");
  }
};

}  // namespace

std::shared_ptr<SongOrganisation> default_song_organisation() {
  return std::make_shared<PendingSongOrganisation>();
}

}  // namespace vantry_core
