#include "vantry_songs/song_organisation.h"

#include "base/time.h"
#include "compare.h"
#include "decision_rows.h"
#include "library.h"
#include "regroup.h"

namespace vantry_core {
namespace {

// The song organisation the core calls: the regroup pass, decisions, the
// library snapshot and the comparison.
class LibrarySongOrganisation final : public SongOrganisation {
 public:
  base::Result<bool> regroup(const RegroupContext& context, const ClusteringEngine& engine,
                             const std::optional<RegroupHint>& hint) override {
    return vantry_core::regroup(context, engine, hint);
  }
  base::Result<LibraryView> build_library(base::sql::Connection& conn, const CachePaths& cache,
                                          std::optional<std::span<const ListenEntry>> listen) override {
    return vantry_core::build_library(conn, cache, listen);
  }
  base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                   const std::string& op_id, const std::string& origin) override {
    return vantry_core::apply_decision_row(conn, decision, op_id, origin);
  }
  base::Result<CompareResult> compare_versions(const CompareContext& context,
                                               const std::vector<std::string>& keys) override {
    return vantry_core::compare_versions(context, keys);
  }
};

}  // namespace

base::Status SongOrganisation::mark_library_updated(base::sql::Connection& conn,
                                                   std::chrono::system_clock::time_point now) {
  return store_library_updated_at(conn, rfc3339_of(now));
}

std::shared_ptr<SongOrganisation> default_song_organisation() {
  return std::make_shared<LibrarySongOrganisation>();
}

}  // namespace vantry_core
