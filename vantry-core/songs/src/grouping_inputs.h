#pragma once
// What a regroup pass (and the library snapshot) reads of the library
// database: the ready assets with their present files, the stored decisions,
// the pair probabilities, the existing songs and versions, the artist name.
//
// Every read runs on the caller's connection, with the connection lock held
// by the caller, and writes nothing. A read either returns all its rows or
// SQLite's error unchanged.
//
// Texts are ordered by their UTF-8 bytes, the shorter first on a common
// prefix: std::string's own comparison does exactly that.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"

namespace vantry_core {

// One present file of an asset.
struct AssetFile {
  std::string path;  // watch folder joined with the relative path; invalid UTF-8 replaced by U+FFFD
  std::string name;  // as stored
  std::string first_seen_at;
  std::optional<std::string> exported_at;
  bool operator==(const AssetFile&) const = default;
};

// One ready asset that still has a present, non-placeholder file.
struct GroupingAsset {
  std::string key;
  std::vector<AssetFile> files;  // never empty, in query order
  std::optional<std::string> pcm_hash;
  float duration_s = 0;  // 0 when unknown
  bool silent = false;
};

// One stored decision as the pass reads it. Unparsable keys read as an empty
// list and an unparsable value as null; neither is an error.
struct DecisionRow {
  std::string kind;
  std::vector<std::string> asset_keys;
  std::optional<std::string> song_id;
  nlohmann::json value;
};

// The asset keys of a stored JSON array of strings; anything else reads as
// an empty list.
std::vector<std::string> parse_key_list(const std::string& text);

struct ExistingSong {
  std::string display_name;
  std::string name_source;
  std::string created_at;
};

// The stored pair probabilities by ordered key pair. Keys are interned and
// each pair is kept with its smaller key, so a library where every pair is
// scored costs 8 bytes a pair.
class KeyPairScores {
 public:
  struct Partner {
    uint32_t b = 0;  // key id
    float p = 0;
  };

  // Adds a row as stored. Not visible to lookups until finish().
  void add(std::string_view a, std::string_view b, float p);
  // Renumbers the keys in byte order and sorts the rows. A row whose first
  // key is not the smaller can never be looked up and is dropped; of a pair
  // added twice the lower p counts. A non-number p counts as 0.
  void finish();

  // p of exactly this stored pair, 0 when there is none.
  float stored(std::string_view a, std::string_view b) const;

  std::optional<uint32_t> id_of(std::string_view key) const;
  const std::string& key_of(uint32_t id) const { return keys_[id]; }
  size_t key_count() const { return keys_.size(); }
  // After finish(): the pairs of key id a with the keys after it, ascending
  // by their ids; ids follow the keys' byte order.
  std::span<const Partner> partners(uint32_t a) const { return partners_[a]; }
  size_t pair_count() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  uint32_t intern(std::string_view key);

  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<std::string> keys_;
  std::vector<std::vector<Partner>> partners_;  // by key id of the first key
  // Stored rows come in runs that share a key: the last two keys interned.
  uint32_t recent_[2] = {0, 0};
  size_t recent_count_ = 0;
};

// Ready assets with at least one present file that is not an online-only
// placeholder, in ascending key order.
base::Result<std::vector<GroupingAsset>> load_grouping_inputs(base::sql::Connection& conn);

// Every stored decision, oldest first (created_at, then id).
base::Result<std::vector<DecisionRow>> load_decision_rows(base::sql::Connection& conn);

// Every pair_scores row; finished.
base::Result<KeyPairScores> load_pair_scores(base::sql::Connection& conn);

// asset_key -> song_id of every versions row.
base::Result<std::unordered_map<std::string, std::string>> load_existing_versions(base::sql::Connection& conn);

// id -> the song's name, name source and creation time.
base::Result<std::unordered_map<std::string, ExistingSong>> load_existing_songs(base::sql::Connection& conn);

// The "artist_name" setting; nothing when it is not set.
base::Result<std::optional<std::string>> load_artist_name(base::sql::Connection& conn);

// The file that names the asset: the most recently first seen, the smallest
// path among equals.
const AssetFile& representative_file(const GroupingAsset& asset);

// The smallest export time among the asset's files; nothing when none has one.
std::optional<std::string> earliest_export_time(const GroupingAsset& asset);

// The two keys with the smaller first.
std::pair<std::string, std::string> ordered_pair(std::string_view a, std::string_view b);

// p of the two keys in either order; 0 when the pair was never scored.
float pair_score(const KeyPairScores& scores, std::string_view a, std::string_view b);

}  // namespace vantry_core
