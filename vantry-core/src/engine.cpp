/*
 * Connects the core to the grouping code: samples become features, two feature handles become a
 * pair score, and scored assets become clusters, with one fixed set of model parameters. Features
 * travel in two forms, as bytes for a feature file and as a type-erased handle in memory;
 * load_features looks in memory first, then turns the file's bytes back into a handle. Analysing,
 * loading and scoring in the engine use no mutable members, while clustering reuses memory kept
 * between passes under one mutex.
 */
#include "engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "grouping/feature_cache.h"
#include "grouping/pairs.h"
#include "shared.h"

namespace vantry_core {
namespace {

class Engine final : public GroupingEngine {
 public:
  explicit Engine(grouping::GroupingModel model) : model_(model) {}

  EngineAnalysis analyse(std::span<const float> samples) const override {
    grouping::Features f = grouping::extract_features(samples);
    EngineAnalysis out;
    out.bytes = grouping::encode_feature_cache(f);
    out.duration_s = f.duration_s;
    out.silent = is_silent_level(f.level_p95_db);
    // This moves the features away, so the bytes, duration and silence have to be taken from f
    // first.
    out.handle = std::make_shared<const std::any>(std::move(f));
    return out;
  }

  base::Result<FeatureHandle> load(std::span<const uint8_t> bytes) const override {
    auto decoded = grouping::decode_feature_cache(bytes);
    if (!decoded) return base::fail(decoded.error().display());
    return FeatureHandle(std::make_shared<const std::any>(std::move(*decoded)));
  }

  PairScore score(const FeatureHandle& a, const FeatureHandle& b) const override {
    const grouping::Features* fa = features_of(a);
    const grouping::Features* fb = features_of(b);
    // A handle without Features gives 0 and no signals. A pair whose probability is not finite
    // also gets 0, but keeps its signals.
    if (!fa || !fb) return PairScore{0.0f, "{}"};
    const grouping::PairSignals signals = grouping::compute_pair_signals(*fa, *fb);
    float p = grouping::pair_probability(signals, model_);
    if (!std::isfinite(p)) p = 0.0f;
    return PairScore{p, pair_signals_json(signals)};
  }

  std::vector<grouping::Cluster> cluster(std::span<const grouping::ClusterAsset> assets,
                                         const grouping::PairScoreMap& pairs,
                                         const grouping::ClusterConstraints& constraints) const override {
    // Passes run one at a time, so the kept tables are nearly always free;
    // a call that finds them taken clusters with tables of its own.
    grouping::ClusterTables tables;
    {
      std::lock_guard guard(tables_lock_);
      tables = std::move(kept_tables_);
    }
    // Runs outside the lock, so overlapping calls can cluster at the same time, each on its own
    // tables.
    std::vector<grouping::Cluster> clusters = grouping::cluster_versions(assets, pairs, constraints, model_, tables);
    std::lock_guard guard(tables_lock_);
    // When calls overlap, the larger set of tables is the one kept for the next pass, and the
    // smaller is dropped.
    if (tables.held_bytes() >= kept_tables_.held_bytes()) kept_tables_ = std::move(tables);
    return clusters;
  }

  grouping::PairScoreMap empty_pair_map() const override {
    std::lock_guard guard(tables_lock_);
    grouping::PairScoreMap out = std::move(kept_pairs_);
    // keep_pair_map stores the map unchanged, so it still holds the scores of the earlier pass
    // until it is cleared here.
    out.clear();
    return out;
  }

  void keep_pair_map(grouping::PairScoreMap&& pairs) const override {
    std::lock_guard guard(tables_lock_);
    if (pairs.capacity() >= kept_pairs_.capacity()) kept_pairs_ = std::move(pairs);
  }

 private:
  const grouping::GroupingModel model_;
  // The clustering's tables and the pair list's room between passes: the
  // next pass over a library of about the same size needs no new memory.
  mutable std::mutex tables_lock_;  // guards kept_tables_ and kept_pairs_
  mutable grouping::ClusterTables kept_tables_;
  mutable grouping::PairScoreMap kept_pairs_;
};

}  // namespace

std::string pair_signals_json(const grouping::PairSignals& s) {
  const auto num = [](float v) { return base::json::f64(static_cast<double>(v)); };
  std::string out = "{\"nidMel\":" + num(s.s_mel);
  out += ",\"nidOn\":" + num(s.s_on);
  out += ",\"q\":" + (s.q ? num(*s.q) : std::string("null"));
  out += ",\"tempoD\":" + num(s.tempo_d) + "}";
  return out;
}

bool is_silent_level(float level_p95_db) { return level_p95_db < -40.0f; }

const grouping::Features* features_of(const FeatureHandle& handle) {
  // The pointer form of any_cast gives null for another type instead of throwing.
  return handle ? std::any_cast<grouping::Features>(handle.get()) : nullptr;
}

std::shared_ptr<const GroupingEngine> make_grouping_engine(grouping::GroupingModel model) {
  return std::make_shared<const Engine>(model);
}

std::optional<FeatureHandle> load_features(const FeatureSources& from, const std::string& key) {
  if (auto held = from.loaded.get(key)) return held;
  const auto files = from.cache.of(key);
  if (!files) return std::nullopt;
  const auto bytes = base::read_file(files->feature_file);
  if (!bytes) {
    // A missing file says nothing. One that is there but does not read is
    // told once: pair scoring asks for it again with every new export.
    const bool missing = bytes.error().code() == std::errc::no_such_file_or_directory;
    // An unreadable file changes neither the asset's status nor the scored keys; here only bytes
    // that fail to decode do that.
    if (!missing && from.loaded.note_unreadable(key))
      base::log::get("vantry_core")
          ->warn("reading {} failed: {} (not scored against new exports)", files->feature_file.string(),
                 bytes.error().display());
    return std::nullopt;
  }
  auto handle = from.engine.load(*bytes);
  if (handle) {
    from.loaded.put(key, *handle);
    return *handle;
  }
  const auto log = base::log::get("vantry_core");
  log->info("features for {} need rebuilding: {}", key, handle.error().display());
  {
    std::lock_guard guard(from.db.lock);
    // The lambda gives VANTRY_TRY a Status to return from, so a failed update is only logged and
    // the key still leaves the scored keys below.
    const base::Status stale = [&]() -> base::Status {
      auto stmt = VANTRY_TRY(from.db.conn.prepare("UPDATE assets SET status = 'stale' WHERE key = ?1"));
      return stmt.bind(1, key).run();
    }();
    if (!stale) log->warn("marking {} for processing again: {}", key, stale.error().display());
  }
  // The connection lock ended with the block above, so the two locks are not held together.
  std::lock_guard guard(from.scored.lock);
  from.scored.keys.erase(key);
  return std::nullopt;
}

}  // namespace vantry_core
