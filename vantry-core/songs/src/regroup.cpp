#include "regroup.h"

#include <blake3.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/id.h"
#include "base/time.h"
#include "grouping_inputs.h"
#include "library.h"
#include "links.h"

namespace vantry_core {
namespace {

// Everything a pass computes before it writes.
struct Plan {
  SongPlans songs;
  SetAsideMap set_aside;
};

// The database's part of a pass's inputs, from one snapshot.
struct Snapshot {
  std::vector<GroupingAsset> assets;
  std::vector<DecisionRow> decisions;
  std::unordered_map<std::string, std::string> existing_versions;
  std::unordered_map<std::string, ExistingSong> existing_songs;
  std::optional<std::string> artist_name;
};

// One read transaction, ended (rolled back: it wrote nothing) before the
// plan, so a checkpoint need not wait for the plan.
base::Result<Snapshot> read_snapshot(base::sql::Connection& reader) {
  auto tx = VANTRY_TRY(base::sql::Transaction::begin(reader));
  Snapshot s;
  s.assets = VANTRY_TRY(load_grouping_inputs(reader));
  s.decisions = VANTRY_TRY(load_decision_rows(reader));
  s.existing_versions = VANTRY_TRY(load_existing_versions(reader));
  s.existing_songs = VANTRY_TRY(load_existing_songs(reader));
  s.artist_name = VANTRY_TRY(load_artist_name(reader));
  return s;
}

base::Result<Plan> compute(const RegroupContext& context, const GroupingEngine& engine,
                           const std::optional<RegroupHint>& hint) {
  // Taken before the snapshot and held until the plan is made: no pair rows
  // are committed meanwhile, so the memory holds exactly the snapshot's pairs.
  std::shared_lock scores_guard(context.pair_scores_lock);
  const KeyPairScores& scores = context.pair_scores;
  const Snapshot snap = VANTRY_TRY(read_snapshot(context.reader));
  const auto& assets = snap.assets;
  const auto& decisions = snap.decisions;

  const LinkGroups links = resolve_link_constraints(collect_link_constraints(assets, decisions));
  Plan plan;
  plan.set_aside = set_aside(assets, decisions, scores);
  const EngineInputs inputs = engine_inputs(assets, plan.set_aside, scores, links);
  const auto clusters = cluster_assets(inputs, links, engine);

  const auto carried = carried_song_ids(clusters, snap.existing_versions, snap.existing_songs, hint);
  const auto artist = pass_artist(snap.artist_name, assets);

  std::unordered_map<std::string, const GroupingAsset*> by_key;
  for (const auto& a : assets) by_key.emplace(a.key, &a);
  plan.songs = plan_songs(
      PlanInputs{clusters, carried, by_key, snap.existing_songs, decisions, scores, links, artist});
  return plan;
}

base::Status write_songs(base::sql::Connection& conn, const std::vector<SongPlan>& songs, const std::string& now) {
  auto upsert = VANTRY_TRY(conn.prepare(
      "INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
      "ON CONFLICT(id) DO UPDATE SET display_name = ?2, name_source = ?3, "
      "updated_at = CASE WHEN display_name = ?2 THEN updated_at ELSE ?4 END"));
  for (const auto& s : songs) {
    upsert.reset();
    VANTRY_CHECK(upsert.bind(1, s.id).bind(2, s.display_name).bind(3, s.name_source).bind(4, now).run());
  }
  return {};
}

base::Status write_versions(base::sql::Connection& conn, const std::vector<VersionPlan>& versions, const std::string& now) {
  auto lookup = VANTRY_TRY(conn.prepare("SELECT id FROM versions WHERE asset_key = ?1"));
  auto upsert = VANTRY_TRY(conn.prepare(
      "INSERT INTO versions (id, song_id, asset_key, label, exported_at, ready_at, confidence, tier, reason, note, "
      "needs_check, suggest_song_id, suggest_p) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(asset_key) DO UPDATE SET song_id = ?2, label = ?4, exported_at = ?5, confidence = ?7, tier = ?8, "
      "reason = ?9, note = ?10, needs_check = ?11, suggest_song_id = ?12, suggest_p = ?13"));
  for (const auto& v : versions) {
    lookup.reset();
    lookup.bind(1, v.asset_key);
    const std::string id = VANTRY_TRY(lookup.step()) ? lookup.text(0) : base::new_id();
    upsert.reset();
    upsert.bind(1, id).bind(2, v.song_id).bind(3, v.asset_key).bind(4, v.label).bind(5, v.exported_at).bind(6, now);
    upsert.bind(7, static_cast<double>(v.confidence)).bind(8, std::string(grouping::tier_name(v.tier)));
    upsert.bind(9, v.reason).bind(10, v.member.note).bind(11, v.needs_check ? 1 : 0).bind(12, v.suggest_song_id);
    if (v.suggest_song_id)
      upsert.bind(13, static_cast<double>(v.suggest_p));
    else
      upsert.bind_null(13);
    VANTRY_CHECK(upsert.run());
  }
  return {};
}

// Deletes the rows of `table` whose `column` is none of the kept texts.
template <class Range, class Key>
base::Status delete_all_but(base::sql::Connection& conn, const Range& kept, Key key, const char* delete_sql) {
  VANTRY_CHECK(conn.exec("CREATE TEMP TABLE IF NOT EXISTS keep (k TEXT PRIMARY KEY)"));
  VANTRY_CHECK(conn.exec("DELETE FROM keep"));
  auto insert = VANTRY_TRY(conn.prepare("INSERT OR IGNORE INTO keep (k) VALUES (?1)"));
  for (const auto& item : kept) {
    insert.reset();
    VANTRY_CHECK(insert.bind(1, key(item)).run());
  }
  return conn.exec(delete_sql);
}

base::Status write_set_aside(base::sql::Connection& conn, const SetAsideMap& set_aside, const std::string& now) {
  std::unordered_map<std::string, std::string> old_times;
  {
    auto q = VANTRY_TRY(conn.prepare("SELECT asset_key, at FROM set_aside"));
    while (VANTRY_TRY(q.step())) old_times.insert_or_assign(q.text(0), q.text(1));
  }
  VANTRY_CHECK(conn.exec("DELETE FROM set_aside"));
  auto insert = VANTRY_TRY(conn.prepare("INSERT INTO set_aside (asset_key, kind, at, note) VALUES (?1, ?2, ?3, ?4)"));
  for (const auto& [key, entry] : set_aside) {
    auto old = old_times.find(key);
    insert.reset();
    insert.bind(1, key).bind(2, set_aside_kind_name(entry.kind)).bind(3, old != old_times.end() ? old->second : now);
    VANTRY_CHECK(insert.bind(4, entry.note).run());
  }
  return {};
}

base::Result<std::optional<std::string>> stored_digest(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT value FROM settings WHERE key = 'library_digest'"));
  if (!VANTRY_TRY(q.step())) return std::optional<std::string>{};
  return q.opt_text(0);
}

base::Status store_setting(base::sql::Connection& conn, const char* sql, const std::string& value) {
  auto q = VANTRY_TRY(conn.prepare(sql));
  return q.bind(1, value).run();
}

}  // namespace

std::string library_digest_text(const SongPlans& plans, const SetAsideMap& set_aside) {
  std::string text;
  for (const auto& v : plans.versions) {
    text += v.song_id + '|' + v.asset_key + '|' + v.label + '|';
    text += grouping::tier_name(v.tier);
    text += '|' + v.reason + '|' + (v.needs_check ? "true" : "false") + '|';
    text += v.suggest_song_id ? "Some(\"" + *v.suggest_song_id + "\")" : std::string("None");
    text += ';';
  }
  for (const auto& s : plans.songs) text += 'S' + s.id + '|' + s.display_name + '|' + s.name_source + ';';
  for (const auto& [key, entry] : set_aside) {
    text += 'X' + key + '|';
    text += set_aside_kind_name(entry.kind);
    text += ';';
  }
  return text;
}

std::string library_digest(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string rfc3339_of(std::chrono::system_clock::time_point t) {
  return base::millis_to_rfc3339(
      std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count());
}

base::Result<bool> regroup(const RegroupContext& context, const GroupingEngine& engine,
                           const std::optional<RegroupHint>& hint) {
  const Plan plan = VANTRY_TRY(compute(context, engine, hint));
  const std::string now = rfc3339_of(context.wall_clock());

  std::lock_guard conn_guard(context.conn_lock);
  base::sql::Connection& conn = context.conn;
  auto tx = VANTRY_TRY(base::sql::Transaction::begin(conn));
  VANTRY_CHECK(write_songs(conn, plan.songs.songs, now));
  VANTRY_CHECK(write_versions(conn, plan.songs.versions, now));
  // Versions go first, so no remaining version refers to a deleted song.
  VANTRY_CHECK(delete_all_but(conn, plan.songs.versions, [](const VersionPlan& v) -> const std::string& { return v.asset_key; },
                              "DELETE FROM versions WHERE asset_key NOT IN (SELECT k FROM keep)"));
  VANTRY_CHECK(delete_all_but(conn, plan.songs.songs, [](const SongPlan& s) -> const std::string& { return s.id; },
                              "DELETE FROM songs WHERE id NOT IN (SELECT k FROM keep)"));
  VANTRY_CHECK(write_set_aside(conn, plan.set_aside, now));

  const std::string digest = library_digest(library_digest_text(plan.songs, plan.set_aside));
  const bool changed = VANTRY_TRY(stored_digest(conn)) != digest;
  if (changed) {
    VANTRY_CHECK(store_setting(conn, "INSERT OR REPLACE INTO settings (key, value) VALUES ('library_digest', ?1)", digest));
    VANTRY_CHECK(store_library_updated_at(conn, now));
  }
  VANTRY_CHECK(tx.commit());
  return changed;
}

}  // namespace vantry_core
