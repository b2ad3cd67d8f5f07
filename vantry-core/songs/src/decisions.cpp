/*
 * Reads decisions from JSON, names their kinds, and checks and stores them. read_decision accepts
 * an object or an array; both forms find the kind in the table of kind_forms, read the members it
 * lists and pass the values to build. That table, the switch in build and the alternatives of
 * Decision share one numbering, which must be changed together. apply_decision_row then has
 * Checker test a decision against the library and writes the resulting Row. Reading looks only at
 * the shape of the JSON; whether songs and files exist, or a tempo is in range, is settled in
 * Checker.
 */
#include "vantry_core/decisions.h"
#include "decision_rows.h"
#include "base/text.h"


#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/id.h"
#include "base/json.h"
#include "base/time.h"
#include "base/sqlite.h"

namespace vantry_core {
namespace {

using Json = nlohmann::json;

// ---- The JSON form ----

enum class MemberType { Text, TextList, OptionalNumber };

// One member of a decision's JSON: its key in the object form, and the type that decides how
// read_member treats it.
struct Member {
  const char* name;
  MemberType type;
};

// The JSON shape of one kind. The position of a member is also the index at which build picks up
// its value.
struct KindForm {
  const char* kind;
  std::vector<Member> members;  // in the order of the array form
};

// Indexed like the Decision variant.
const std::array<KindForm, 10>& kind_forms() {
  using T = MemberType;
  // Built once, on the first call, and shared by reference afterwards, so names taken from it stay
  // valid until the program ends.
  static const std::array<KindForm, 10> forms{{
      {"merge", {{"songIds", T::TextList}}},
      {"split", {{"assetKey", T::Text}}},
      {"move", {{"assetKey", T::Text}, {"toSongId", T::Text}}},
      {"rename", {{"songId", T::Text}, {"name", T::Text}}},
      {"not_music", {{"assetKey", T::Text}}},
      {"set_aside", {{"assetKeys", T::TextList}}},
      {"restore", {{"assetKey", T::Text}}},
      {"confirm", {{"assetKey", T::Text}}},
      {"reject", {{"assetKey", T::Text}, {"songId", T::Text}}},
      {"tempo", {{"assetKey", T::Text}, {"bpm", T::OptionalNumber}, {"downbeatS", T::OptionalNumber}}},
  }};
  // Catches an alternative added without a form, but only by count: two entries in the wrong order
  // would still compile and read one kind as another.
  static_assert(std::variant_size_v<Decision> == 10);
  return forms;
}

// Taken from the table, so the error text for an unknown kind lists a new kind without further
// change.
std::string kind_list() {
  std::string out;
  for (const auto& f : kind_forms()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", f.kind);
  }
  return out;
}

// Gives the index of the kind, which serves for the table and for build alike. The match is exact,
// so "Merge" is unknown.
base::Result<size_t> read_kind(const Json& kind) {
  if (!kind.is_string())
    return base::fail("invalid type for `kind`: {}, expected a string", kind.type_name());
  const auto& text = kind.get_ref<const std::string&>();
  const auto& forms = kind_forms();
  for (size_t i = 0; i < forms.size(); ++i)
    if (text == forms[i].kind) return i;
  return base::fail("unknown kind `{}`, expected one of {}", text, kind_list());
}

using MemberValue = std::variant<std::string, std::vector<std::string>, std::optional<double>>;

// `value` is null when the member is absent.
base::Result<MemberValue> read_member(const Member& m, const Json* value) {
  // Optional numbers are handled first because absent and null both mean "not given" for them,
  // while the other types treat an absent member as an error.
  if (m.type == MemberType::OptionalNumber) {
    if (!value || value->is_null()) return std::optional<double>{};
    if (!value->is_number())
      return base::fail("invalid type for `{}`: {}, expected a number", m.name, value->type_name());
    // Whole numbers are accepted too: 120 becomes 120.0.
    return std::optional<double>(value->get<double>());
  }
  // A required member given as null gets past this line and fails as an invalid type below.
  if (!value) return base::fail("missing field `{}`", m.name);
  if (m.type == MemberType::Text) {
    if (!value->is_string())
      return base::fail("invalid type for `{}`: {}, expected a string", m.name, value->type_name());
    return value->get<std::string>();
  }
  if (!value->is_array())
    return base::fail("invalid type for `{}`: {}, expected an array of strings", m.name, value->type_name());
  std::vector<std::string> items;
  items.reserve(value->size());
  // One item that is not a string fails the whole list. An empty list passes, and is left for
  // Checker to refuse.
  for (const auto& item : *value) {
    if (!item.is_string())
      return base::fail("invalid type for `{}`: array holding {}, expected an array of strings", m.name,
                        item.type_name());
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Requires the values in the table's order and types; with another type std::get throws
// std::bad_variant_access, which read_decision does not catch.
Decision build(size_t kind, std::vector<MemberValue>& v) {
  // Text and lists are moved out of v, so each index can be taken only once and v is not to be
  // used afterwards.
  auto text = [&](size_t i) { return std::move(std::get<std::string>(v[i])); };
  auto list = [&](size_t i) { return std::move(std::get<std::vector<std::string>>(v[i])); };
  auto number = [&](size_t i) { return std::get<std::optional<double>>(v[i]); };
  switch (kind) {
    case 0: return decision::Merge{list(0)};
    case 1: return decision::Split{text(0)};
    case 2: return decision::Move{text(0), text(1)};
    case 3: return decision::Rename{text(0), text(1)};
    case 4: return decision::NotMusic{text(0)};
    case 5: return decision::SetAside{list(0)};
    case 6: return decision::Restore{text(0)};
    case 7: return decision::Confirm{text(0)};
    case 8: return decision::Reject{text(0), text(1)};
    // Index 9, the last in the table, lands here, and so would any further kind that gets no case
    // of its own.
    default: return decision::Tempo{text(0), number(1), number(2)};
  }
}

base::Result<Decision> read_object(const Json& obj) {
  auto kind_it = obj.find("kind");
  if (kind_it == obj.end()) return base::fail("missing field `kind`");
  const size_t kind = VANTRY_TRY(read_kind(*kind_it));
  std::vector<MemberValue> values;
  // Members are looked up by name, so their order in the object is free and keys the table does
  // not list are ignored.
  for (const Member& m : kind_forms()[kind].members) {
    auto it = obj.find(m.name);
    // Only a pointer into obj is passed, so an absent member can be told from one that is null.
    values.push_back(VANTRY_TRY(read_member(m, it == obj.end() ? nullptr : &*it)));
  }
  return build(kind, values);
}

base::Result<Decision> read_array(const Json& arr) {
  // Must come before arr[0], since reading past the end of a const JSON array is undefined
  // behaviour.
  if (arr.empty()) return base::fail("an empty array is not a decision");
  const size_t kind = VANTRY_TRY(read_kind(arr[0]));
  const auto& members = kind_forms()[kind].members;
  // The array form has no names to leave out, so an optional number must be written as null.
  // ["tempo","k",120,null] has 3 + 1 = 4 elements and is read; ["tempo","k",120] has 3 and fails.
  // The check also keeps arr[i + 1] below in range.
  if (arr.size() != members.size() + 1)
    return base::fail("invalid length {}, expected {} elements for `{}`", arr.size(), members.size() + 1,
                      kind_forms()[kind].kind);
  std::vector<MemberValue> values;
  for (size_t i = 0; i < members.size(); ++i) values.push_back(VANTRY_TRY(read_member(members[i], &arr[i + 1])));
  return build(kind, values);
}

// ---- Lookups of the checks ----

base::Result<bool> has_row(base::sql::Connection& conn, const char* query, const std::string& text) {
  auto q = VANTRY_TRY(conn.prepare(query));
  return q.bind(1, text).step();
}

base::Result<bool> song_exists(base::sql::Connection& conn, const std::string& id) {
  return has_row(conn, "SELECT 1 FROM songs WHERE id = ?1", id);
}

base::Result<bool> asset_exists(base::sql::Connection& conn, const std::string& key) {
  return has_row(conn, "SELECT 1 FROM assets WHERE key = ?1", key);
}

// Empty for a missing row as well as for a NULL column. version_song therefore gives the same
// answer for an unknown key and for a version without a song.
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
  // A fixed order, with asset_key deciding between equal export times, keeps the stored lists
  // repeatable.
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

std::vector<std::string> without(std::vector<std::string> keys, const std::string& key) {
  std::erase(keys, key);
  return keys;
}

// Order is kept because the first entry has a role: it gives the row of a merge or a set aside its
// song.
std::vector<std::string> distinct(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  return out;
}

// A stored number: the shortest text that reads back to the same double.
std::string number_or_null(const std::optional<double>& v) { return v ? base::json::f64(*v) : "null"; }

// The result of a check, complete enough to be written without looking at the decision's kind
// again, except for a rename. It is filled by position, so the order of the fields is part of its
// use.
struct Row {
  std::string kind;
  std::vector<std::string> asset_keys;
  std::optional<std::string> song_id;
  std::string value;  // compact JSON text; keys of objects in byte order
  std::optional<RegroupHint> hint;
  std::string new_name{};  // a rename's trimmed name
};

// The row gets a new id of its own; op_id is what ties it to the request and what a repeat is
// recognised by.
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

// Holds only a reference to the connection, so it must not outlive it; apply_decision_row makes
// one for a single visit.
struct Checker {
  base::sql::Connection& conn;

  base::Result<Row> operator()(const decision::Merge& d) {
    const auto ids = distinct(d.song_ids);
    // Counted after repeats are gone: a, a is one song and is refused, while a, b, a is two.
    if (ids.size() < 2) return refuse("pick at least two songs to merge");
    std::vector<std::string> keys;
    for (const auto& id : ids) {
      if (!VANTRY_TRY(song_exists(conn, id))) return refuse("one of those songs no longer exists");
      // Keys are gathered song by song in the order picked. A song without versions adds none and
      // does not stop the merge.
      for (auto& k : VANTRY_TRY(song_version_keys(conn, id))) keys.push_back(std::move(k));
    }
    return Row{"merge", keys, ids[0], "{\"songs\":" + base::json::string_list(ids) + "}", RegroupHint{ids[0], keys}};
  }

  base::Result<Row> operator()(const decision::Split& d) {
    const auto song = VANTRY_TRY(version_song(conn, d.asset_key));
    if (!song) return refuse("that version isn't in the library");
    // The split version is not its own opposite, so its key is taken out. Nothing left means it
    // was alone in its song.
    const auto against = without(VANTRY_TRY(song_version_keys(conn, *song)), d.asset_key);
    if (against.empty()) return refuse("that version is already a song of its own");
    return Row{"split", {d.asset_key}, *song, "{\"against\":" + base::json::string_list(against) + "}", {}};
  }

  base::Result<Row> operator()(const decision::Move& d) {
    const auto from = VANTRY_TRY(version_song(conn, d.asset_key));
    if (!from) return refuse("that version isn't in the library");
    if (!VANTRY_TRY(song_exists(conn, d.to_song_id))) return refuse("that song no longer exists");
    // Tested before the lists are read; past this point the old and the new song differ, so
    // against and with describe two separate songs.
    if (*from == d.to_song_id) return refuse("it's already in that song");
    const auto with = VANTRY_TRY(song_version_keys(conn, d.to_song_id));
    const auto against = without(VANTRY_TRY(song_version_keys(conn, *from)), d.asset_key);
    // The object is put together by hand, so the byte order of its keys, against, from, with, has
    // to be kept here.
    std::string value = "{\"against\":" + base::json::string_list(against) + ",\"from\":" + base::json::quote(*from) +
                        ",\"with\":" + base::json::string_list(with) + "}";
    return Row{"move", {d.asset_key}, d.to_song_id, std::move(value), RegroupHint{d.to_song_id, with}};
  }

  // The name change itself is written by apply_decision_row, with the row.
  base::Result<Row> operator()(const decision::Rename& d) {
    // Only the ends are trimmed; white space between words stays. A name of nothing but spaces is
    // refused before the database is asked.
    const std::string name(base::text::trim_white_space(d.name));
    if (name.empty()) return refuse("a song needs a name");
    if (!VANTRY_TRY(song_exists(conn, d.song_id))) return refuse("that song no longer exists");
    return Row{"rename", {}, d.song_id, base::json::quote(name), {}, name};
  }

  base::Result<Row> operator()(const decision::NotMusic& d) {
    if (!VANTRY_TRY(asset_exists(conn, d.asset_key))) return refuse("that file isn't in the library");
    return Row{"not_music", {d.asset_key}, VANTRY_TRY(version_song(conn, d.asset_key)), "null", {}};
  }

  base::Result<Row> operator()(const decision::SetAside& d) {
    const auto keys = distinct(d.asset_keys);
    if (keys.empty()) return refuse("pick something to set aside");
    // Every file is checked before the row is built, so one unknown key refuses the whole set.
    for (const auto& k : keys)
      if (!VANTRY_TRY(asset_exists(conn, k))) return refuse("that file isn't in the library");
    const auto song = VANTRY_TRY(version_song(conn, keys[0]));
    std::optional<std::string> name;
    if (song) name = VANTRY_TRY(song_display_name(conn, *song));
    // The name is stored as it is now, so a later rename of the song does not change it. Without a
    // song or a name the value is {"song":null}.
    return Row{"set_aside", keys, song, "{\"song\":" + (name ? base::json::quote(*name) : "null") + "}", {}};
  }

  base::Result<Row> operator()(const decision::Restore& d) {
    if (!VANTRY_TRY(asset_exists(conn, d.asset_key))) return refuse("that file isn't in the library");
    return Row{"restore", {d.asset_key}, std::nullopt, "null", {}};
  }

  base::Result<Row> operator()(const decision::Confirm& d) {
    const auto song = VANTRY_TRY(version_song(conn, d.asset_key));
    if (!song) return refuse("that version isn't in the library");
    const auto with = without(VANTRY_TRY(song_version_keys(conn, *song)), d.asset_key);
    return Row{"confirm", {d.asset_key}, *song, "{\"with\":" + base::json::string_list(with) + "}", {}};
  }

  base::Result<Row> operator()(const decision::Reject& d) {
    if (!VANTRY_TRY(song_exists(conn, d.song_id))) return refuse("that song no longer exists");
    // If the file is not in that song, all of the song's versions stay in the list. It is empty
    // when the song has no versions or the file is its only one.
    const auto against = without(VANTRY_TRY(song_version_keys(conn, d.song_id)), d.asset_key);
    if (against.empty()) return refuse("nothing to keep it apart from");
    return Row{"reject", {d.asset_key}, d.song_id, "{\"against\":" + base::json::string_list(against) + "}", {}};
  }

  base::Result<Row> operator()(const decision::Tempo& d) {
    // Read first because the first bar is tested against it as the upper limit.
    const auto duration = VANTRY_TRY(asset_duration(conn, d.asset_key));
    if (!duration) return refuse("that file isn't in the library");
    if (d.bpm && !(std::isfinite(*d.bpm) && *d.bpm >= 40.0 && *d.bpm <= 300.0))
      return refuse("the tempo must be between 40 and 300 BPM");
    if (d.downbeat_s && !(std::isfinite(*d.downbeat_s) && *d.downbeat_s >= 0.0 && *d.downbeat_s < *duration))
      return refuse("the first bar must start inside the song");
    // A first bar at 1.5 seconds without a tempo gives {"bpm":null,"downbeatS":1.5}. Both keys are
    // written even when neither number is given.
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
  // A failure here or in the next two steps returns before the commit.
  VANTRY_CHECK(update.bind(1, d.song_id).bind(2, row.new_name).bind(3, base::now_rfc3339()).run());
  row.asset_keys = VANTRY_TRY(song_version_keys(conn, d.song_id));
  VANTRY_CHECK(insert_row(conn, row, op_id, origin));
  return tx.commit();
}

}  // namespace

// The view points at a string literal in the table, not into d, so it may be kept after d is gone.
std::string_view decision_kind(const Decision& d) { return kind_forms()[d.index()].kind; }

// Failures come back as errors with a message, and exceptions of the JSON library are turned into
// the same form. A bare number, for instance, gives "invalid type: number, expected a decision
// object or array".
base::Result<Decision> read_decision(const nlohmann::json& value) {
  try {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return base::fail("invalid type: {}, expected a decision object or array", value.type_name());
  } catch (const nlohmann::json::exception& e) {
    return base::fail("invalid decision: {}", e.what());
  }
}

base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                 const std::string& op_id, const std::string& origin) {
  // Asked before the checks because the first run may have changed what they look at. The caller's
  // lock keeps another request with the same op_id from storing its row between this lookup and
  // the insert.
  if (VANTRY_TRY(has_row(conn, "SELECT 1 FROM grouping_decisions WHERE op_id = ?1", op_id)))
    return DecisionOutcome{DecisionOutcome::Kind::Duplicate, std::nullopt};
  Row row = VANTRY_TRY(std::visit(Checker{conn}, decision));
  // A rename is the one kind that changes a song as well as adding a row, so it alone needs the
  // transaction.
  if (const auto* rename = std::get_if<decision::Rename>(&decision))
    VANTRY_CHECK(store_rename(conn, *rename, row, op_id, origin));
  else
    VANTRY_CHECK(insert_row(conn, row, op_id, origin));
  return DecisionOutcome{DecisionOutcome::Kind::Stored, std::move(row.hint)};
}

}  // namespace vantry_core
