/*
 * Turns one decision about songs and their versions into one stored row. apply_decision_row looks
 * for the operation id first, then visits the decision with Checker, whose overload for that kind
 * reads the library and either refuses or builds a Row. insert_row writes that Row, for a rename
 * from inside store_rename's transaction. Checker only reads, so a refusal leaves nothing to undo.
 * The lookups and the write are separate statements, so what was checked still holds at the write
 * only while the caller keeps the connection's lock.
 */
#include "decision_rows.h"

#include <algorithm>
#include <cmath>

#include "base/id.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/time.h"

namespace vantry_core {
namespace {

// ---- Lookups of the checks ----

base::Result<bool> has_row(base::sql::Connection& conn, const char* query, const std::string& text) {
  // The query takes its one parameter as ?1. Only whether a row comes back matters, so no column
  // is read.
  auto q = VANTRY_TRY(conn.prepare(query));
  return q.bind(1, text).step();
}

base::Result<bool> song_exists(base::sql::Connection& conn, const std::string& id) {
  return has_row(conn, "SELECT 1 FROM songs WHERE id = ?1", id);
}

base::Result<bool> asset_exists(base::sql::Connection& conn, const std::string& key) {
  return has_row(conn, "SELECT 1 FROM assets WHERE key = ?1", key);
}

// A missing row and a NULL column both give an empty optional, so callers cannot tell them apart;
// a failing database gives an error instead.
base::Result<std::optional<std::string>> single_text(base::sql::Connection& conn, const char* query,
                                                     const std::string& text) {
  auto q = VANTRY_TRY(conn.prepare(query));
  if (!VANTRY_TRY(q.bind(1, text).step())) return std::optional<std::string>{};
  return q.opt_text(0);
}

base::Result<std::optional<std::string>> version_song(base::sql::Connection& conn, const std::string& key) {
  return single_text(conn, "SELECT song_id FROM versions WHERE asset_key = ?1", key);
}

base::Result<std::optional<std::string>> song_display_name(base::sql::Connection& conn, const std::string& id) {
  return single_text(conn, "SELECT display_name FROM songs WHERE id = ?1", id);
}

base::Result<std::vector<std::string>> song_version_keys(base::sql::Connection& conn, const std::string& id) {
  // asset_key breaks ties between equal export times, so an unchanged song gives the same list,
  // and the same stored text, each time.
  auto q = VANTRY_TRY(conn.prepare("SELECT asset_key FROM versions WHERE song_id = ?1 ORDER BY exported_at, asset_key"));
  q.bind(1, id);
  std::vector<std::string> keys;
  while (VANTRY_TRY(q.step())) keys.push_back(q.text(0));
  return keys;
}

// None for a missing row and for a NULL duration alike.
base::Result<std::optional<double>> asset_duration(base::sql::Connection& conn, const std::string& key) {
  auto q = VANTRY_TRY(conn.prepare("SELECT duration_s FROM assets WHERE key = ?1"));
  if (!VANTRY_TRY(q.bind(1, key).step())) return std::optional<double>{};
  return q.opt_real(0);
}

// ---- Values ----

// The rename sheet's field holds at most this many characters, counted as
// the page counts them (UTF-16 code units, so a character beyond U+FFFF
// counts two). Every name reaches every phone in each library reply.
constexpr size_t kMaxSongNameUnits = 120;

// An ill-formed sequence counts once, as the U+FFFD it reads as.
size_t utf16_units(std::string_view text) {
  // An "a" followed by one character beyond U+FFFF gives 1 + 2 = 3 units, whatever their length in
  // bytes.
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const base::text::Decoded d = base::text::decode_utf8(text, i);
    units += d.code_point > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return units;
}

// The name a rename stores, shown as it is on the desktop and on every
// phone: no control or bidirectional character anywhere (a phone's name
// follows the same rule), nothing invisible at either end.
std::string song_name(std::string_view typed) {
  // Controls go before the trim, so that whatever their removal leaves at either end is still
  // trimmed.
  return std::string(base::text::trim_invisible(base::text::without_controls(typed)));
}

// Works on its own copy of the list. The remaining keys keep their order, and a key that is not in
// the list changes nothing.
std::vector<std::string> without(std::vector<std::string> keys, const std::string& key) {
  std::erase(keys, key);
  return keys;
}

// The first occurrence stays in place: b, a, b becomes b, a. The order matters because merge and
// set aside take element 0 as the one that gives the row its song.
std::vector<std::string> distinct(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  return out;
}

// A stored number: the shortest text that reads back to the same double.
std::string number_or_null(const std::optional<double>& v) { return v ? base::json::f64(*v) : "null"; }

// What a passed check hands to the write. Checker fills it by position, so a field added or moved
// here changes what the Row{...} expressions below mean.
struct Row {
  std::string kind;
  std::vector<std::string> asset_keys;
  // Empty for a restore, and for a file that belongs to no song where the kind allows that.
  std::optional<std::string> song_id;
  std::string value;  // compact JSON text; keys of objects in byte order
  // Has no column in the table; it travels back to the caller in the outcome.
  std::optional<RegroupHint> hint;
  std::string new_name{};  // a rename's trimmed name
};

base::Status insert_row(base::sql::Connection& conn, const Row& row, const std::string& op_id, const std::string& origin) {
  const std::string id = base::new_id();
  const std::string keys = base::json::string_list(row.asset_keys);
  auto stmt = VANTRY_TRY(conn.prepare(
      "INSERT INTO grouping_decisions (id, kind, asset_keys, song_id, value, origin, op_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  stmt.bind(1, id).bind(2, row.kind).bind(3, keys).bind(4, row.song_id).bind(5, row.value);
  stmt.bind(6, origin).bind(7, op_id).bind(8, base::now_rfc3339());
  return stmt.run();
}

// ---- Checks, by kind ----

// A decision that does not fit the library: the same answer every time it
// is asked, unlike a failing lookup.
tl::unexpected<base::Error> refuse(std::string reason) { return base::fail(base::Error::refused(std::move(reason))); }

// std::visit compiles only if there is an overload for every alternative of Decision. Where a kind
// depends on a song's other versions, their keys are copied into the value, so the row still tells
// what the song held at that moment after later changes.
struct Checker {
  base::sql::Connection& conn;

  base::Result<Row> operator()(const decision::Merge& d) {
    // Repeats are dropped before counting, so the same song picked twice is one song and is
    // refused.
    const auto ids = distinct(d.song_ids);
    if (ids.size() < 2) return refuse("pick at least two songs to merge");
    std::vector<std::string> keys;
    for (const auto& id : ids) {
      if (!VANTRY_TRY(song_exists(conn, id))) return refuse("one of those songs no longer exists");
      for (auto& k : VANTRY_TRY(song_version_keys(conn, id))) keys.push_back(std::move(k));
    }
    // With songs b (version v1) and a (v2, v3) picked in that order, the keys are v1, v2, v3, the
    // row's song is b and the value is {"songs":["b","a"]}.
    return Row{"merge", keys, ids[0], "{\"songs\":" + base::json::string_list(ids) + "}", RegroupHint{ids[0], keys}};
  }

  base::Result<Row> operator()(const decision::Split& d) {
    const auto song = VANTRY_TRY(version_song(conn, d.asset_key));
    if (!song) return refuse("that version isn't in the library");
    // Splitting v2 from a song of v1, v2, v3 records v1 and v3 as what it is kept apart from.
    const auto against = without(VANTRY_TRY(song_version_keys(conn, *song)), d.asset_key);
    if (against.empty()) return refuse("that version is already a song of its own");
    return Row{"split", {d.asset_key}, *song, "{\"against\":" + base::json::string_list(against) + "}", {}};
  }

  base::Result<Row> operator()(const decision::Move& d) {
    const auto from = VANTRY_TRY(version_song(conn, d.asset_key));
    if (!from) return refuse("that version isn't in the library");
    if (!VANTRY_TRY(song_exists(conn, d.to_song_id))) return refuse("that song no longer exists");
    if (*from == d.to_song_id) return refuse("it's already in that song");
    const auto with = VANTRY_TRY(song_version_keys(conn, d.to_song_id));
    // Empty when the moved version was the only one in its old song, which is allowed here though
    // a split would be refused.
    const auto against = without(VANTRY_TRY(song_version_keys(conn, *from)), d.asset_key);
    std::string value = "{\"against\":" + base::json::string_list(against) + ",\"from\":" + base::json::quote(*from) +
                        ",\"with\":" + base::json::string_list(with) + "}";
    return Row{"move", {d.asset_key}, d.to_song_id, std::move(value), RegroupHint{d.to_song_id, with}};
  }

  // The name change itself is written by apply_decision_row, with the row.
  base::Result<Row> operator()(const decision::Rename& d) {
    // Emptiness and length are judged on the cleaned name, the one that is stored, so typed
    // control characters do not count towards the limit.
    const std::string name = song_name(d.name);
    if (name.empty()) return refuse("a song needs a name");
    if (utf16_units(name) > kMaxSongNameUnits) return refuse("a song name can't be longer than 120 characters");
    if (!VANTRY_TRY(song_exists(conn, d.song_id))) return refuse("that song no longer exists");
    return Row{"rename", {}, d.song_id, base::json::quote(name), {}, name};
  }

  base::Result<Row> operator()(const decision::NotMusic& d) {
    if (!VANTRY_TRY(asset_exists(conn, d.asset_key))) return refuse("that file isn't in the library");
    // The file need not be a version of a song; the row's song is then empty.
    return Row{"not_music", {d.asset_key}, VANTRY_TRY(version_song(conn, d.asset_key)), "null", {}};
  }

  base::Result<Row> operator()(const decision::SetAside& d) {
    const auto keys = distinct(d.asset_keys);
    if (keys.empty()) return refuse("pick something to set aside");
    for (const auto& k : keys)
      if (!VANTRY_TRY(asset_exists(conn, k))) return refuse("that file isn't in the library");
    // The first file alone decides the row's song and the recorded name, even when the others
    // belong elsewhere.
    const auto song = VANTRY_TRY(version_song(conn, keys[0]));
    std::optional<std::string> name;
    if (song) name = VANTRY_TRY(song_display_name(conn, *song));
    return Row{"set_aside", keys, song, "{\"song\":" + (name ? base::json::quote(*name) : "null") + "}", {}};
  }

  base::Result<Row> operator()(const decision::Restore& d) {
    if (!VANTRY_TRY(asset_exists(conn, d.asset_key))) return refuse("that file isn't in the library");
    return Row{"restore", {d.asset_key}, std::nullopt, "null", {}};
  }

  base::Result<Row> operator()(const decision::Confirm& d) {
    const auto song = VANTRY_TRY(version_song(conn, d.asset_key));
    if (!song) return refuse("that version isn't in the library");
    // May be empty: unlike a split, confirming the only version of a song is accepted.
    const auto with = without(VANTRY_TRY(song_version_keys(conn, *song)), d.asset_key);
    return Row{"confirm", {d.asset_key}, *song, "{\"with\":" + base::json::string_list(with) + "}", {}};
  }

  base::Result<Row> operator()(const decision::Reject& d) {
    if (!VANTRY_TRY(song_exists(conn, d.song_id))) return refuse("that song no longer exists");
    const auto against = without(VANTRY_TRY(song_version_keys(conn, d.song_id)), d.asset_key);
    if (against.empty()) return refuse("nothing to keep it apart from");
    return Row{"reject", {d.asset_key}, d.song_id, "{\"against\":" + base::json::string_list(against) + "}", {}};
  }

  base::Result<Row> operator()(const decision::Tempo& d) {
    const auto duration = VANTRY_TRY(asset_duration(conn, d.asset_key));
    if (!duration) return refuse("that file isn't in the library");
    // Both ends are allowed, so 40 and 300 pass and 39.9 does not. An absent tempo skips the check
    // and is stored as null.
    if (d.bpm && !(std::isfinite(*d.bpm) && *d.bpm >= 40.0 && *d.bpm <= 300.0))
      return refuse("the tempo must be between 40 and 300 BPM");
    // The end is excluded: in a song of 180 seconds 0 and 179.9 pass, 180 does not.
    if (d.downbeat_s && !(std::isfinite(*d.downbeat_s) && *d.downbeat_s >= 0.0 && *d.downbeat_s < *duration))
      return refuse("the first bar must start inside the song");
    std::string value = "{\"bpm\":" + number_or_null(d.bpm) + ",\"downbeatS\":" + number_or_null(d.downbeat_s) + "}";
    return Row{"tempo", {d.asset_key}, VANTRY_TRY(version_song(conn, d.asset_key)), std::move(value), {}};
  }
};

// The new name and its decision row belong together: one transaction, so a
// failure after the UPDATE leaves neither.
base::Status store_rename(base::sql::Connection& conn, const decision::Rename& d, Row& row, const std::string& op_id,
                          const std::string& origin) {
  auto tx = VANTRY_TRY(base::sql::Transaction::begin(conn));
  auto update = VANTRY_TRY(
      conn.prepare("UPDATE songs SET display_name = ?2, name_source = 'artist', updated_at = ?3 WHERE id = ?1"));
  VANTRY_CHECK(update.bind(1, d.song_id).bind(2, row.new_name).bind(3, base::now_rfc3339()).run());
  // Checker left the keys of a rename empty. They are read here, inside the transaction, which is
  // why row is not const.
  row.asset_keys = VANTRY_TRY(song_version_keys(conn, d.song_id));
  VANTRY_CHECK(insert_row(conn, row, op_id, origin));
  return tx.commit();
}

}  // namespace

base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                 const std::string& op_id, const std::string& origin) {
  // Comes before the checks, so that a repeated request is a Duplicate even if its own first run,
  // or a later change, would now make the checks refuse it.
  if (VANTRY_TRY(has_row(conn, "SELECT 1 FROM grouping_decisions WHERE op_id = ?1", op_id)))
    return DecisionOutcome{DecisionOutcome::Kind::Duplicate, std::nullopt};
  Row row = VANTRY_TRY(std::visit(Checker{conn}, decision));
  if (const auto* rename = std::get_if<decision::Rename>(&decision))
    VANTRY_CHECK(store_rename(conn, *rename, row, op_id, origin));
  else
    VANTRY_CHECK(insert_row(conn, row, op_id, origin));
  // The hint is moved out only after the row is written, as insert_row takes the whole Row.
  return DecisionOutcome{DecisionOutcome::Kind::Stored, std::move(row.hint)};
}

}  // namespace vantry_core
