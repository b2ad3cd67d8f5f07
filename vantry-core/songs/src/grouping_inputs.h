#pragma once
// What a regroup pass (and the library snapshot) reads of the library
// database: the ready assets with their present files, the stored decisions,
// the existing songs and versions, the artist name (the pair probabilities
// are in key_pair_scores.h).
//
// Every read runs on the connection it is given and writes nothing. A read either returns all its rows or
// SQLite's error unchanged.
//
// Texts are ordered by their UTF-8 bytes, the shorter first on a common
// prefix: std::string's own comparison does exactly that.

#include <cstdint>
#include <functional>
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
#include "vantry_core/key_pair_scores.h"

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

// Ready assets with at least one present file that is not an online-only
// placeholder, in ascending key order.
base::Result<std::vector<GroupingAsset>> load_grouping_inputs(base::sql::Connection& conn);

// The two reads behind load_grouping_inputs, for a caller that keeps less of
// each row than a GroupingAsset (the library snapshot). Either fails with
// SQLite's error unchanged. The views in a row are valid only during visit.

// A present, fingerprinted file that is not an online-only placeholder.
// Its export time is read only when asked for (the snapshot has no use for
// it); otherwise it is none.
struct PresentFileRow {
  std::string_view fingerprint;  // the asset key it belongs to
  std::string_view path;         // as AssetFile::path
  std::string_view name;
  std::string_view first_seen_at;
  std::optional<std::string_view> exported_at;
};
base::Status for_each_present_file(base::sql::Connection& conn, const std::function<void(const PresentFileRow&)>& visit,
                                   bool export_times = true);

// Which facts of a ready asset a reader needs, each read only by its own
// reader: the pass's (silence and PCM hash) in ascending key order, or the
// library snapshot's (stored tempo and loudness) in the table's own order,
// which is cheaper.
enum class ReadyAssetFacts { Grouping, Snapshot };

// A ready asset. Only those with a present file count as grouping inputs:
// that is the caller's check. Facts of the other reader stay at their
// defaults. A NULL key reads as an empty text.
struct ReadyAssetRow {
  std::string_view key;
  bool key_is_null = false;
  float duration_s = 0;  // 0 when unknown
  bool silent = false;
  std::optional<std::string_view> pcm_hash;
  std::optional<double> bpm, downbeat_s, tempo_conf, lufs_integrated;
};
base::Status for_each_ready_asset(base::sql::Connection& conn, const std::function<void(const ReadyAssetRow&)>& visit,
                                  ReadyAssetFacts facts = ReadyAssetFacts::Grouping);

// Every stored decision, oldest first (created_at, then id).
base::Result<std::vector<DecisionRow>> load_decision_rows(base::sql::Connection& conn);

// asset_key -> song_id of every versions row.
base::Result<std::unordered_map<std::string, std::string>> load_existing_versions(base::sql::Connection& conn);

// id -> the song's name, name source and creation time.
base::Result<std::unordered_map<std::string, ExistingSong>> load_existing_songs(base::sql::Connection& conn);

// The "artist_name" setting; nothing when it is not set.
base::Result<std::optional<std::string>> load_artist_name(base::sql::Connection& conn);

// The file that names the asset: the most recently first seen, the smallest
// path among equals.
const AssetFile& representative_file(const GroupingAsset& asset);

// The rule behind representative_file: walking the files in list order, does
// the file (seen, path) replace the current choice?
inline bool replaces_representative(std::string_view seen, std::string_view path, std::string_view best_seen,
                                    std::string_view best_path) {
  return seen > best_seen || (seen == best_seen && path <= best_path);
}

// The smallest export time among the asset's files; nothing when none has one.
std::optional<std::string> earliest_export_time(const GroupingAsset& asset);

// The two keys with the smaller first.
std::pair<std::string, std::string> ordered_pair(std::string_view a, std::string_view b);

}  // namespace vantry_core
