/*
 * Builds a throwaway library database for regroup tests and records what the clustering is asked.
 * A test inserts assets, files, pair scores and decisions through one connection, takes a regroup
 * context over the same database, and reads the outcome back as text. Counters number the files
 * and decisions, and their ids and timestamps come from those counters, so the order of the calls
 * decides which row is newer. The scripted engine works apart from the database: it keeps a copy
 * of its latest input before it answers.
 */
#pragma once
// A library database in a temp folder, filled row by row, and a clustering
// that a test scripts (or leaves to the real clustering).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "grouping/cluster.h"
#include "support/temp_dir.h"
#include "vantry_core/key_pair_scores.h"
#include "base/sqlite.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_songs/song_organisation.h"

namespace songs_test {

class ScriptedEngine final : public vantry_core::ClusteringEngine {
 public:
  using Script = std::function<std::vector<grouping::Cluster>(std::span<const grouping::ClusterAsset>,
                                                              const grouping::PairScoreMap&,
                                                              const grouping::ClusterConstraints&)>;
  // Without a script the real clustering runs.
  Script script;
  // These are mutable because cluster is const in the interface. The count grows over the engine's
  // life while the last_ fields hold the latest call only. Nothing guards them, so read them after
  // the call has returned.
  mutable int calls = 0;
  mutable std::vector<grouping::ClusterAsset> last_assets;
  mutable grouping::ClusterConstraints last_constraints;
  mutable std::vector<grouping::ScoredPair> last_pairs;

  std::vector<grouping::Cluster> cluster(std::span<const grouping::ClusterAsset> assets,
                                         const grouping::PairScoreMap& pairs,
                                         const grouping::ClusterConstraints& constraints) const override {
    ++calls;
    // The arguments belong to the caller, so they are copied to outlive the call. This happens
    // before the script runs, so a script can already read calls with this call counted in.
    last_assets.assign(assets.begin(), assets.end());
    last_constraints = constraints;
    last_pairs.assign(pairs.entries().begin(), pairs.entries().end());
    if (script) return script(assets, pairs, constraints);
    return grouping::cluster_versions(assets, pairs, constraints, grouping::GroupingModel{});
  }
};

// Clusters of the given keys, each member as the engine would make it.
inline grouping::ClusterMember member(std::string key, grouping::Tier tier = grouping::Tier::Sure,
                                      float confidence = 0.9f) {
  grouping::ClusterMember m;
  m.key = std::move(key);
  m.tier = tier;
  m.confidence = confidence;
  return m;
}

// A key alone in its list becomes an Unsure member with confidence 1.0, the others Sure with 0.9.
// So {{"a","b"},{"c"}} gives two clusters: a and b Sure at 0.9, then c Unsure at 1.0. An empty
// inner list gives an empty cluster.
inline std::vector<grouping::Cluster> clusters_of(const std::vector<std::vector<std::string>>& keys) {
  std::vector<grouping::Cluster> out;
  for (const auto& keys_of_one : keys) {
    auto& c = out.emplace_back();
    for (const auto& k : keys_of_one)
      c.push_back(keys_of_one.size() == 1 ? member(k, grouping::Tier::Unsure, 1.0f) : member(k));
  }
  return out;
}

class LibraryRows {
 public:
  // Throws on failure because gtest's ASSERT macros return from a void function and do not compile
  // in a constructor. The w1 row has to exist first, as file() places each file under it.
  LibraryRows() {
    auto c = vantry_core_testing::open_library_db(tmp_.path() / "data");
    if (!c) throw std::runtime_error(c.error().display());
    conn = std::move(*c);
    exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w1', '/music', '2026-01-01T00:00:00.000Z')");
  }

