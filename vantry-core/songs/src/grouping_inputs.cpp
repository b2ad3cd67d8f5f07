/*
 * Reads the library database into plain records for grouping. Two row visitors, one over present
 * files and one over ready assets, hand each row to a callback, and load_grouping_inputs joins
 * them in memory by matching a file's fingerprint to an asset's key. The rows hold views into the
 * current statement row or a reused buffer, so a callback must copy what it keeps. Separate
 * loaders read decisions, versions, songs and the artist name, and small helpers at the end choose
 * among an asset's files or order a key pair.
 */
#include "grouping_inputs.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <tuple>

#include "base/text.h"

namespace vantry_core {
namespace {

// Parsing runs with exceptions off, so bad text comes back as a discarded value and is turned into
// null. Absent text, unparsable text and a stored JSON null therefore look the same to the caller.
nlohmann::json parse_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return nullptr;
  return json;
}

}  // namespace

std::vector<std::string> parse_key_list(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> keys;
  // Unparsable text ends here too, since a discarded value is not an array.
  if (!json.is_array()) return keys;
  for (const auto& item : json) {
    // One item of another type empties the whole list: ["a", 1] gives no keys, not just "a".
    if (!item.is_string()) return {};
    keys.push_back(item.get<std::string>());
  }
  return keys;
}


