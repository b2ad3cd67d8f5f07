#include "library.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/float_order.h"
#include "base/time.h"
#include "grouping_inputs.h"
#include "names.h"

namespace vantry_core {
namespace fs = std::filesystem;

namespace {

// ---- Column readers: a NULL where a value is required is a read failure ----

base::Error null_column(int column, std::string_view name) {
  return base::Error(fmt::format("invalid column type Null at index: {}, name: {}", column, name));
}

base::Result<std::string> need_text(const base::sql::Statement& row, int column, std::string_view name) {
  if (row.is_null(column)) return base::fail(null_column(column, name));
  return row.text(column);
}

// The text without a copy; valid until the next step.
base::Result<std::string_view> need_view(const base::sql::Statement& row, int column, std::string_view name) {
  if (row.is_null(column)) return base::fail(null_column(column, name));
  return row.text_view(column);
}

base::Result<double> need_real(const base::sql::Statement& row, int column, std::string_view name) {
  if (row.is_null(column)) return base::fail(null_column(column, name));
  return row.real(column);
}

base::Result<int64_t> need_int(const base::sql::Statement& row, int column, std::string_view name) {
  if (row.is_null(column)) return base::fail(null_column(column, name));
  return row.int64(column);
}

// Heterogeneous lookup, so a text read off a row needs no string of its own.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Texts numbered in the order they come, found by text: open addressing
// over slots that hold each number with its text's hash, so a lookup reads
// one or two slots side by side and compares a text only when its hash
// agrees. The texts themselves stay with the caller.
class TextIndex {
 public:
  void reserve(size_t texts) { grow(texts); }

  // The number of `text`; a new one is texts.size(), with text appended.
  uint32_t find_or_add(std::string_view text, std::vector<std::string_view>& texts) {
    const uint64_t h = hash(text);
    size_t at = h & mask_;
    for (; slots_[at].number != kFree; at = (at + 1) & mask_)
      if (slots_[at].hash == h && texts[slots_[at].number] == text) return slots_[at].number;
    const auto number = static_cast<uint32_t>(texts.size());
    texts.push_back(text);
    slots_[at] = {h, number};
    if (2 * texts.size() > slots_.size()) grow(texts.size());
    return number;
  }