  // A failed ASSERT returns from this helper only: the test is marked failed but carries on. The
  // same holds for the inserting helpers below.
  void exec(const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  // A ready asset with one present file named `name`.
  void asset(const std::string& key, const std::string& name, double duration_s, bool silent = false,
             std::optional<std::string> pcm_hash = std::nullopt) {
    bare_asset(key, duration_s, silent, pcm_hash);
    file(key, name);
  }

  // For assets without a file, without a duration or with a status other than ready; file() can
  // attach files to the key later.
  void bare_asset(const std::string& key, std::optional<double> duration_s, bool silent = false,
                  std::optional<std::string> pcm_hash = std::nullopt, const std::string& status = "ready") {
    auto q = conn.prepare("INSERT INTO assets (key, status, duration_s, silent, pcm_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(q);
    q->bind(1, key).bind(2, status).bind(3, duration_s).bind(4, silent ? 1 : 0).bind(5, pcm_hash);
    auto r = q->run();
    ASSERT_TRUE(r) << r.error().display();
  }

  // Files are first seen one second apart, in the order they are added.
  void file(const std::string& key, const std::string& name, std::optional<std::string> exported_at = std::nullopt,
            bool missing = false, bool placeholder = false, std::string rel = {}) {
    ++files_;
    if (rel.empty()) rel = name;
    // The default export time cycles within one minute while first_seen_at carries into minutes:
    // file 61 is exported at second 01 but first seen at 00:01:01. Pass exported_at where its
    // order matters beyond 59 files.
    if (!exported_at) exported_at = fmt::format("2026-01-01T00:00:{:02}.000Z", files_ % 60);
    auto q = conn.prepare(
        "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, exported_at, "
        "first_seen_at, missing_since, placeholder) VALUES (?1, 'w1', ?2, ?3, 1, 0, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(q);
    // The asset key goes into the fingerprint column, which is what ties a file to its asset.
    // Several files may share one key.
    q->bind(1, fmt::format("f{}", files_)).bind(2, rel).bind(3, name).bind(4, key).bind(5, exported_at);
    q->bind(6, fmt::format("2026-01-02T00:{:02}:{:02}.000Z", files_ / 60, files_ % 60));
    q->bind(7, missing ? std::optional<std::string>("2026-01-03T00:00:00.000Z") : std::nullopt);
    q->bind(8, placeholder ? 1 : 0);
    auto r = q->run();
    ASSERT_TRUE(r) << r.error().display();
  }

  void pair(const std::string& a, const std::string& b, double p) {
    auto q = conn.prepare("INSERT OR REPLACE INTO pair_scores (asset_a, asset_b, p, signals) VALUES (?1, ?2, ?3, '{}')");
    ASSERT_TRUE(q);
    // The smaller key goes first, the same order score_pairs writes, so pair("b", "a", 0.7) and
    // pair("a", "b", 0.7) address the same row and a repeated call replaces the score.
    q->bind(1, a < b ? a : b).bind(2, a < b ? b : a).bind(3, p);
    auto r = q->run();
    ASSERT_TRUE(r) << r.error().display();
  }

  // A stored decision row, newer than every one before.
  void decision(const std::string& kind, const std::vector<std::string>& keys, std::optional<std::string> song_id,
                std::optional<std::string> value, std::optional<std::string> keys_text = std::nullopt) {
    ++decisions_;
    auto q = conn.prepare(
        "INSERT INTO grouping_decisions (id, kind, asset_keys, song_id, value, origin, op_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'desktop', ?1, ?6)");
    ASSERT_TRUE(q);
    // Four digits keep the ids in creation order when compared as text, up to d9999. The id also
    // serves as op_id, so each decision is an operation of its own.
    q->bind(1, fmt::format("d{:04}", decisions_)).bind(2, kind);
    // keys_text is stored as given and keys is then ignored, which lets a test store text that the
    // JSON encoder would not write.
    q->bind(3, keys_text ? *keys_text : base::json::string_list(keys)).bind(4, song_id).bind(5, value);
    // Decisions lie one millisecond apart: number 1 gets 00.001 and number 1234 gets 01.234.
    q->bind(6, fmt::format("2026-02-01T00:00:{:02}.{:03}Z", decisions_ / 1000, decisions_ % 1000));
    auto r = q->run();
    ASSERT_TRUE(r) << r.error().display();
  }

  // The first column of the first row. A failed query, no row and a NULL value all return nullopt,
  // but only the failed query also fails the test.
  std::optional<std::string> text(const std::string& sql) {
    auto q = conn.prepare(sql);
    EXPECT_TRUE(q) << sql;
    if (!q) return std::nullopt;
    auto row = q->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) return std::nullopt;
    return q->opt_text(0);
  }

  // Each row as its first `columns` values joined by "|", NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql, int columns) {
    std::vector<std::string> out;
    auto q = conn.prepare(sql);
    EXPECT_TRUE(q) << sql;
    if (!q) return out;
    while (true) {
      auto row = q->step();
      EXPECT_TRUE(row) << sql;
      // An empty result is an error and a false value is the end of the rows. Either way the rows
      // read so far are returned.
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < columns; ++i) {
        if (i) line += '|';
        line += q->opt_text(i).value_or("NULL");
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  // What the core gives a regroup pass, over this database: a reader, the
  // connection's lock, the pair scores as the table holds them now, and a
  // wall clock that moves only when the test moves wall_now.
  vantry_core::RegroupContext regroup_context() {
    // The reader is opened on the first call and kept for later ones.
    if (!reader_.raw()) {
      auto r = vantry_core_testing::open_library_reader(tmp_.path() / "data");
      if (!r) throw std::runtime_error(r.error().display());
      reader_ = std::move(*r);
    }
    // Loaded afresh on each call, so a pair added after this needs another regroup_context()
    // before scores_ holds it.
    auto scores = vantry_core::load_pair_scores(conn);
    if (!scores) throw std::runtime_error(scores.error().display());
    scores_ = std::move(*scores);
    // The mutexes cannot be copied and the clock captures this, so the context must not outlive
    // this object.
    return {reader_, conn, conn_lock, scores_, scores_lock, [this] { return wall_now; }};
  }

  base::sql::Connection conn;
  std::mutex conn_lock;  // guards conn while a pass runs
  std::shared_mutex scores_lock;
  // Later than the fixed timestamps the helpers above write, so stored rows lie in the past for a
  // pass.
  std::chrono::system_clock::time_point wall_now{std::chrono::milliseconds(1'780'000'000'000)};

 private:
  TempDir tmp_;
  base::sql::Connection reader_;
  vantry_core::KeyPairScores scores_;
  int files_ = 0;
  int decisions_ = 0;
};

}  // namespace songs_test
