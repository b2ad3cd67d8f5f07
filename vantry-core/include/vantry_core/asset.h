#pragma once
// Processing of one new asset, and pair scoring.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "vantry_core/shared.h"

namespace vantry_core {

// One FFmpeg run, fragment index, features and tempo; the asset row stored
// as ready. No lock held by the caller.
base::Status store_ready_asset(VantryShared& shared, const std::filesystem::path& path, const std::string& key);

// Scores the asset against every other asset of scored_keys without a score.
base::Status score_pairs(VantryShared& shared, const std::string& key);

// Fills in pairs missing among scored_keys; run by the worker at start.
base::Status ensure_pair_scores(VantryShared& shared);

}  // namespace vantry_core
