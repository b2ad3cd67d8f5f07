/*
 * Checks the reads that gather what grouping works from: ready assets with their present files,
 * past decisions, pair scores, the artist name, and existing songs and versions. Rows are written
 * through the helpers of LibraryRows or plain SQL, then loaded over the same connection and
 * compared, including rows with malformed text or missing partners. The tests at the end need no
 * database and cover the small rules on those inputs: which file stands for an asset, its earliest
 * export time, and how two keys are ordered into a pair.
 */
#include "grouping_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "support/regroup_library.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using Pair = std::pair<std::string, std::string>;

// LibraryRows supplies the open connection and the helpers that insert rows. It is a base class so
// that the test bodies can use conn, file, bare_asset, pair and exec without a prefix.
class GroupingInputs : public ::testing::Test, protected songs_test::LibraryRows {};

// Three of the keys come through. k3 has just a placeholder, k4 has the status error, k5 has no
// file and k6 has no asset row. k2 is written before k1 but expected after it, so the result is in
// key order.
TEST_F(GroupingInputs, ReadyAssetsWithPresentFilesOnly) {
  bare_asset("k2", std::nullopt);
  file("k2", "Second.wav", "2026-01-05T00:00:00.000Z", false, false, "sub/Second.wav");
  file("k2", "Gone.wav", std::nullopt, /*missing=*/true);
  bare_asset("k1", 61.5, /*silent=*/true, "hash");
  file("k1", "First.wav");
  bare_asset("k3", 10.0);
  file("k3", "Online.wav", std::nullopt, false, /*placeholder=*/true);
  bare_asset("k4", 10.0, false, std::nullopt, "error");
  file("k4", "Broken.wav");
  bare_asset("k5", 10.0);  // no file at all
  file("k6", "Not analysed yet.wav");
  // A file name that is not valid UTF-8 stays as stored; its path is made valid.
  bare_asset("k7", 30.0);
  file("k7", "Bad\xff.wav", std::nullopt, false, false, "Bad\xff.wav");

  auto assets = load_grouping_inputs(conn);
  ASSERT_TRUE(assets) << assets.error().display();
  ASSERT_EQ(assets->size(), 3u);
  const auto& k1 = (*assets)[0];
  EXPECT_EQ(k1.key, "k1");
  EXPECT_FLOAT_EQ(k1.duration_s, 61.5f);
  EXPECT_TRUE(k1.silent);
  EXPECT_EQ(k1.pcm_hash, "hash");
  const auto& k2 = (*assets)[1];
  EXPECT_EQ(k2.key, "k2");
  // An unknown duration reads as zero, not as an error.
  EXPECT_EQ(k2.duration_s, 0.0f);
  EXPECT_FALSE(k2.silent);
  EXPECT_EQ(k2.pcm_hash, std::nullopt);
  // k2 stays in with the one file that is present; Gone.wav is marked missing and is dropped from
  // the list.
  ASSERT_EQ(k2.files.size(), 1u);
  EXPECT_EQ(k2.files[0], (AssetFile{"/music/sub/Second.wav", "Second.wav", "2026-01-02T00:00:01.000Z",
                                    "2026-01-05T00:00:00.000Z"}));
  const auto& k7 = (*assets)[2];
  // EF BF BD is U+FFFD in UTF-8, the replacement for the byte FF.
  EXPECT_EQ(k7.files[0].path, "/music/Bad\xEF\xBF\xBD.wav");
  EXPECT_EQ(k7.files[0].name, "Bad\xff.wav");
}

// Files are joined to their watch folder by id: runs of one folder, files of
// folders in turn, and a file whose folder row is gone (it is left out).
TEST_F(GroupingInputs, EachFileTakesItsOwnWatchFoldersPath) {
  // Lets the update below store the folder id "gone", which has no row in watch_folders.
  exec("PRAGMA foreign_keys = OFF");
  // The two folders try the edges of joining: '/other/' must not give a double slash, and the
  // empty path leaves the relative path alone.
  exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w2', '/other/', 't'), ('w3', '', 't')");
  // k3 returns to w1 after w2, and k6 follows the file without a folder, so a folder path carried
  // over from the previous row would show. k5 is the one left out.
  const char* folders[] = {"w1", "w1", "w2", "w1", "w3", "gone", "w2", "w2"};
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    const std::string key = fmt::format("k{}", i);
    bare_asset(key, 1.0);
    file(key, fmt::format("F{}.wav", i));
    exec(fmt::format("UPDATE files SET watch_folder_id = '{}' WHERE fingerprint = '{}'", folders[i], key));
  }
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(for_each_present_file(conn, [&](const PresentFileRow& f) {
    seen.emplace_back(std::string(f.fingerprint), std::string(f.path));
  }));
  EXPECT_THAT(seen, ElementsAre(Pair{"k0", "/music/F0.wav"}, Pair{"k1", "/music/F1.wav"}, Pair{"k2", "/other/F2.wav"},
                                Pair{"k3", "/music/F3.wav"}, Pair{"k4", "F4.wav"}, Pair{"k6", "/other/F6.wav"},
                                Pair{"k7", "/other/F7.wav"}));
}

