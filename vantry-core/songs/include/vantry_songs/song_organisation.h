#pragma once
// The seam between the library core and the song organisation: what the
// core calls of it, and all it is given of the core in return (the
// connection, the clustering, and for the regroup pass and the comparison a
// small context), besides the records in vantry_core/. Each operation that
// takes the connection is called with the core's connection lock held,
// except regroup and compare_versions, which take the lock themselves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "grouping/cluster.h"
#include "grouping/pairs.h"
#include "vantry_core/cache_paths.h"
#include "vantry_core/compare_result.h"
#include "vantry_core/decisions.h"
#include "vantry_core/key_pair_scores.h"
#include "vantry_core/library_view.h"

namespace vantry_core {

// What a regroup pass asks of the grouping engine: the clustering, and the
// room of its pair map kept from one pass to the next.
class ClusteringEngine {
 public:
  virtual ~ClusteringEngine() = default;
  virtual std::vector<grouping::Cluster> cluster(std::span<const grouping::ClusterAsset> assets,
                                                 const grouping::PairScoreMap& pairs,
                                                 const grouping::ClusterConstraints& constraints) const = 0;
  // An empty pair map with the room of the last one handed back, so that a
  // pass fills memory it already has instead of a new n^2/2 list; and the
  // hand-back once the pass has clustered. Either may be a no-op.
  virtual grouping::PairScoreMap empty_pair_map() const { return {}; }
  virtual void keep_pair_map(grouping::PairScoreMap&& /*pairs*/) const {}
};

// What a stored merge or move asks of the next regroup pass: keep these
// versions together under this song id.
struct RegroupHint {
  std::string song_id;
  std::vector<std::string> asset_keys;
  bool operator==(const RegroupHint&) const = default;
};

// Outcome of storing a decision; a failure is the error side of the result.
struct DecisionOutcome {
  enum class Kind { Duplicate, Stored };
  Kind kind = Kind::Stored;
  std::optional<RegroupHint> hint;
};

// Called with each piece of decoded samples in order, on the thread that
// decodes.
using DecodedPieces = std::function<void(std::span<const float> samples)>;
// Decodes a listening copy to the analysis samples, handing them to `take`
// as they come; the number of samples. Called on several threads at once.
using DecodeListeningCopy =
    std::function<base::Result<std::uint64_t>(const std::filesystem::path& copy, const DecodedPieces& take)>;

// What the comparison needs of the core. The references outlive the call.
struct CompareContext {
  base::sql::Connection& conn;
  std::mutex& conn_lock;  // guards conn; not held by the caller
  const CachePaths& cache;  // listening copies are read from it
  DecodeListeningCopy decode;  // a stop of the core ends every decode
};

// What a regroup pass needs of the core. The references outlive the call.
struct RegroupContext {
  // Read-only, on the same database; used by nothing but the pass, whose
  // reads run on it in one read transaction (one snapshot).
  base::sql::Connection& reader;
  base::sql::Connection& conn;  // the core's connection, for the pass's write
  std::mutex& conn_lock;        // guards conn; not held by the caller
  // The pair_scores table in memory. Whoever commits pair rows holds the
  // lock exclusively until the memory has them too, so the pass, holding it
  // shared from before its snapshot until its plan is made, sees exactly
  // the pairs of its snapshot.
  const KeyPairScores& pair_scores;
  std::shared_mutex& pair_scores_lock;
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // the pass time
};

// An entry of the listen folder as its listing gave it.
struct ListenEntry {
  std::string_view name;
  base::FileType type = base::FileType::Unknown;
};

class SongOrganisation {
 public:
  virtual ~SongOrganisation() = default;
  // Rebuilds songs, versions and set-aside items in one transaction; true
  // only when the digest of the result changed. The caller holds the
  // regroup lock and neither the connection lock nor the pair scores' lock.
  virtual base::Result<bool> regroup(const RegroupContext& context, const ClusteringEngine& engine,
                                     const std::optional<RegroupHint>& hint) = 0;
  // `listen`, when given, is every entry of the listen folder as the
  // caller has just read them, so that the folder is not read twice.
  virtual base::Result<LibraryView> build_library(base::sql::Connection& conn, const CachePaths& cache,
                                                  std::optional<std::span<const ListenEntry>> listen) = 0;
  virtual base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                           const std::string& op_id,
                                                           const std::string& origin) = 0;
  // No lock held by the caller.
  virtual base::Result<CompareResult> compare_versions(const CompareContext& context,
                                                       const std::vector<std::string>& keys) = 0;
  // Stores the time as "library_updated_at", for a change no regroup pass
  // made (a tempo). Sends no event.
  virtual base::Status mark_library_updated(base::sql::Connection& conn, std::chrono::system_clock::time_point now);
};

// The song organisation the core uses unless a test injects another.
std::shared_ptr<SongOrganisation> default_song_organisation();

}  // namespace vantry_core
