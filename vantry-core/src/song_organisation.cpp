#include "vantry_core/song_services.h"

namespace vantry_core {
namespace {

// Stands in until the regroup pass, decisions, snapshot and comparison are
// wired in: the library stays empty and decisions are refused.
class PendingSongOrganisation final : public SongOrganisation {
 public:
  base::Result<bool> regroup(sql::Connection&, const GroupingEngine&, const std::optional<RegroupHint>&) override {
    return false;
  }
  base::Result<LibraryView> build_library(sql::Connection&, const std::filesystem::path&) override {
    return LibraryView{};
  }
  base::Result<DecisionOutcome> apply_decision_row(sql::Connection&, const Decision&, const std::string&,
                                                   const std::string&) override {
    return base::fail("song organisation is not available yet");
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
