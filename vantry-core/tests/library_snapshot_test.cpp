/*
 * Takes one on-disk library through a chain of changes and checks after each that the snapshot
 * hands out the same JSON as a fresh build. A wrapper around the real song organisation counts
 * builds, so a kept snapshot shows as a count that stays still. The steps share one database, one
 * cache folder and one snapshot object, so their order matters: each starts from the state the one
 * before it left.
 */
#include "library_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db.h"
#include "support/temp_dir.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using vantry_test::TempDir;

// The real snapshot, counting how often it is built.
class CountingSongs final : public SongOrganisation {
 public:
  int builds = 0;
  base::Result<bool> regroup(const RegroupContext& c, const ClusteringEngine& e,
                             const std::optional<RegroupHint>& h) override {
    return real_->regroup(c, e, h);
  }
  base::Result<LibraryView> build_library(base::sql::Connection& conn, const CachePaths& cache,
                                          std::optional<std::span<const ListenEntry>> listen) override {
    // Counts just the builds asked for through this wrapper. The test's reference build calls
    // default_song_organisation() directly and leaves the count alone.
    ++builds;
    return real_->build_library(conn, cache, listen);
  }
  base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& d,
                                                   const std::string& op_id, const std::string& origin) override {
    return real_->apply_decision_row(conn, d, op_id, origin);
  }
  base::Result<CompareResult> compare_versions(const CompareContext& c, const std::vector<std::string>& k) override {
    return real_->compare_versions(c, k);
  }
  base::Status mark_library_updated(base::sql::Connection& conn, std::chrono::system_clock::time_point now) override {
    return real_->mark_library_updated(conn, now);
  }

 private:
  std::shared_ptr<SongOrganisation> real_ = default_song_organisation();
};

// Pads the number to 32 hex digits and adds a decimal part, so key_of(1) is 31 zeros and a 1, then
// "-101".
std::string key_of(int n) { return fmt::format("{:032x}-{}", n, 100 + n); }

// Each step changes what the snapshot reads, or nothing; the kept JSON must
// be the bytes a fresh build writes, and kept only where the step leaves a
// library whose changes can all be seen.
TEST(LibrarySnapshots, KeptUntilTheLibraryChangesAndAlwaysTheFreshBytes) {
  TempDir tmp;
  const CachePaths cache(tmp / "cache");
  fs::create_directories(cache.listen());
  auto conn = *open_library_db(tmp / "data");
  // ASSERT_TRUE returns from this lambda alone: a failed statement marks the test as failed, but
  // the lines after the call still run.
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; };
  exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w1', '/music', 't')");
  exec("INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES ('s', 'Song', 'auto', 't', 't')");
  for (int n = 1; n <= 2; ++n) {
    exec(fmt::format("INSERT INTO assets (key, status, duration_s) VALUES ('{}', 'ready', 60)", key_of(n)));
    exec(fmt::format("INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, "
                     "first_seen_at) VALUES ('f{0}', 'w1', 'v{0}.wav', 'v{0}.wav', 1, 1, '{1}', 't')",
                     n, key_of(n)));
    exec(fmt::format("INSERT INTO versions (id, song_id, asset_key, label, confidence, tier, reason) VALUES "
                     "('v{0}', 's', '{1}', 'v{0}', 0.9, 'sure', 'same name')",
                     n, key_of(n)));
  }
  exec("INSERT INTO settings (key, value) VALUES ('library_updated_at', '2026-01-01T00:00:00.000Z')");
  // Version 1 starts out with a listening copy and version 2 without one; the steps below add,
  // link and remove the second.
  vantry_test::write_file(cache.listen() / (key_of(1) + ".m4a"), "m4a");

  struct Step {
    std::string what;
    std::function<void()> change;
    bool kept;  // a second request builds nothing
  };
  const fs::path copy2 = cache.listen() / (key_of(2) + ".m4a");
  const std::vector<Step> steps = {
      {"the first request", [] {}, true},
      {"nothing changed", [] {}, true},
      {"a row written here", [&] { exec("UPDATE songs SET display_name = 'Renamed'"); }, true},
      {"a row committed elsewhere",
       [&] { ASSERT_TRUE(open_library_db(tmp / "data")->exec("UPDATE versions SET label = 'first' WHERE id = 'v1'")); },
       true},
      {"a listening copy added", [&] { vantry_test::write_file(copy2, "m4a"); }, true},
      {"a listening copy removed", [&] { fs::remove(copy2); }, true},
      {"a link among the copies", [&] { fs::create_symlink(cache.listen() / (key_of(1) + ".m4a"), copy2); }, false},
      {"the link's target gone", [&] { fs::remove(cache.listen() / (key_of(1) + ".m4a")); }, false},
      {"no link, the copy back",
       [&] {
         // By now copy2 is a link whose target is gone. remove() deletes the link itself, and it
         // has to go before the library counts as fully visible again.
         fs::remove(copy2);
         vantry_test::write_file(cache.listen() / (key_of(1) + ".m4a"), "m4a");
       },
       true},
      {"no stored update time", [&] { exec("DELETE FROM settings"); }, false},
  };
  CountingSongs songs;
  LibrarySnapshots snapshots;
  std::string before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Built after the change and before the snapshot is asked, on the same connection and folder,
    // so both read the same state.
    const auto fresh = default_song_organisation()->build_library(conn, cache, std::nullopt);
    ASSERT_TRUE(fresh);
    const auto json = snapshots.json(conn, cache, songs);
    ASSERT_TRUE(json);
    if (step.what.starts_with("no stored")) {
      EXPECT_EQ(json->substr(0, 100), to_json(*fresh).substr(0, 100));  // the time differs
    } else {
      EXPECT_EQ(*json, to_json(*fresh));
    }
    const auto view = snapshots.view(conn, cache, songs);
    ASSERT_TRUE(view);
    // Taken after json() and view() have both had their chance to build. The request that follows
    // then adds nothing if the snapshot was kept, and exactly one build if it was not.
    const int builds = songs.builds;
    ASSERT_TRUE(snapshots.json(conn, cache, songs));
    EXPECT_EQ(songs.builds, step.kept ? builds : builds + 1);
    // Apart from the first two steps, each change must show in the JSON; otherwise a stale
    // snapshot would pass unnoticed.
    if (step.what == "nothing changed") {
      EXPECT_EQ(*json, before);
    } else if (step.what != "the first request") {
      EXPECT_NE(*json, before);
    }
    before = *json;
  }
}

}  // namespace
}  // namespace vantry_core
