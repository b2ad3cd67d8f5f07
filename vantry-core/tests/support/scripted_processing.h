#pragma once
// Asset processing whose steps a test scripts; a step left empty does the
// real work.

#include <filesystem>
#include <functional>
#include <string>

#include "asset.h"

namespace vantry_test {

class ScriptedProcessing final : public vantry_core::AssetProcessing {
 public:
  using Store = std::function<base::Status(vantry_core::VantryShared&, const std::filesystem::path&, const std::string&)>;
  using Score = std::function<base::Status(vantry_core::VantryShared&, const std::string&)>;

  ScriptedProcessing() = default;
  ScriptedProcessing(Store store_step, Score score_step) : store(std::move(store_step)), score(std::move(score_step)) {}

  // Set before the core's threads start.
  Store store;
  Score score;

  base::Status store_ready_asset(vantry_core::VantryShared& shared, const std::filesystem::path& path,
                                 const std::string& key) const override {
    return store ? store(shared, path, key) : vantry_core::store_ready_asset(shared, path, key);
  }
  base::Status score_pairs(vantry_core::VantryShared& shared, const std::string& key) const override {
    return score ? score(shared, key) : vantry_core::score_pairs(shared, key);
  }
};

// Scoring that scores nothing.
inline base::Status score_nothing(vantry_core::VantryShared&, const std::string&) { return {}; }

}  // namespace vantry_test