namespace {

// The is_transparent mark, together with std::equal_to<>, lets a map with string keys be searched
// by string_view without building a string for each lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// `folder` / `relative` as std::filesystem::path joins them on POSIX: an
// empty folder or an absolute relative part gives the relative part alone,
// otherwise a "/" goes between unless the folder ends with one. A string
// instead of a parsed path per file.
void join_path(std::string& out, std::string_view folder, std::string_view relative) {
  out.clear();
  if (folder.empty() || (!relative.empty() && relative.front() == '/')) {
    out.append(relative);
    return;
  }
  out.append(folder);
  // An empty relative part still gets the slash: "/music" with "" gives "/music/", while "/music/"
  // with "a.wav" gives "/music/a.wav".
  if (folder.back() != '/') out.push_back('/');
  out.append(relative);
}

// Names from disk are nearly always ASCII, which needs no repair.
bool is_ascii(std::string_view s) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass the test without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

base::Status for_each_present_file(base::sql::Connection& conn, const std::function<void(const PresentFileRow&)>& visit,
                                   bool export_times) {
  // The few watch folders are read once and found by id for each file, which
  // costs less than SQLite joining them row by row. As in a join, a file
  // whose folder row is missing (or whose id is NULL) is left out.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> folders;
  {
    auto w = VANTRY_TRY(conn.prepare("SELECT id, path FROM watch_folders WHERE id IS NOT NULL"));
    while (VANTRY_TRY(w.step())) folders.emplace(w.text(0), w.text(1));
  }
  // A column left out costs SQLite nothing per row.
  auto q = VANTRY_TRY(conn.prepare(
      export_times
          ? "SELECT fingerprint, watch_folder_id, relative_path, name, first_seen_at, exported_at FROM files "
            "WHERE missing_since IS NULL AND placeholder = 0 AND fingerprint IS NOT NULL AND watch_folder_id IS NOT NULL"
          : "SELECT fingerprint, watch_folder_id, relative_path, name, first_seen_at FROM files "
            "WHERE missing_since IS NULL AND placeholder = 0 AND fingerprint IS NOT NULL AND watch_folder_id IS NOT NULL"));
  // Declared outside the loop because row.path points into one of them during visit; the next file
  // may overwrite both.
  std::string path, repaired;
  const std::pair<const std::string, std::string>* folder = nullptr;  // the last file's, as files come in runs
  while (VANTRY_TRY(q.step())) {
    const std::string_view folder_id = q.text_view(1);
    // A run of files in one folder costs a single lookup. A file with an unknown folder is skipped
    // and leaves the last match in place, which is harmless because the ids are compared again for
    // the next file. The pointer stays good as the map no longer changes.
    if (!folder || folder->first != folder_id) {
      const auto it = folders.find(folder_id);
      if (it == folders.end()) continue;
      folder = &*it;
    }
    join_path(path, folder->second, q.text_view(2));
    PresentFileRow row;
    row.fingerprint = q.text_view(0);
    if (is_ascii(path)) {
      row.path = path;
    } else {
      repaired = base::text::repair_utf8(path);
      row.path = repaired;
    }
    row.name = q.text_view(3);
    row.first_seen_at = q.text_view(4);
    // Column 5 exists only in the longer query, so export_times has to be tested first.
    if (export_times && !q.is_null(5)) row.exported_at = q.text_view(5);
    visit(row);
  }
  return {};
}

base::Status for_each_ready_asset(base::sql::Connection& conn, const std::function<void(const ReadyAssetRow&)>& visit,
                                  ReadyAssetFacts facts) {
  // In key order SQLite walks the key index and looks each row up; in
  // table order it reads the rows as they lie.
  const bool grouping = facts == ReadyAssetFacts::Grouping;
  // Both queries agree on columns 0 and 1 only. From column 2 on the meaning depends on the query,
  // so a change to either list must be matched in the branch below.
  auto q = VANTRY_TRY(conn.prepare(
      grouping ? "SELECT key, duration_s, silent, pcm_hash FROM assets WHERE status = 'ready' ORDER BY key"
               : "SELECT key, duration_s, bpm, downbeat_s, tempo_conf, lufs_integrated FROM assets "
                 "WHERE status = 'ready'"));
  while (VANTRY_TRY(q.step())) {
    ReadyAssetRow row;
    row.key = q.text_view(0);
    row.key_is_null = q.is_null(0);
    row.duration_s = static_cast<float>(q.opt_real(1).value_or(0.0));
    if (grouping) {
      row.silent = q.int64(2) != 0;
      if (!q.is_null(3)) row.pcm_hash = q.text_view(3);
    } else {
      row.bpm = q.opt_real(2);
      row.downbeat_s = q.opt_real(3);
      row.tempo_conf = q.opt_real(4);
      row.lufs_integrated = q.opt_real(5);
    }
    visit(row);
  }
  return {};
}

base::Result<std::vector<GroupingAsset>> load_grouping_inputs(base::sql::Connection& conn) {
  std::unordered_map<std::string, std::vector<AssetFile>, TextHash, std::equal_to<>> files_by_key;
  VANTRY_CHECK(for_each_present_file(conn, [&](const PresentFileRow& f) {
    // Searching by view first means a key string is built only for a fingerprint not seen yet. The
    // entry gets its first file right after, so no list in the map stays empty.
    auto it = files_by_key.find(f.fingerprint);
    if (it == files_by_key.end()) it = files_by_key.emplace(std::string(f.fingerprint), std::vector<AssetFile>()).first;
    it->second.push_back(AssetFile{std::string(f.path), std::string(f.name), std::string(f.first_seen_at),
                                   f.exported_at ? std::optional<std::string>(*f.exported_at) : std::nullopt});
  }));
  std::vector<GroupingAsset> assets;
  assets.reserve(files_by_key.size());
  VANTRY_CHECK(for_each_ready_asset(conn, [&](const ReadyAssetRow& row) {
    auto it = files_by_key.find(row.key);
    if (it == files_by_key.end()) return;
    // Taking the node out of the map makes its key movable, so key and files pass to the asset
    // without a copy. Whatever remains in the map at the end belongs to no ready asset and is
    // dropped.
    auto node = files_by_key.extract(it);
    GroupingAsset a;
    a.key = std::move(node.key());
    a.files = std::move(node.mapped());
    if (row.pcm_hash) a.pcm_hash = std::string(*row.pcm_hash);
    a.duration_s = row.duration_s;
    a.silent = row.silent;
    assets.push_back(std::move(a));
  }));
  return assets;
}

base::Result<std::vector<DecisionRow>> load_decision_rows(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT kind, asset_keys, song_id, value FROM grouping_decisions ORDER BY created_at, id"));
  std::vector<DecisionRow> rows;
  while (VANTRY_TRY(q.step()))
    rows.push_back(DecisionRow{q.text(0), parse_key_list(q.text(1)), q.opt_text(2), parse_value(q.opt_text(3))});
  return rows;
}

base::Result<std::unordered_map<std::string, std::string>> load_existing_versions(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT asset_key, song_id FROM versions"));
  // Should an asset key occur twice, the row read last wins.
  std::unordered_map<std::string, std::string> out;
  while (VANTRY_TRY(q.step())) out.insert_or_assign(q.text(0), q.text(1));
  return out;
}

base::Result<std::unordered_map<std::string, ExistingSong>> load_existing_songs(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT id, display_name, name_source, created_at FROM songs"));
  std::unordered_map<std::string, ExistingSong> out;
  while (VANTRY_TRY(q.step())) out.insert_or_assign(q.text(0), ExistingSong{q.text(1), q.text(2), q.text(3)});
  return out;
}

base::Result<std::optional<std::string>> load_artist_name(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT value FROM settings WHERE key = 'artist_name'"));
  // No row is a success holding an empty optional, not an error.
  if (!VANTRY_TRY(q.step())) return std::optional<std::string>{};
  return q.opt_text(0);
}

const AssetFile& representative_file(const GroupingAsset& asset) {
  // Needs at least one file, which load_grouping_inputs ensures for the assets it builds.
  const AssetFile* best = &asset.files.front();
  for (size_t i = 1; i < asset.files.size(); ++i) {
    const AssetFile& f = asset.files[i];
    // For example, with files seen at "2024-01", "2024-02" and "2024-02" under paths "a", "d" and
    // "c", the second replaces the first as newer, then the third wins on its smaller path.
    if (replaces_representative(f.first_seen_at, f.path, best->first_seen_at, best->path)) best = &f;
  }
  return *best;
}

std::optional<std::string> earliest_export_time(const GroupingAsset& asset) {
  std::optional<std::string> earliest;
  // Times are compared as text, so the smallest is the earliest only if they share one format and
  // time zone.
  for (const auto& f : asset.files)
    if (f.exported_at && (!earliest || *f.exported_at < *earliest)) earliest = f.exported_at;
  return earliest;
}

std::pair<std::string, std::string> ordered_pair(std::string_view a, std::string_view b) {
  // ("b", "a") and ("a", "b") both give {"a", "b"}, so a pair has one form whichever way it is
  // asked for. The result owns its strings and may outlive the views.
  if (b < a) return {std::string(b), std::string(a)};
  return {std::string(a), std::string(b)};
}

}  // namespace vantry_core
