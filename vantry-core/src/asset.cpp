#include "asset.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "grouping/beats.h"
#include "engine.h"
#include "media.h"

namespace vantry_core {
namespace fs = std::filesystem;

namespace {

std::optional<double> finite(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

}  // namespace

namespace {

class RealProcessing final : public AssetProcessing {
 public:
  base::Status store_ready_asset(VantryShared& shared, const fs::path& path, const std::string& key) const override {
    return vantry_core::store_ready_asset(shared, path, key);
  }
  base::Status score_pairs(VantryShared& shared, const std::string& key) const override {
    return vantry_core::score_pairs(shared, key);
  }
};

}  // namespace

std::shared_ptr<const AssetProcessing> make_asset_processing() { return std::make_shared<RealProcessing>(); }

float downbeat_on_listening_copy(float priming_samples, float bpm, float downbeat_s) {
  const double x = static_cast<double>(priming_samples / 44100.0f + downbeat_s);
  const double bar = 60.0 / static_cast<double>(bpm) * 4.0;
  double r = std::fmod(x, bar);
  if (r < 0) r += std::fabs(bar);
  double d = std::round(r * 1000.0) / 1000.0;
  if (!(d < bar)) d = 0.0;
  return static_cast<float>(d);
}

base::Status store_ready_asset(VantryShared& shared, const fs::path& path, const std::string& key) {
  // Features and tempo are computed while FFmpeg still encodes the
  // listening copy; process_media calls back before it succeeds.
  EngineAnalysis analysis;
  std::optional<grouping::TempoEstimate> estimate;
  auto media = VANTRY_TRY(process_media(shared.ffmpeg, path, shared.cache, key, &shared.children,
                                        [&](std::span<const float> samples) {
                                          analysis = shared.engine->analyse(samples);
                                          estimate = grouping::analyze_tempo(samples);
                                        }));
  media.samples = {};
  const float priming = probe_aac_encoder(shared.ffmpeg) == "aac_at" ? 2112.0f : 1024.0f;

  std::optional<double> bpm, downbeat, conf;
  if (estimate) {
    bpm = static_cast<double>(estimate->bpm);
    downbeat = static_cast<double>(downbeat_on_listening_copy(priming, estimate->bpm, estimate->downbeat_s));
    conf = static_cast<double>(estimate->tempo_conf);
  }

  // process_media accepted the key, so it has the asset-key form.
  const AssetFiles files = *shared.cache.of(key);
  VANTRY_CHECK(base::create_directories(shared.cache.features()));
  const fs::path& features_path = files.feature_file;
  VANTRY_CHECK(base::write_file_atomically(files.feature_file_tmp, features_path, analysis.bytes));

  {
    std::lock_guard guard(shared.db.lock);
    auto stmt = VANTRY_TRY(shared.db.conn.prepare(
        "INSERT OR REPLACE INTO assets (key, status, duration_s, sample_rate, channels, lufs_integrated, true_peak_db,\n"
        "                pcm_hash, stream_path, index_path, features_path, silent, error, processed_at,\n"
        "                bpm, downbeat_s, tempo_conf, tempo_version)\n"
        "             VALUES (?1, 'ready', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, ?13, ?14, ?15, ?16)"));
    auto opt_int = [](const std::optional<uint32_t>& v) {
      return v ? std::optional<int64_t>(*v) : std::optional<int64_t>{};
    };
    stmt.bind(1, key)
        .bind(2, static_cast<double>(analysis.duration_s))
        .bind(3, opt_int(media.stream_info.sample_rate))
        .bind(4, opt_int(media.stream_info.channels))
        .bind(5, finite(media.loudness.lufs_integrated))
        .bind(6, finite(media.loudness.true_peak_db))
        .bind(7, media.pcm_hash)
        .bind(8, media.stream_path.string())
        .bind(9, media.index_path.string())
        .bind(10, features_path.string())
        .bind(11, int64_t{analysis.silent ? 1 : 0})
        .bind(12, base::now_rfc3339())
        .bind(13, bpm)
        .bind(14, downbeat)
        .bind(15, conf)
        .bind(16, int64_t{grouping::kTempoVersion});
    VANTRY_CHECK(stmt.run());
  }
  shared.loaded_features.put(key, analysis.handle);
  return {};
}

base::Status score_pairs(VantryShared& shared, const std::string& key) {
  std::vector<std::string> others;
  {
    std::lock_guard guard(shared.scored.lock);
    shared.scored.keys.insert(key);
    for (const auto& k : shared.scored.keys)
      if (k != key) others.push_back(k);
  }
  // The keys already scored with this one, from the memory, which holds
  // what the table holds: the table's asset_b has no index, so asking it
  // would scan every row under the connection lock.
  // Closing the core leaves the pairs missing, for the next start's check.
  if (auto r = shared.pair_scores.load(shared.data_dir, shared.stop_requested); !r)
    return shared.stop_requested ? base::Status{} : r;
  std::vector<std::string> partners;
  {
    std::shared_lock scores_guard(shared.pair_scores.lock);
    const std::vector<std::string> done = shared.pair_scores.scores.partners_of(key);  // byte order
    for (auto& k : others)
      if (!std::binary_search(done.begin(), done.end(), k)) partners.push_back(k);
  }
  if (partners.empty()) return {};

  const FeatureSources sources{shared.loaded_features, shared.cache, *shared.engine, shared.db, shared.scored};
  auto mine = load_features(sources, key);
  if (!mine) return {};
  struct Row {
    std::string a, b;
    float p;
    std::string signals;
  };
  // Each partner's score lands in its own slot, so the rows and their order
  // are the same however the work was shared out.
  std::vector<std::optional<Row>> slots(partners.size());
  const unsigned logical = shared.options.logical_processors;
  const unsigned threads = std::max(1u, logical ? logical : std::thread::hardware_concurrency());
  shared.scoring.run(partners.size(), threads, [&](size_t i) {
    if (shared.stop_requested.load(std::memory_order_relaxed)) return;
    const std::string& partner = partners[i];
    auto theirs = load_features(sources, partner);
    if (!theirs) return;
    PairScore s = shared.engine->score(*mine, *theirs);
    const bool first = key < partner;
    slots[i] = Row{first ? key : partner, first ? partner : key, s.p, std::move(s.signals)};
  });
  std::vector<Row> rows;
  for (auto& slot : slots)
    if (slot) rows.push_back(std::move(*slot));

  // Held across the commit and the memory's update, so a regroup pass never
  // sees a snapshot with pairs the memory lacks.
  std::unique_lock scores_guard(shared.pair_scores.lock);
  {
    std::lock_guard guard(shared.db.lock);
    auto tx = VANTRY_TRY(base::sql::Transaction::begin(shared.db.conn));
    auto ins = VANTRY_TRY(
        shared.db.conn.prepare("INSERT OR REPLACE INTO pair_scores (asset_a, asset_b, p, signals) VALUES (?1, ?2, ?3, ?4)"));
    for (const auto& r : rows) {
      ins.reset();
      VANTRY_CHECK(ins.bind(1, r.a).bind(2, r.b).bind(3, static_cast<double>(r.p)).bind(4, r.signals).run());
    }
    VANTRY_CHECK(tx.commit());
  }
  if (shared.pair_scores.loaded) {
    // The stored p is the float widened, so it reads back as this float.
    for (const auto& r : rows) shared.pair_scores.scores.add(r.a, r.b, r.p);
    shared.pair_scores.scores.finish();
  }
  return {};
}

base::Status ensure_pair_scores(VantryShared& shared) {
  // At the worker's start, so the first regroup pass need not load them.
  if (auto r = shared.pair_scores.load(shared.data_dir, shared.stop_requested); !r)
    return shared.stop_requested ? base::Status{} : r;
  std::vector<std::string> keys;
  {
    std::lock_guard guard(shared.scored.lock);
    keys.assign(shared.scored.keys.begin(), shared.scored.keys.end());
  }
  // Only pairs among the scored keys count: rows of assets that no longer
  // take part would otherwise hide pairs that a crash left missing.
  int64_t count = 0;
  {
    std::shared_lock scores_guard(shared.pair_scores.lock);
    count = shared.pair_scores.scores.pairs_among(keys);
  }
  const int64_t n = static_cast<int64_t>(keys.size());
  if (count >= n * (n - 1) / 2) return {};
  for (const auto& k : keys) {
    if (shared.stop_requested) break;
    VANTRY_CHECK(shared.processing->score_pairs(shared, k));
  }
  return {};
}

}  // namespace vantry_core
