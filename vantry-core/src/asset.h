#pragma once
// Processing of one new asset, and pair scoring.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "shared.h"

namespace vantry_core {

// The processing of one new asset and its pair scoring, as the processors
// and the start-up pair check reach them; injected through
// VantryOptions::processing as the grouping engine is.
class AssetProcessing {
 public:
  virtual ~AssetProcessing() = default;
  virtual base::Status store_ready_asset(VantryShared& shared, const std::filesystem::path& path,
                                         const std::string& key) const = 0;
  virtual base::Status score_pairs(VantryShared& shared, const std::string& key) const = 0;
};

// The real processing: store_ready_asset and score_pairs below.
std::shared_ptr<const AssetProcessing> make_asset_processing();

// One FFmpeg run, fragment index, features and tempo; the asset row stored
// as ready. No lock held by the caller.
base::Status store_ready_asset(VantryShared& shared, const std::filesystem::path& path, const std::string& key);

// Scores the asset against every other scored key without a score.
// Once stop_requested is set, partners not yet begun are left unscored; the
// rows of those scored are stored. Loads the pair scores into memory if
// nothing did yet and takes the already scored partners from there; the rows
// are committed, and added to the memory, under pair_scores.lock held
// exclusively.
base::Status score_pairs(VantryShared& shared, const std::string& key);

// The analysed downbeat moved onto the listening copy's timeline, which
// starts with the encoder's priming; within one 4-beat bar, to the millisecond.
float downbeat_on_listening_copy(float priming_samples, float bpm, float downbeat_s);

// Loads the pair scores into memory, then fills in pairs missing among
// the scored keys (through shared.processing); run on the worker's "vantry-pairs" thread at start, beside
// the first scans. Ends early, without failing, once stop_requested is set.
base::Status ensure_pair_scores(VantryShared& shared);

}  // namespace vantry_core
