#pragma once
// What the core calls of the song organisation. Each operation that takes
// the connection is called with the core's connection lock held, except
// compare_versions, which takes the lock itself.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "vantry_core/compare_result.h"
#include "vantry_core/decisions.h"
#include "vantry_core/library_view.h"
#include "base/sqlite.h"

namespace vantry_core {

class GroupingEngine;
struct VantryShared;

class SongOrganisation {
 public:
  virtual ~SongOrganisation() = default;
  // Rebuilds songs, versions and set-aside items in one transaction; true
  // only when the digest of the result changed.
  virtual base::Result<bool> regroup(base::sql::Connection& conn, const GroupingEngine& engine,
                                     const std::optional<RegroupHint>& hint) = 0;
  virtual base::Result<LibraryView> build_library(base::sql::Connection& conn,
                                                  const std::filesystem::path& listen_dir) = 0;
  virtual base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                           const std::string& op_id,
                                                           const std::string& origin) = 0;
  // No lock held by the caller.
  virtual base::Result<CompareResult> compare_versions(VantryShared& shared,
                                                       const std::vector<std::string>& keys) = 0;
};

// The song organisation the core uses unless a test injects another.
std::shared_ptr<SongOrganisation> default_song_organisation();

// Stores now as "library_updated_at". Sends no event.
base::Status mark_library_updated(base::sql::Connection& conn);

}  // namespace vantry_core
