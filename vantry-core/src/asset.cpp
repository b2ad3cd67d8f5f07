#include "vantry_core/asset.h"

namespace vantry_core {

base::Status store_ready_asset(VantryShared& shared, const std::filesystem::path& path, const std::string& key) {
  if (shared.options.store_ready_asset) return shared.options.store_ready_asset(shared, path, key);
  return base::fail("asset processing is not available yet");
}

base::Status score_pairs(VantryShared& shared, const std::string& key) {
  if (shared.options.score_pairs) return shared.options.score_pairs(shared, key);
  return {};
}

base::Status ensure_pair_scores(VantryShared&) { return {}; }

}  // namespace vantry_core
