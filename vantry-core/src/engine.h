#pragma once
// The one interface through which the core reaches the audio similarity
// engine: analyse a recording, load stored features, score a pair, cluster.
// Implementations are immutable and shared by all threads of the core (the
// real engine keeps the clustering's tables of its last call for the next,
// which changes no result).

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "grouping/cluster.h"
#include "grouping/features.h"
#include "grouping/model.h"
#include "grouping/pairs.h"
#include "loaded_features.h"
#include "scored_keys.h"
#include "shared_database.h"
#include "vantry_core/cache_paths.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

struct VantryShared;

// A shared, immutable, type-erased feature record. The real engine only puts
// grouping::Features in it.
using FeatureHandle = std::shared_ptr<const std::any>;

// The Features record a handle holds, or null when it holds something else.
const grouping::Features* features_of(const FeatureHandle& handle);

// Whether a recording at this 95th-percentile level counts as silent:
// strictly below -40 dB; a level that is not a number is not silent.
bool is_silent_level(float level_p95_db);

struct EngineAnalysis {
  std::vector<uint8_t> bytes;  // the feature-cache form
  FeatureHandle handle;
  float duration_s = 0;
  bool silent = false;  // 95th-percentile level strictly below -40 dB
};

struct PairScore {
  float p = 0;          // never non-finite
  std::string signals;  // compact JSON object text, "{}" when nothing was computed
};

// Its clustering is what a regroup pass asks of it (the seam's ClusteringEngine).
class GroupingEngine : public ClusteringEngine {
 public:
  virtual EngineAnalysis analyse(std::span<const float> samples) const = 0;
  // Fails with the feature-cache error's text.
  virtual base::Result<FeatureHandle> load(std::span<const uint8_t> bytes) const = 0;
  virtual PairScore score(const FeatureHandle& a, const FeatureHandle& b) const = 0;
};

// The stored form of a pair's signals: {"nidMel":..,"nidOn":..,"q":..,
// "tempoD":..}, each value widened to double, non-finite (and an absent q)
// as null.
std::string pair_signals_json(const grouping::PairSignals& signals);

// The engine over the given model parameters.
std::shared_ptr<const GroupingEngine> make_grouping_engine(grouping::GroupingModel model = {});

// The parts of the shared state that loading features reads and marks.
struct FeatureSources {
  LoadedFeatures& loaded;
  const CachePaths& cache;
  const GroupingEngine& engine;
  SharedDatabase& db;  // a stale asset is marked here
  ScoredKeys& scored;  // and leaves these
};

// Loaded features of an asset, from memory or its feature file (then held in
// memory, within the cap). A feature file that does not decode makes the
// asset stale and takes it out of pair scoring (logged under "vantry_core").
// One that is there but cannot be read gives nothing and is logged once
// until the key's record is held again; a missing one, or a key not of the
// asset-key form, gives nothing quietly. Takes the loaded-features,
// connection and scored-keys locks, one at a time; the caller holds none.
std::optional<FeatureHandle> load_features(const FeatureSources& from, const std::string& key);

}  // namespace vantry_core
