/*
 * Recomputes the library's songs and versions and writes back what differs. The regroup function
 * calls compute, which reads one Snapshot, sets assets aside, clusters the rest, carries song ids
 * over and returns a Plan with the new rows next to the stored ones. Then, holding the connection
 * lock and one transaction, the write steps compare the two sides: songs are upserted before the
 * versions that refer to them, and gone versions are deleted before gone songs. A digest of the
 * visible fields decides the returned bool. The comparison relies on the caller's regroup lock
 * keeping the stored rows as they were read.
 */
#include "regroup.h"

#include <blake3.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/id.h"
#include "base/time.h"
#include "grouping_inputs.h"
#include "library.h"
#include "links.h"

namespace vantry_core {
namespace {

// A versions row as stored: what the pass's upsert writes, and its id.
struct StoredVersion {
  std::string id;
  std::string song_id;
  std::string label;
  std::optional<std::string> exported_at;
  double confidence = 0;
  std::string tier;
  std::string reason;
  std::optional<std::string> note;
  int64_t needs_check = 0;
  std::optional<std::string> suggest_song_id;
  std::optional<double> suggest_p;
  // write_versions skips a plan row that equals its stored row, so a column added to the upsert
  // must be a field here too, or a change to that column alone would not be written.
  bool operator==(const StoredVersion&) const = default;
};

struct StoredSetAside {
  std::string kind;
  // same_set_aside leaves this out, because a planned entry carries no time to compare it with.
  std::string at;
  std::optional<std::string> note;
};

// The database's part of a pass's inputs, from one snapshot. Only passes
// write songs, versions and set-aside rows, and they hold the regroup lock
// (as does a rename decision), so at the pass's write these rows are still
// as read here.
struct Snapshot {
  std::vector<GroupingAsset> assets;
  std::vector<DecisionRow> decisions;
  std::unordered_map<std::string, std::string> existing_versions;  // asset key -> song id
  std::unordered_map<std::string, ExistingSong> existing_songs;
  std::optional<std::string> artist_name;
  std::unordered_map<std::string, StoredVersion> versions;  // by asset key
  std::map<std::string, StoredSetAside> set_aside;         // by asset key
};

// Everything a pass computes before it writes, and the stored rows it
// compares its result with.
struct Plan {
  SongPlans songs;
  SetAsideMap set_aside;
  std::unordered_map<std::string, StoredVersion> stored_versions;
  std::unordered_map<std::string, ExistingSong> stored_songs;
  std::map<std::string, StoredSetAside> stored_set_aside;
};

base::Result<std::unordered_map<std::string, StoredVersion>> load_stored_versions(base::sql::Connection& conn) {
  // Columns 1 to 11 fill StoredVersion by position, so the SELECT list and the struct's fields
  // must stay in the same order.
  auto q = VANTRY_TRY(conn.prepare(
      "SELECT asset_key, id, song_id, label, exported_at, confidence, tier, reason, note, needs_check, "
      "suggest_song_id, suggest_p FROM versions"));
  std::unordered_map<std::string, StoredVersion> out;
  while (VANTRY_TRY(q.step()))
    out.insert_or_assign(q.text(0), StoredVersion{q.text(1), q.text(2), q.text(3), q.opt_text(4), q.real(5), q.text(6),
                                                  q.text(7), q.opt_text(8), q.int64(9), q.opt_text(10), q.opt_real(11)});
  return out;
}

base::Result<std::map<std::string, StoredSetAside>> load_stored_set_aside(base::sql::Connection& conn) {
  auto q = VANTRY_TRY(conn.prepare("SELECT asset_key, kind, at, note FROM set_aside"));
  std::map<std::string, StoredSetAside> out;
  while (VANTRY_TRY(q.step())) out.insert_or_assign(q.text(0), StoredSetAside{q.text(1), q.text(2), q.opt_text(3)});
  return out;
}

// One read transaction, ended (rolled back: it wrote nothing) before the
// plan, so a checkpoint need not wait for the plan.
base::Result<Snapshot> read_snapshot(base::sql::Connection& reader) {
  auto tx = VANTRY_TRY(base::sql::Transaction::begin(reader));
  Snapshot s;
  s.assets = VANTRY_TRY(load_grouping_inputs(reader));
  s.decisions = VANTRY_TRY(load_decision_rows(reader));
  s.versions = VANTRY_TRY(load_stored_versions(reader));
  for (const auto& [key, v] : s.versions) s.existing_versions.emplace(key, v.song_id);
  s.existing_songs = VANTRY_TRY(load_existing_songs(reader));
  s.artist_name = VANTRY_TRY(load_artist_name(reader));
  s.set_aside = VANTRY_TRY(load_stored_set_aside(reader));
  return s;
}

base::Result<Plan> compute(const RegroupContext& context, const ClusteringEngine& engine,
                           const std::optional<RegroupHint>& hint) {
  // Taken before the snapshot and held until the plan is made: no pair rows
  // are committed meanwhile, so the memory holds exactly the snapshot's pairs.
  std::shared_lock scores_guard(context.pair_scores_lock);
  const KeyPairScores& scores = context.pair_scores;
  Snapshot snap = VANTRY_TRY(read_snapshot(context.reader));
  const auto& assets = snap.assets;
  const auto& decisions = snap.decisions;

  // Built from all the assets, also those set aside a step later. The same groups steer the
  // clustering and let plan_songs drop suggestions between keys that may not be linked.
  const LinkGroups links = resolve_link_constraints(collect_link_constraints(assets, decisions));
  Plan plan;
  plan.set_aside = set_aside(assets, decisions, scores);
  EngineInputs inputs = engine_inputs(assets, plan.set_aside, scores, links, engine.empty_pair_map());
  const auto clusters = cluster_assets(inputs, links, engine);
  engine.keep_pair_map(std::move(inputs.pairs));

  const auto carried = carried_song_ids(clusters, snap.existing_versions, snap.existing_songs, hint);
  const auto artist = pass_artist(snap.artist_name, assets);

  // The pointers lead into snap.assets, so that vector must stay in place and unchanged until
  // plan_songs has returned.
  std::unordered_map<std::string, const GroupingAsset*> by_key;
  for (const auto& a : assets) by_key.emplace(a.key, &a);
  plan.songs = plan_songs(
      PlanInputs{clusters, carried, by_key, snap.existing_songs, decisions, scores, links, artist});
  // Moved only now, because carried_song_ids and plan_songs read the stored songs in place.
  plan.stored_versions = std::move(snap.versions);
  plan.stored_songs = std::move(snap.existing_songs);
  plan.stored_set_aside = std::move(snap.set_aside);
  return plan;
}

// Inserts new songs and updates those whose name or name source changed;
// songs as stored are left as they are (an upsert would write them back
// unchanged).
base::Status write_songs(base::sql::Connection& conn, const std::vector<SongPlan>& songs,
                         const std::unordered_map<std::string, ExistingSong>& stored, const std::string& now) {
  // In the SET list display_name still means the stored value, so the CASE compares old with new:
  // a row whose only change is name_source keeps its updated_at, while a new name sets it to the
  // pass time. created_at is not in the SET list and stays as first inserted.
  auto upsert = VANTRY_TRY(conn.prepare(
      "INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
      "ON CONFLICT(id) DO UPDATE SET display_name = ?2, name_source = ?3, "
      "updated_at = CASE WHEN display_name = ?2 THEN updated_at ELSE ?4 END"));
  for (const auto& s : songs) {
    if (auto it = stored.find(s.id);
        it != stored.end() && it->second.display_name == s.display_name && it->second.name_source == s.name_source)
      continue;
    upsert.reset();
    VANTRY_CHECK(upsert.bind(1, s.id).bind(2, s.display_name).bind(3, s.name_source).bind(4, now).run());
  }
  return {};
}

// The row the upsert would leave for this plan, given the stored row's id.
StoredVersion version_row(const VersionPlan& v, std::string id) {
  // Must convert values just as they are written, or unchanged rows would look changed on every
  // pass. A float confidence of 0.9 widens to about 0.899999976 both when written and when
  // compared, so the doubles are equal. suggest_p is dropped without a suggested song, which
  // matches the NULL stored for it.
  return StoredVersion{std::move(id),
                       v.song_id,
                       v.label,
                       v.exported_at,
                       static_cast<double>(v.confidence),
                       std::string(grouping::tier_name(v.tier)),
                       v.reason,
                       v.member.note,
                       v.needs_check ? 1 : 0,
                       v.suggest_song_id,
                       v.suggest_song_id ? std::optional<double>(static_cast<double>(v.suggest_p)) : std::nullopt};
}

// Upserts the versions that are new or differ from their stored row.
base::Status write_versions(base::sql::Connection& conn, const std::vector<VersionPlan>& versions,
                            const std::unordered_map<std::string, StoredVersion>& stored, const std::string& now) {
  auto lookup = VANTRY_TRY(conn.prepare("SELECT id FROM versions WHERE asset_key = ?1"));
  // The id and ready_at are left out of the SET list, so a version keeps both for as long as its
  // row exists; ready_at is the pass time of the insert.
  auto upsert = VANTRY_TRY(conn.prepare(
      "INSERT INTO versions (id, song_id, asset_key, label, exported_at, ready_at, confidence, tier, reason, note, "
      "needs_check, suggest_song_id, suggest_p) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(asset_key) DO UPDATE SET song_id = ?2, label = ?4, exported_at = ?5, confidence = ?7, tier = ?8, "
      "reason = ?9, note = ?10, needs_check = ?11, suggest_song_id = ?12, suggest_p = ?13"));
  for (const auto& v : versions) {
    // The plan row borrows the stored id, so the comparison can only fail on the version's
    // content.
    if (auto it = stored.find(v.asset_key); it != stored.end() && version_row(v, it->second.id) == it->second)
      continue;
    lookup.reset();
    lookup.bind(1, v.asset_key);
    const std::string id = VANTRY_TRY(lookup.step()) ? lookup.text(0) : base::new_id();
    const StoredVersion row = version_row(v, id);
    upsert.reset();
    upsert.bind(1, row.id).bind(2, row.song_id).bind(3, v.asset_key).bind(4, row.label).bind(5, row.exported_at);
    upsert.bind(6, now).bind(7, row.confidence).bind(8, row.tier).bind(9, row.reason).bind(10, row.note);
    upsert.bind(11, row.needs_check).bind(12, row.suggest_song_id).bind(13, row.suggest_p);
    VANTRY_CHECK(upsert.run());
  }
  return {};
}

// Deletes the stored rows whose key the plan no longer has.
template <class Stored, class Range, class Key>
base::Status delete_gone(base::sql::Connection& conn, const Stored& stored, const Range& kept, Key key,
                         const char* delete_sql) {
  // Holds views into the plan's own strings, which outlive this call. With stored keys a, b, c and
  // kept keys a, c, d, just b is deleted; d has no stored row to delete.
  std::unordered_set<std::string_view> keep;
  for (const auto& item : kept) keep.insert(key(item));
  auto del = VANTRY_TRY(conn.prepare(delete_sql));
  for (const auto& [k, row] : stored) {
    if (keep.contains(k)) continue;
    del.reset();
    VANTRY_CHECK(del.bind(1, k).run());
  }
  return {};
}

// Walks both maps side by side, which works because each is ordered by key in byte order; the size
// check keeps s from running past the end. Notes count here although the digest ignores them, so a
// new note alone rewrites the rows.
bool same_set_aside(const SetAsideMap& planned, const std::map<std::string, StoredSetAside>& stored) {
  if (planned.size() != stored.size()) return false;
  auto s = stored.begin();
  for (const auto& [key, entry] : planned) {
    if (s->first != key || s->second.kind != set_aside_kind_name(entry.kind) || s->second.note != entry.note)
      return false;
    ++s;
  }
  return true;
}

// Rewrites the set-aside rows in key order, each keeping the time it was
// first set aside; left alone when the stored rows are the plan's already.
base::Status write_set_aside(base::sql::Connection& conn, const SetAsideMap& set_aside,
                             const std::map<std::string, StoredSetAside>& stored, const std::string& now) {
  if (same_set_aside(set_aside, stored)) return {};
  // The rows are replaced as a whole, so old times must come from the map read beforehand. An
  // asset that goes from one kind to another, say from short to hidden, keeps its old time.
  VANTRY_CHECK(conn.exec("DELETE FROM set_aside"));
  auto insert = VANTRY_TRY(conn.prepare("INSERT INTO set_aside (asset_key, kind, at, note) VALUES (?1, ?2, ?3, ?4)"));
  for (const auto& [key, entry] : set_aside) {
    auto old = stored.find(key);
    insert.reset();
    insert.bind(1, key).bind(2, set_aside_kind_name(entry.kind)).bind(3, old != stored.end() ? old->second.at : now);
    VANTRY_CHECK(insert.bind(4, entry.note).run());
  }
  return {};
}

base::Result<std::optional<std::string>> stored_digest(base::sql::Connection& conn) {
  // A missing row and a NULL value both give an empty optional, which differs from any digest, so
  // a first pass without a stored digest reports a change.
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
  // Versions and songs are taken in plan order, set-aside items in key order. A song s1 named Blue
  // with source auto becomes "Ss1|Blue|auto;", and a suggestion for song s2 is written as
  // Some("s2"). The stored digest depends on this layout: a changed separator makes the next pass
  // report a change even if the library is the same.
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
  // floor rounds towards the past also before 1970, where a plain cast would round towards 1970:
  // -1.5 ms gives -2, not -1.
  return base::millis_to_rfc3339(
      std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count());
}

base::Result<bool> regroup(const RegroupContext& context, const ClusteringEngine& engine,
                           const std::optional<RegroupHint>& hint) {
  // Planning runs before the connection lock is taken, so other users of the connection need not
  // wait for it; a failure here returns with nothing written.
  const Plan plan = VANTRY_TRY(compute(context, engine, hint));
  const std::string now = rfc3339_of(context.wall_clock());

  std::lock_guard conn_guard(context.conn_lock);
  base::sql::Connection& conn = context.conn;
  // Declared after the lock guard, so on an early return the transaction is destroyed, and rolled
  // back, while the lock is still held.
  auto tx = VANTRY_TRY(base::sql::Transaction::begin(conn));
  VANTRY_CHECK(write_songs(conn, plan.songs.songs, plan.stored_songs, now));
  VANTRY_CHECK(write_versions(conn, plan.songs.versions, plan.stored_versions, now));
  // Versions go first, so no remaining version refers to a deleted song.
  VANTRY_CHECK(delete_gone(conn, plan.stored_versions, plan.songs.versions,
                           [](const VersionPlan& v) -> std::string_view { return v.asset_key; },
                           "DELETE FROM versions WHERE asset_key = ?1"));
  VANTRY_CHECK(delete_gone(conn, plan.stored_songs, plan.songs.songs,
                           [](const SongPlan& s) -> std::string_view { return s.id; }, "DELETE FROM songs WHERE id = ?1"));
  VANTRY_CHECK(write_set_aside(conn, plan.set_aside, plan.stored_set_aside, now));

  const std::string digest = library_digest(library_digest_text(plan.songs, plan.set_aside));
  const bool changed = VANTRY_TRY(stored_digest(conn)) != digest;
  if (changed) {
    VANTRY_CHECK(store_setting(conn, "INSERT OR REPLACE INTO settings (key, value) VALUES ('library_digest', ?1)", digest));
    VANTRY_CHECK(store_library_updated_at(conn, now));
  }
  // Commits even when the digest is the same, because rows may have changed in notes, confidences
  // or export times, which the digest leaves out; the pass then returns false.
  VANTRY_CHECK(tx.commit());
  return changed;
}

}  // namespace vantry_core
