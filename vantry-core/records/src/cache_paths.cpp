/*
 * Checks asset keys and builds the cache file names that belong to one. The key test stands in
 * front of each name built or parsed here, so text of another shape gives nullopt and not a path.
 */
#include "vantry_core/cache_paths.h"

namespace vantry_core {
namespace fs = std::filesystem;

bool is_asset_key(std::string_view text) {
  // 32 lower-case hex digits, a dash and 1 to 20 decimal digits: 32 + 1 + 1 = 34, 32 + 1 + 20 =
  // 53. The size is tested first, so text[32] exists.
  if (text.size() < 34 || text.size() > 53 || text[32] != '-') return false;
  for (size_t i = 0; i < 32; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  for (size_t i = 33; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

CachePaths::CachePaths(fs::path root)
    : root_(std::move(root)), listen_(root_ / "listen"), features_(root_ / "features") {}

namespace {
constexpr std::string_view kListeningCopySuffix = ".m4a";
}

std::optional<std::string> CachePaths::listening_copy_name(std::string_view key) {
  if (!is_asset_key(key)) return std::nullopt;
  std::string name;
  name.reserve(key.size() + kListeningCopySuffix.size());
  name.append(key).append(kListeningCopySuffix);
  return name;
}

std::optional<std::string_view> CachePaths::listening_copy_key(std::string_view name) {
  if (!name.ends_with(kListeningCopySuffix)) return std::nullopt;
  name.remove_suffix(kListeningCopySuffix.size());
  // A name ending in ".tmp.m4a" has the suffix too, but what is left of it ends in ".tmp" and
  // fails here.
  if (!is_asset_key(name)) return std::nullopt;
  return name;
}

std::optional<AssetFiles> CachePaths::of(std::string_view key) const {
  if (!is_asset_key(key)) return std::nullopt;
  const std::string k(key);
  return AssetFiles{listen_ / *listening_copy_name(key), listen_ / (k + ".json"),     features_ / (k + ".feat"),
                    listen_ / (k + ".tmp.m4a"),         listen_ / (k + ".tmp.json"), features_ / (k + ".feat.tmp")};
}

}  // namespace vantry_core
