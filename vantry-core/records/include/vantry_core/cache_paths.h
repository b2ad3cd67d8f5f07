#pragma once
// The cache layout: every path of the cache folder that belongs to an asset
// is built here from its key, and only from a key of the asset-key form, so
// a key read from the database or sent by a caller never leads out of the
// cache.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_core {

// True only for the asset-key form: 32 lowercase hex digits, "-", and 1 to
// 20 decimal digits.
bool is_asset_key(std::string_view text);

// The cache files of one asset. Each is written under its temporary name and
// renamed into place, so a reader never sees a partial file.
struct AssetFiles {
  std::filesystem::path listening_copy;      // listen/{key}.m4a
  std::filesystem::path fragment_index;      // listen/{key}.json
  std::filesystem::path feature_file;        // features/{key}.feat
  std::filesystem::path listening_copy_tmp;  // listen/{key}.tmp.m4a
  std::filesystem::path fragment_index_tmp;  // listen/{key}.tmp.json
  std::filesystem::path feature_file_tmp;    // features/{key}.feat.tmp
};

// The cache folder's layout: listening copies and their fragment indexes in
// "listen", feature files in "features". No file-system access.
class CachePaths {
 public:
  CachePaths() = default;
  explicit CachePaths(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& listen() const { return listen_; }
  const std::filesystem::path& features() const { return features_; }

  // None unless `key` has the asset-key form.
  std::optional<AssetFiles> of(std::string_view key) const;
  // "{key}.m4a", the listening copy's name inside listen(); none unless `key`
  // has the asset-key form.
  static std::optional<std::string> listening_copy_name(std::string_view key);
  // The key whose listening copy has this name; none for any other name.
  static std::optional<std::string_view> listening_copy_key(std::string_view name);

 private:
  std::filesystem::path root_, listen_, features_;
};

}  // namespace vantry_core