  std::optional<uint32_t> find(std::string_view text, const std::vector<std::string_view>& texts) const {
    if (slots_.empty()) return std::nullopt;
    const uint64_t h = hash(text);
    for (size_t at = h & mask_; slots_[at].number != kFree; at = (at + 1) & mask_)
      if (slots_[at].hash == h && texts[slots_[at].number] == text) return slots_[at].number;
    return std::nullopt;
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t number = kFree;
  };
  static uint64_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  // At most half the slots in use, so probe runs stay short.
  void grow(size_t texts) {
    size_t size = 16;
    while (size < 2 * texts + 2) size *= 2;
    if (size <= slots_.size()) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    mask_ = size - 1;
    for (const Slot& slot : old) {
      if (slot.number == kFree) continue;
      size_t at = slot.hash & mask_;
      while (slots_[at].number != kFree) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Ready assets with a present file, as much of them as the snapshot shows:
// the same rows as load_grouping_inputs, with the texts of every file in one
// buffer instead of a record of strings each. Views stay valid while the
// inventory lives; it does not move.
class Inventory {
 public:
  struct File {
    std::string_view path, name, first_seen_at;
  };
  struct Asset {
    std::string_view key;
    float duration_s = 0;
    uint32_t first = 0, count = 0;  // its files in files_, in query order
    std::optional<DetectedTempoRow> detected;
    std::optional<double> lufs;  // rounded to 2 decimals
  };

  Inventory() = default;
  Inventory(const Inventory&) = delete;
  Inventory& operator=(const Inventory&) = delete;

  base::Status load(base::sql::Connection& conn) {
    VANTRY_CHECK(read_files(conn));
    return read_assets(conn);
  }

  std::optional<size_t> find(std::string_view key) const {
    const auto g = groups_.find(key, group_key_);
    if (!g || asset_of_group_[*g] == kNone) return std::nullopt;
    return asset_of_group_[*g];
  }
  size_t size() const { return assets_.size(); }
  const Asset& asset(size_t at) const { return assets_[at]; }
  std::span<const File> files(const Asset& a) const { return {files_.data() + a.first, a.count}; }

  // The stored tempo and loudness come with the assets read. Reading them
  // on their own would fail on a ready row without a key, and at the point
  // the build reads them: that failure is kept for then.
  base::Status facts_read() const {
    if (null_ready_key_) return base::fail(null_column(0, "key"));
    return {};
  }

  // As representative_file picks among an asset's files.
  const File& representative(const Asset& a) const {
    const auto list = files(a);
    const File* best = &list.front();
    for (const File& f : list.subspan(1))
      if (replaces_representative(f.first_seen_at, f.path, best->first_seen_at, best->path)) best = &f;
    return *best;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Where a text lies in texts_.
  struct Span {
    uint32_t at, size;
  };
  struct RawFile {
    Span fingerprint, path, name, first_seen_at;
  };

  Span keep(std::string_view text) {
    const Span span{static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(text.size())};
    texts_.append(text);
    return span;
  }
  std::string_view view(Span s) const { return std::string_view(texts_).substr(s.at, s.size); }

  // Every present file, grouped by fingerprint with the query order kept
  // inside each group.
  base::Status read_files(base::sql::Connection& conn) {
    std::vector<RawFile> raw;
    VANTRY_CHECK(for_each_present_file(
        conn,
        [&](const PresentFileRow& f) {
          raw.push_back({keep(f.fingerprint), keep(f.path), keep(f.name), keep(f.first_seen_at)});
        },
        /*export_times=*/false));
    // texts_ is complete: views into it stay put from here on.
    std::vector<uint32_t> group(raw.size());
    std::vector<uint32_t> group_start;
    groups_.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      const std::string_view fingerprint = view(raw[i].fingerprint);
      const uint32_t g = groups_.find_or_add(fingerprint, group_key_);
      if (g == group_start.size()) group_start.push_back(0);
      group[i] = g;
      ++group_start[g];
    }
    uint32_t sum = 0;
    for (uint32_t& start : group_start) sum += std::exchange(start, sum);
    group_first_ = group_start;
    group_count_.assign(group_start.size(), 0);
    files_.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      const uint32_t g = group[i];
      files_[group_first_[g] + group_count_[g]++] = File{view(raw[i].path), view(raw[i].name), view(raw[i].first_seen_at)};
    }
    asset_of_group_.assign(group_start.size(), kNone);
    return {};
  }

  // The ready assets that have a file, in the table's order: the snapshot
  // finds them by key and needs no order of its own.
  base::Status read_assets(base::sql::Connection& conn) {
    assets_.reserve(group_key_.size());
    return for_each_ready_asset(conn, [&](const ReadyAssetRow& row) {
      if (row.key_is_null) null_ready_key_ = true;
      const auto found = groups_.find(row.key, group_key_);
      if (!found) return;
      const uint32_t g = *found;
      asset_of_group_[g] = static_cast<uint32_t>(assets_.size());
      Asset& a = assets_.emplace_back();
      a.key = group_key_[g];
      a.duration_s = row.duration_s;
      a.first = group_first_[g];
      a.count = group_count_[g];
      if (row.bpm && row.downbeat_s) a.detected = DetectedTempoRow{*row.bpm, *row.downbeat_s, row.tempo_conf.value_or(0.0)};
      if (row.lufs_integrated) a.lufs = round_to(*row.lufs_integrated, 2);
    }, ReadyAssetFacts::Snapshot);
  }

  std::string texts_;
  std::vector<File> files_;
  TextIndex groups_;                         // fingerprint -> group
  std::vector<std::string_view> group_key_;  // by group: its fingerprint
  std::vector<uint32_t> group_first_, group_count_;          // by group: its files in files_
  std::vector<uint32_t> asset_of_group_;                     // by group: its asset, or kNone
  std::vector<Asset> assets_;
  bool null_ready_key_ = false;
};

// Which of the inventory's listening copies exist as regular files. One
// listing of the listen folder (the caller's, when it has one) answers for
// every version instead of a stat call each; an entry the listing gives no
// type for (a link, an unknown type), and every key when the folder cannot
// be listed, is asked with stat relative to the folder. So the answer is
// the one stat gives on the copy's full path.
class ListeningCopies {
 public:
  ListeningCopies(const fs::path& listen, const Inventory& inventory,
                  std::optional<std::span<const ListenEntry>> listed) {
    if (auto dir = base::OpenDir::open(listen)) {
      dir_.emplace(std::move(*dir));
      if (listed) take(*listed, inventory);
      else list(inventory);
    }
  }

  // `at` is the key's place in the inventory.
  bool ready(std::string_view key, size_t at) const {
    if (!dir_) return false;
    if (listed_) {
      const std::optional<base::FileType> type = types_[at];
      if (!type) return false;
      if (*type == base::FileType::Regular) return true;
      if (*type != base::FileType::Link && *type != base::FileType::Unknown) return false;
    }
    const auto name = CachePaths::listening_copy_name(key);  // never a path from a key of another form
    if (!name) return false;
    const auto info = dir_->info(*name);
    return info && info->type == base::FileType::Regular;
  }

 private:
  // Each listed copy's type goes to its asset; copies of other assets are
  // never asked about.
  void note(std::string_view name, base::FileType type, const Inventory& inventory) {
    // Only listening copies count; fragment indexes and temporary files share the folder.
    const auto key = CachePaths::listening_copy_key(name);
    if (!key) return;
    if (const auto at = inventory.find(*key)) types_[*at] = type;
  }
  void list(const Inventory& inventory) {
    types_.assign(inventory.size(), std::nullopt);
    const auto complete =
        dir_->visit([&](std::string_view name, base::FileType type) { note(name, type, inventory); });
    listed_ = complete && *complete;
  }
  void take(std::span<const ListenEntry> listed, const Inventory& inventory) {
    types_.assign(inventory.size(), std::nullopt);
    for (const auto& entry : listed) note(entry.name, entry.type, inventory);
    listed_ = true;
  }

  std::optional<base::OpenDir> dir_;  // the listen folder
  bool listed_ = false;
  std::vector<std::optional<base::FileType>> types_;  // by place in the inventory: its copy's entry, if listed
};

// ---- Tempo decisions ----

std::optional<double> number_member(const nlohmann::json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The newest tempo decision of each of the inventory's assets, by its place in it.
base::Result<std::vector<std::optional<TempoChoice>>> load_tempo_choices(base::sql::Connection& conn,
                                                                         const Inventory& inventory) {
  std::vector<std::optional<TempoChoice>> choices(inventory.size());
  auto q = VANTRY_TRY(conn.prepare(
      "SELECT asset_keys, value FROM grouping_decisions WHERE kind = 'tempo' ORDER BY created_at, id"));
  while (VANTRY_TRY(q.step())) {
    const std::string keys_text = VANTRY_TRY(need_text(q, 0, "asset_keys"));
    TempoChoice choice;
    if (auto value_text = q.opt_text(1)) {
      const auto value = nlohmann::json::parse(*value_text, nullptr, false);
      if (value.is_object()) {
        choice.bpm = number_member(value, "bpm");
        choice.downbeat_s = number_member(value, "downbeatS");
      }
    }
    for (const auto& key : parse_key_list(keys_text))
      if (const auto at = inventory.find(key)) choices[*at] = choice;
  }
  return choices;
}

// ---- Orders ----

// Present values first, newest (byte-wise greatest) first.
bool later_export(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && b) return *a > *b;
  return a.has_value() && !b.has_value();
}

bool same_export(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

struct KeptSuggestion {
  std::string asset_key;
  std::string label;
  std::string song_id;
  std::string target_song_id;
  float p = 0;
};

// ---- Stages of the snapshot ----

// Where each song id stands in the view's songs.
using SongIndex = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;

// Every song row, without versions yet.
base::Result<SongIndex> read_songs(base::sql::Connection& conn, std::vector<Song>& songs) {
  SongIndex song_at;
  auto q = VANTRY_TRY(conn.prepare("SELECT id, display_name, name_source FROM songs"));
  while (VANTRY_TRY(q.step())) {
    Song s;
    s.id = VANTRY_TRY(need_text(q, 0, "id"));
    s.name = VANTRY_TRY(need_text(q, 1, "display_name"));
    s.name_source = name_source_from_column(VANTRY_TRY(need_view(q, 2, "name_source")));
    song_at.emplace(s.id, songs.size());
    songs.push_back(std::move(s));
  }
  return song_at;
}

// Newest export first, then by label.
bool version_before(const SongVersion& a, const SongVersion& b) {
  if (!same_export(a.exported_at, b.exported_at)) return later_export(a.exported_at, b.exported_at);
  return a.label < b.label;
}

// Each song gets its versions in one allocation and in their order, found
// on indices (stable, as rows with equal keys keep the query's order), so
// each record moves once.
void place_versions(std::vector<SongVersion>& rows, const std::vector<uint32_t>& row_song, std::vector<Song>& songs) {
  std::vector<uint32_t> first(songs.size() + 1, 0);
  for (const uint32_t s : row_song) ++first[s + 1];
  for (size_t s = 0; s < songs.size(); ++s) first[s + 1] += first[s];
  std::vector<uint32_t> by_song(rows.size());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < rows.size(); ++i) by_song[next[row_song[i]]++] = static_cast<uint32_t>(i);
  }
  const auto before = [&](uint32_t a, uint32_t b) { return version_before(rows[a], rows[b]); };
  for (size_t s = 0; s < songs.size(); ++s) {
    const auto begin = by_song.begin() + first[s], end = by_song.begin() + first[s + 1];
    if (end - begin > 16) {
      std::stable_sort(begin, end, before);
    } else {
      for (auto i = begin; i != end; ++i)
        for (auto j = i; j != begin && before(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
    }
    auto& versions = songs[s].versions;
    versions.reserve(versions.size() + static_cast<size_t>(end - begin));
    for (auto i = begin; i != end; ++i) versions.push_back(std::move(rows[*i]));
  }
}

// Each version row of a known song and a present asset goes into its song,
// with the check it asks for; its suggestion is kept until every song is known.
base::Result<std::vector<KeptSuggestion>> read_versions(base::sql::Connection& conn, const CachePaths& cache,
                                                        std::optional<std::span<const ListenEntry>> listen,
                                                        const Inventory& inventory,
                                                        const SongIndex& song_at, LibraryView& view) {
  VANTRY_CHECK(inventory.facts_read());
  const auto choices = VANTRY_TRY(load_tempo_choices(conn, inventory));
  const ListeningCopies copies(cache.listen(), inventory, listen);
  std::vector<KeptSuggestion> suggestions;
  // The kept rows in query order, each with the song it goes to; they move
  // into their songs once every row is read.
  std::vector<SongVersion> rows;
  std::vector<uint32_t> row_song;
  rows.reserve(inventory.size());  // each kept row has an asset of its own
  row_song.reserve(inventory.size());
  auto q = VANTRY_TRY(conn.prepare(
      "SELECT song_id, asset_key, label, exported_at, confidence, tier, reason, note, needs_check, "
      "suggest_song_id, suggest_p FROM versions"));
  while (VANTRY_TRY(q.step())) {
    // Every required column is checked before a row is skipped, as a NULL
    // anywhere ends the build.
    const std::string_view song_id = VANTRY_TRY(need_view(q, 0, "song_id"));
    const std::string_view key = VANTRY_TRY(need_view(q, 1, "asset_key"));
    const std::string_view label = VANTRY_TRY(need_view(q, 2, "label"));
    const double confidence = VANTRY_TRY(need_real(q, 4, "confidence"));
    const std::string_view tier = VANTRY_TRY(need_view(q, 5, "tier"));
    const std::string_view reason = VANTRY_TRY(need_view(q, 6, "reason"));
    const bool needs_check = VANTRY_TRY(need_int(q, 8, "needs_check")) != 0;

    const auto song = song_at.find(song_id);
    const auto at = inventory.find(key);
    if (song == song_at.end() || !at) continue;
    Song& s = view.songs[song->second];
    const Inventory::Asset& asset = inventory.asset(*at);

    SongVersion& v = rows.emplace_back();
    row_song.push_back(static_cast<uint32_t>(song->second));
    v.asset_key = key;
    v.label = label;
    v.exported_at = q.opt_text(3);
    v.confidence = static_cast<float>(confidence);
    v.tier = tier_from_column(tier);
    v.reason = reason;
    v.note = q.opt_text(7);
    v.duration_s = asset.duration_s;
    const auto files = inventory.files(asset);
    v.files.reserve(files.size());
    for (const auto& f : files) v.files.emplace_back(f.path);
    std::sort(v.files.begin(), v.files.end());
    v.ready = copies.ready(key, *at);

    if (needs_check) {
      ReviewItem item;
      item.id = fmt::format("check:{}", key);
      item.kind = ReviewKind::Check;
      item.asset_key = key;
      item.song_id = song_id;
      item.score = v.confidence;
      item.message = fmt::format("Is \u201c{}\u201d a version of {}?", v.label, s.name);
      view.review.push_back(std::move(item));
      s.needs_check = true;
    }
    if (!q.is_null(9) && !q.is_null(10))
      suggestions.push_back({std::string(key), v.label, std::string(song_id), q.text(9),
                             static_cast<float>(q.real(10))});

    v.tempo = shown_tempo(asset.detected, choices[*at]);
    v.lufs = asset.lufs;
  }
  place_versions(rows, row_song, view.songs);
  return suggestions;
}

// A suggestion may point at any song row, also one shown without versions.
void add_suggestions(std::vector<KeptSuggestion> suggestions, const SongIndex& song_at, LibraryView& view) {
  for (auto& kept : suggestions) {
    const auto target = song_at.find(kept.target_song_id);
    if (target == song_at.end()) continue;
    ReviewItem item;
    item.id = fmt::format("suggestion:{}:{}", kept.asset_key, kept.target_song_id);
    item.kind = ReviewKind::Suggestion;
    item.asset_key = std::move(kept.asset_key);
    item.song_id = std::move(kept.song_id);
    item.message = fmt::format("\u201c{}\u201d might be a version of {}", kept.label, view.songs[target->second].name);
    item.target_song_id = std::move(kept.target_song_id);
    item.score = kept.p;
    view.review.push_back(std::move(item));
  }
}

// Stable. The order is found on indices (an insertion sort for a song's
// handful of versions) and then applied in place, so each record moves at
// most once instead of at every swap.
template <class T, class Less>
void stable_order(std::vector<T>& items, Less less, std::vector<uint32_t>& order) {
  const size_t n = items.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !less(items[i], items[i - 1]);
  if (sorted) return;
  order.resize(n);
  std::iota(order.begin(), order.end(), 0u);
  const auto by_item = [&](uint32_t a, uint32_t b) { return less(items[a], items[b]); };
  if (n > 16) {
    std::stable_sort(order.begin(), order.end(), by_item);
  } else {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = i; j > 0 && by_item(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
  }
  // order[k] is the item that goes to place k: follow each cycle once.
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    T held = std::move(items[i]);
    size_t j = i;
    while (order[j] != i) {
      const size_t next = order[j];
      items[j] = std::move(items[next]);
      order[j] = static_cast<uint32_t>(j);
      j = next;
    }
    items[j] = std::move(held);
    order[j] = static_cast<uint32_t>(j);
  }
}

// Songs without versions leave; versions newest export first, songs by
// their newest export, review items highest score first.
void order_view(LibraryView& view) {
  std::erase_if(view.songs, [](const Song& s) { return s.versions.empty(); });
  std::vector<uint32_t> order;
  // Versions came into their songs in order (place_versions): the first has
  // the newest export, if any has one.
  for (Song& s : view.songs) s.latest_export_at = s.versions.front().exported_at;
  stable_order(
      view.songs,
      [](const Song& a, const Song& b) {
        if (!same_export(a.latest_export_at, b.latest_export_at))
          return later_export(a.latest_export_at, b.latest_export_at);
        return a.name < b.name;
      },
      order);
  stable_order(
      view.review,
      [](const ReviewItem& a, const ReviewItem& b) {
        const int32_t ka = base::total_order_key(a.score), kb = base::total_order_key(b.score);
        if (ka != kb) return ka > kb;
        return a.id < b.id;
      },
      order);
}

// The set-aside rows of present assets, newest first.
base::Result<std::vector<SetAsideItem>> read_set_aside(base::sql::Connection& conn, const Inventory& inventory) {
  std::vector<SetAsideItem> items;
  auto q = VANTRY_TRY(conn.prepare("SELECT asset_key, kind, note FROM set_aside ORDER BY at DESC, asset_key"));
  while (VANTRY_TRY(q.step())) {
    const std::string_view key = VANTRY_TRY(need_view(q, 0, "asset_key"));
    const std::string_view kind = VANTRY_TRY(need_view(q, 1, "kind"));
    const auto at = inventory.find(key);
    if (!at) continue;
    const Inventory::File& file = inventory.representative(inventory.asset(*at));
    SetAsideItem item;
    item.asset_key = key;
    item.kind = set_aside_kind_from_column(kind);
    item.name = strip_extension(file.name);
    item.path = file.path;
    item.note = q.opt_text(2);
    items.push_back(std::move(item));
  }
  return items;
}

base::Result<std::string> read_updated_at(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT value FROM settings WHERE key = 'library_updated_at'"));
  if (VANTRY_TRY(q.step())) return need_text(q, 0, "value");
  return base::now_rfc3339();
}

}  // namespace

std::optional<Tempo> shown_tempo(const std::optional<DetectedTempoRow>& detected,
                                 const std::optional<TempoChoice>& choice) {
  std::optional<DetectedTempo> d;
  double d_conf = 0;
  if (detected) {
    d = DetectedTempo{round_to(detected->bpm, 2), round_to(detected->downbeat_s, 3)};
    d_conf = round_to(detected->confidence, 3);
  }
  if (choice && (choice->bpm || choice->downbeat_s)) {
    std::optional<double> bpm_source = choice->bpm;
    if (!bpm_source && d) bpm_source = d->bpm;
    if (!bpm_source) return std::nullopt;
    Tempo t;
    t.bpm = round_to(*bpm_source, 2);
    const double downbeat = choice->downbeat_s ? *choice->downbeat_s : d ? d->downbeat_s : 0.0;
    const double bar = 60.0 / t.bpm * 4.0;
    double r = std::fmod(downbeat, bar);  // sign of the downbeat
    if (r < 0) r += std::fabs(bar);
    const double folded = round_to(r, 3);
    t.downbeat_s = folded < bar ? folded : 0.0;
    t.source = TempoSource::Artist;
    t.confidence = 1.0;
    t.detected = d;
    return t;
  }
  if (!d) return std::nullopt;
  Tempo t;
  t.bpm = d->bpm;
  t.downbeat_s = d->downbeat_s;
  t.source = TempoSource::Auto;
  t.confidence = d_conf;
  t.detected = d;
  return t;
}

base::Result<LibraryView> build_library(base::sql::Connection& conn, const CachePaths& cache,
                                        std::optional<std::span<const ListenEntry>> listen) {
  Inventory inventory;
  VANTRY_CHECK(inventory.load(conn));
  LibraryView view;
  const SongIndex song_at = VANTRY_TRY(read_songs(conn, view.songs));
  auto suggestions = VANTRY_TRY(read_versions(conn, cache, listen, inventory, song_at, view));
  add_suggestions(std::move(suggestions), song_at, view);
  order_view(view);
  view.set_aside = VANTRY_TRY(read_set_aside(conn, inventory));
  view.updated_at = VANTRY_TRY(read_updated_at(conn));
  return view;
}

base::Status store_library_updated_at(base::sql::Connection& conn, const std::string& at) {
  auto q = VANTRY_TRY(conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('library_updated_at', ?1)"));
  return q.bind(1, at).run();
}

}  // namespace vantry_core