// Rows come by created_at and, at equal times, by id: "a" precedes "b" although "b" was inserted
// first. One element that isn't a string empties the whole key list, so '["k1",2]' doesn't yield
// k1, while text that isn't JSON reads as a null value. Neither makes the load fail.
TEST_F(GroupingInputs, DecisionRowsInStoredOrderAndBadTextReadsAsEmpty) {
  exec(R"(
    INSERT INTO grouping_decisions (id, kind, asset_keys, song_id, value, origin, op_id, created_at) VALUES
      ('b', 'split', '["k1"]', 's1', '{"against":["k2"]}', 'desktop', 'o1', '2026-01-01T00:00:00.000Z'),
      ('a', 'merge', '["k1",2]', NULL, 'not json', 'desktop', 'o2', '2026-01-01T00:00:00.000Z'),
      ('c', 'rename', '[]', 's1', '"Name"', 'desktop', 'o3', '2025-12-01T00:00:00.000Z'),
      ('d', 'confirm', 'garbage', NULL, NULL, 'desktop', 'o4', '2026-02-01T00:00:00.000Z');
  )");
  auto rows = load_decision_rows(conn);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 4u);
  std::vector<std::string> kinds;
  for (const auto& r : *rows) kinds.push_back(r.kind);
  EXPECT_THAT(kinds, ElementsAre("rename", "merge", "split", "confirm"));
  EXPECT_TRUE((*rows)[0].asset_keys.empty());
  EXPECT_EQ((*rows)[0].value, "Name");
  EXPECT_TRUE((*rows)[1].asset_keys.empty());
  EXPECT_TRUE((*rows)[1].value.is_null());
  EXPECT_THAT((*rows)[2].asset_keys, ElementsAre("k1"));
  EXPECT_EQ((*rows)[2].song_id, "s1");
  EXPECT_EQ((*rows)[2].value["against"][0], "k2");
  EXPECT_TRUE((*rows)[3].asset_keys.empty());
  EXPECT_TRUE((*rows)[3].value.is_null());
}

// A score is found whichever key is given first, and an unknown pair scores 0. The keys k10 and k9
// matter because byte order puts k10 first, unlike numeric order.
TEST_F(GroupingInputs, PairScoresInEitherOrderAndTheOtherTables) {
  pair("k1", "k2", 0.25);
  pair("k10", "k9", 0.75);
  auto scores = load_pair_scores(conn);
  ASSERT_TRUE(scores);
  EXPECT_EQ(pair_score(*scores, "k1", "k2"), 0.25f);
  EXPECT_EQ(pair_score(*scores, "k2", "k1"), 0.25f);
  EXPECT_EQ(pair_score(*scores, "k9", "k10"), 0.75f);
  EXPECT_EQ(pair_score(*scores, "k1", "k9"), 0.0f);
  EXPECT_EQ(pair_score(*scores, "k1", "nope"), 0.0f);

  // No setting is a successful read without a name, which is why the result is dereferenced before
  // the comparison.
  EXPECT_EQ(*load_artist_name(conn), std::nullopt);
  exec("INSERT INTO settings (key, value) VALUES ('artist_name', 'DJ Test')");
  EXPECT_EQ(*load_artist_name(conn), "DJ Test");

  exec(R"(
    INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES ('s1', 'One', 'artist', 't1', 't2');
    INSERT INTO versions (id, song_id, asset_key, label, confidence, tier, reason) VALUES ('v1', 's1', 'k1', 'l', 1, 'sure', 'r');
  )");
  auto versions = load_existing_versions(conn);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->at("k1"), "s1");
  auto songs = load_existing_songs(conn);
  ASSERT_TRUE(songs);
  EXPECT_EQ(songs->at("s1").display_name, "One");
  EXPECT_EQ(songs->at("s1").name_source, "artist");
  EXPECT_EQ(songs->at("s1").created_at, "t1");
}

TEST_F(GroupingInputs, AFailedReadIsSQLitesError) {
  exec("DROP TABLE pair_scores");
  auto scores = load_pair_scores(conn);
  ASSERT_FALSE(scores);
  EXPECT_EQ(scores.error().display(), "no such table: pair_scores");
}

TEST(RepresentativeFile, MostRecentlySeenThenSmallestPath) {
  // Uses the path as the name too, since neither function under test is expected to depend on the
  // name.
  auto f = [](std::string path, std::string seen, std::optional<std::string> exported = std::nullopt) {
    return AssetFile{path, path, seen, exported};
  };
  // /c and /a tie on the latest time t2, so the smaller path wins, though /b comes first in the
  // list. The next list holds the same files in another order and must give the same answer.
  GroupingAsset a{"k", {f("/b", "t1"), f("/c", "t2"), f("/a", "t2")}, std::nullopt, 1, false};
  EXPECT_EQ(representative_file(a).path, "/a");
  a.files = {f("/a", "t2"), f("/c", "t2"), f("/b", "t1")};
  EXPECT_EQ(representative_file(a).path, "/a");
  a.files = {f("/a", "t1"), f("/z", "t3")};
  EXPECT_EQ(representative_file(a).path, "/z");

  EXPECT_EQ(earliest_export_time(a), std::nullopt);
  // A file without an export time is passed over; it doesn't count as the earliest.
  a.files = {f("/a", "t1", "2026-02"), f("/b", "t1"), f("/c", "t1", "2026-01")};
  EXPECT_EQ(earliest_export_time(a), "2026-01");
}

TEST(OrderedPair, ComparesBytesWithTheShorterFirst) {
  EXPECT_EQ(ordered_pair("ab", "a"), Pair("a", "ab"));
  // The byte C3 is greater than "z" (7A) when taken as unsigned. Compared as signed char it would
  // be negative and sort first.
  EXPECT_EQ(ordered_pair("\xc3\xa9", "z"), Pair("z", "\xc3\xa9"));
}

}  // namespace
}  // namespace vantry_core
