/*
 * Checks the library snapshot that build_library puts together from the database and the folder of
 * listening copies. A test seeds rows through the Library class, builds the view and compares its
 * fields, or in one case the whole JSON text. The cases cover the order of songs, versions and
 * review items, which rows are left out, how files are chosen and paths joined, when a version
 * counts as ready, and how a detected tempo and the artist's decisions combine. Since a build
 * reads the current state, several tests change rows or files first and build afterwards; one
 * builds repeatedly to see such changes.
 */
#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "grouping_inputs.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using songs_test::TempDir;
using vantry_core_testing::open_library_db;
using Opt = std::optional<double>;
using OptText = std::optional<std::string>;

// Gives 32 hexadecimal digits, a hyphen and 1000 + n, so key_of(1) ends in "01-1001". The padding
// makes text order follow n for the small numbers used here, which the tests with ties rely on.
// Listening copies are looked up under keys of this form.
std::string key_of(int n) { return fmt::format("{:032x}-{}", n, 1000 + n); }

// The defaults describe a settled version with no note, check or suggestion, so a test names just
// the fields it is about. The empty braces on the optional fields keep designated initialisers
// free of missing-field warnings.
struct VersionRow {
  std::string song_id;
  std::string asset_key;
  std::string label;
  OptText exported_at = {};
  double confidence = 1;
  std::string tier = "sure";
  std::string reason = "r";
  OptText note = {};
  int needs_check = 0;
  OptText suggest_song_id = {};
  Opt suggest_p = {};
};

// By default a ready, one-minute asset without loudness or a detected tempo. An empty optional is
// stored as NULL.
struct AssetRow {
  std::string key;
  Opt duration_s = 60.0;
  Opt lufs = {};
  Opt bpm = {};
  Opt downbeat_s = {};
  Opt tempo_conf = {};
  std::string status = "ready";
};

// A real library database in a temporary folder, seeded row by row.
class Library {
 public:
  // Uses EXPECT_TRUE because the ASSERT macros return from the function, which a constructor
  // doesn't allow. The folder '/music' is just text in a row: no test creates a file there, so
  // file presence comes from the database columns, while the listen folder is real.
  Library() {
    auto c = open_library_db(tmp / "data");
    EXPECT_TRUE(c) << c.error().display();
    conn = std::move(*c);
    fs::create_directories(listen());
    exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w1', '/music', 't')");
  }

  // Lies directly under the root that cache() hands to the build, so a copy written here is one
  // that the build can find.
  fs::path listen() const { return tmp / "listen"; }
  CachePaths cache() const { return CachePaths(tmp.path()); }

  void exec(const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  // By default the file is present: no missing_since and no placeholder. The name is cut from the
  // last part of the relative path, and the counter gives ids f1, f2 and so on, so one asset can
  // have several files. The file belongs to folder w1; tests that need another folder insert the
  // row by SQL.
  void file(const std::string& key, const std::string& rel, const std::string& first_seen = "2026-01-01T00:00:00.000Z",
            const OptText& missing_since = {}, int placeholder = 0) {
    auto q = conn.prepare(
        "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, first_seen_at, "
        "missing_since, placeholder) VALUES (?1, 'w1', ?2, ?3, 1, 1, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(q);
    const std::string name = fs::path(rel).filename().string();
    ASSERT_TRUE(q->bind(1, fmt::format("f{}", ++files_))
                    .bind(2, rel)
                    .bind(3, name)
                    .bind(4, key)
                    .bind(5, first_seen)
                    .bind(6, missing_since)
                    .bind(7, placeholder)
                    .run());
  }

  void asset(const AssetRow& a) {
    auto q = conn.prepare(
        "INSERT INTO assets (key, status, duration_s, lufs_integrated, bpm, downbeat_s, tempo_conf) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, a.key)
                    .bind(2, a.status)
                    .bind(3, a.duration_s)
                    .bind(4, a.lufs)
                    .bind(5, a.bpm)
                    .bind(6, a.downbeat_s)
                    .bind(7, a.tempo_conf)
                    .run());
  }

  // A ready asset with one present file.
  void present(const std::string& key, const std::string& rel) {
    asset({.key = key});
    file(key, rel);
  }

  void song(const std::string& id, const std::string& name, const std::string& source = "auto") {
    auto q = conn.prepare(
        "INSERT INTO songs (id, display_name, name_source, created_at, updated_at) VALUES (?1, ?2, ?3, 't', 't')");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, id).bind(2, name).bind(3, source).run());
  }

  // The id is derived from the asset key, so an asset can be given one version per test.
  void version(const VersionRow& v) {
    auto q = conn.prepare(
        "INSERT INTO versions (id, song_id, asset_key, label, exported_at, confidence, tier, reason, note, "
        "needs_check, suggest_song_id, suggest_p) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, "v-" + v.asset_key)
                    .bind(2, v.song_id)
                    .bind(3, v.asset_key)
                    .bind(4, v.label)
                    .bind(5, v.exported_at)
                    .bind(6, v.confidence)
                    .bind(7, v.tier)
                    .bind(8, v.reason)
                    .bind(9, v.note)
                    .bind(10, v.needs_check)
                    .bind(11, v.suggest_song_id)
                    .bind(12, v.suggest_p)
                    .run());
  }

  void set_aside(const std::string& key, const std::string& kind, const std::string& at, const OptText& note = {}) {
    auto q = conn.prepare("INSERT INTO set_aside (asset_key, kind, at, note) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, key).bind(2, kind).bind(3, at).bind(4, note).run());
  }

  // The keys and the value are taken as raw text, so that a test can store broken JSON. The id is
  // bound once and used for op_id too, which keeps both unique through the counter.
  void tempo_decision(const std::string& keys_json, const OptText& value, const std::string& created_at) {
    auto q = conn.prepare(
        "INSERT INTO grouping_decisions (id, kind, asset_keys, value, origin, op_id, created_at) "
        "VALUES (?1, 'tempo', ?2, ?3, 'desktop', ?1, ?4)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, fmt::format("d{}", ++decisions_)).bind(2, keys_json).bind(3, value).bind(4, created_at).run());
  }

  // REPLACE lets a test set the time whether or not the row exists. An empty value stores a row
  // with NULL, which isn't the same as having no row.
  void updated_at(const OptText& value) {
    auto q = conn.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('library_updated_at', ?1)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->bind(1, value).run());
  }

  void listening_copy(const std::string& key) { songs_test::write_file(listen() / (key + ".m4a"), "m4a"); }

  // A failed build is reported and then stands as an empty view, so the caller can go on without a
  // crash. Tests that expect a failure call build_library themselves.
  LibraryView build() {
    auto v = build_library(conn, cache());
    EXPECT_TRUE(v) << v.error().display();
    return v ? std::move(*v) : LibraryView{};
  }

  // The folder comes before the connection, so the database is closed before its folder is
  // removed.
  TempDir tmp;
  base::sql::Connection conn;

 private:
  int files_ = 0;
  int decisions_ = 0;
};

// The length is tested first, so the fixed positions after it are within the text. Position 10 is
// the T and 19 the point before the milliseconds, as in 2026-01-01T00:00:00.000Z.
bool is_time_text(const std::string& t) {
  return t.size() == 24 && t[4] == '-' && t[10] == 'T' && t[19] == '.' && t.back() == 'Z';
}

// ---- The whole snapshot ----

TEST(LibrarySnapshot, EmptyLibraryHasEmptyListsAndTheCurrentTime) {
  Library lib;
  const LibraryView v = lib.build();
  EXPECT_TRUE(v.songs.empty() && v.review.empty() && v.set_aside.empty());
  EXPECT_TRUE(is_time_text(v.updated_at)) << v.updated_at;
  // The time differs from run to run, so the expected text takes it from the view; the rest is
  // compared literally.
  EXPECT_EQ(to_json(v), R"({"songs":[],"review":[],"setAside":[],"updatedAt":")" + v.updated_at + R"("})");
}

TEST(LibrarySnapshot, WritesTheWholeSnapshotExactly) {
  Library lib;
  // The numbers fix the order of the keys as text. a1 and a2 belong to the first song, gone and
  // cloud to the hidden one, s1 and s2 are set aside.
  const std::string a1 = key_of(1), a2 = key_of(2), b1 = key_of(3), gone = key_of(4), cloud = key_of(5),
                    s1 = key_of(6), s2 = key_of(7);
  lib.song("song-a", "Night Drive", "artist");
  lib.song("song-b", "Sunrise", "Artist");  // only the exact text counts as "artist"
  lib.song("song-c", "Gone");

  // Numbers chosen to show the rounding: loudness -14.236 becomes -14.24, 127.996 BPM becomes
  // 128.0, the downbeat 0.4004 becomes 0.4 and the confidence 0.87654 becomes 0.877.
  lib.asset({.key = a1, .duration_s = 183.5, .lufs = -14.236, .bpm = 127.996, .downbeat_s = 0.4004, .tempo_conf = 0.87654});
  lib.file(a1, "Night Drive v2.wav");
  lib.listening_copy(a1);
  // An unknown duration is shown as 0.0. The two files go in with folder b first and must come out
  // sorted by path.
  lib.asset({.key = a2, .duration_s = std::nullopt});
  lib.file(a2, "b/Night Drive v1.wav");
  lib.file(a2, "a/Night Drive v1.wav");
  lib.present(b1, "Sunrise demo.wav");
  // The hidden song: every file of its only version is gone or online only.
  lib.asset({.key = gone});
  lib.file(gone, "gone.wav", "2026-01-01T00:00:00.000Z", "2026-01-05T00:00:00.000Z");
  lib.asset({.key = cloud});
  lib.file(cloud, "cloud.wav", "2026-01-01T00:00:00.000Z", std::nullopt, 1);

  // One version carries both a check and a suggestion, and so gives two review items, the check
  // with the confidence 0.55 and the suggestion with 0.3. The tier "Sure" isn't the exact text
  // "sure" and falls back to "unsure". The quotes in the note try the JSON escaping.
  lib.version({.song_id = "song-a", .asset_key = a2, .label = "v1", .exported_at = "2026-01-01T09:00:00.000Z",
               .confidence = 0.55, .tier = "Sure", .reason = "sounds alike", .note = "quieter \"intro\"",
               .needs_check = 1, .suggest_song_id = "song-b", .suggest_p = 0.3});
  lib.version({.song_id = "song-a", .asset_key = a1, .label = "v2", .exported_at = "2026-01-02T10:00:00.000Z",
               .confidence = 0.9, .tier = "sure", .reason = "same title"});
  lib.version({.song_id = "song-b", .asset_key = b1, .label = "demo", .tier = "probably", .reason = "only version"});
  lib.version({.song_id = "song-c", .asset_key = gone, .label = "x"});
  lib.version({.song_id = "song-c", .asset_key = cloud, .label = "y"});
  // A bar of four beats at 120 BPM lasts 2 seconds, so the downbeat at 2.5 is shown as 0.5. The
  // asset has no detected tempo, hence "detected":null beside the artist's values.
  lib.tempo_decision(fmt::format(R"(["{}"])", b1), R"({"bpm":120,"downbeatS":2.5})", "2026-01-02T00:00:00.000Z");

  // Only the last extension is cut for display, so the name becomes "sketch.final".
  lib.present(s1, "sketch.final.wav");
  lib.set_aside(s1, "short", "2026-01-02T00:00:00.000Z", "under 20 s");
  lib.present(s2, "noise.aif");
  // An unknown kind is shown as not_music. Its earlier time puts the item after s1, as set-aside
  // items go newest first.
  lib.set_aside(s2, "weird", "2026-01-01T00:00:00.000Z");
  // Has the latest time of the three but no present file, so it must not appear at all.
  lib.set_aside(gone, "short", "2026-01-03T00:00:00.000Z");
  lib.updated_at("2026-01-03T00:00:00.000Z");

  // The text is compared whole, so the order of members, the format of numbers and explicit nulls
  // are part of what is fixed here. Song-a comes first because it has an export time and song-b
  // has none; within song-a the newer export leads. song-a needs a check because one of its
  // versions does.
  const std::string want =
      R"({"songs":[)"
      R"({"id":"song-a","name":"Night Drive","nameSource":"artist","versions":[)"
      R"({"assetKey":")" + a1 + R"(","label":"v2","exportedAt":"2026-01-02T10:00:00.000Z","durationS":183.5,)"
      R"("tier":"sure","confidence":0.9,"reason":"same title","files":["/music/Night Drive v2.wav"],"ready":true,)"
      R"("note":null,"tempo":{"bpm":128.0,"downbeatS":0.4,"beatsPerBar":4,"source":"auto","confidence":0.877,)"
      R"("detected":{"bpm":128.0,"downbeatS":0.4}},"lufs":-14.24},)"
      R"({"assetKey":")" + a2 + R"(","label":"v1","exportedAt":"2026-01-01T09:00:00.000Z","durationS":0.0,)"
      R"("tier":"unsure","confidence":0.55,"reason":"sounds alike",)"
      R"("files":["/music/a/Night Drive v1.wav","/music/b/Night Drive v1.wav"],"ready":false,)"
      R"("note":"quieter \"intro\"","tempo":null,"lufs":null}],)"
      R"("latestExportAt":"2026-01-02T10:00:00.000Z","needsCheck":true},)"
      R"({"id":"song-b","name":"Sunrise","nameSource":"auto","versions":[)"
      R"({"assetKey":")" + b1 + R"(","label":"demo","exportedAt":null,"durationS":60.0,)"
      R"("tier":"probably","confidence":1.0,"reason":"only version","files":["/music/Sunrise demo.wav"],)"
      R"("ready":false,"note":null,"tempo":{"bpm":120.0,"downbeatS":0.5,"beatsPerBar":4,"source":"artist",)"
      R"("confidence":1.0,"detected":null},"lufs":null}],"latestExportAt":null,"needsCheck":false}],)"
      R"("review":[)"
      R"({"id":"check:)" + a2 + R"(","kind":"check","assetKey":")" + a2 + R"(","songId":"song-a",)"
      R"("targetSongId":null,"score":0.55,"message":"Is “v1” a version of Night Drive?"},)"
      R"({"id":"suggestion:)" + a2 + R"(:song-b","kind":"suggestion","assetKey":")" + a2 + R"(",)"
      R"("songId":"song-a","targetSongId":"song-b","score":0.3,"message":"“v1” might be a version of Sunrise"}],)"
      R"("setAside":[)"
      R"({"assetKey":")" + s1 + R"(","kind":"short","name":"sketch.final","path":"/music/sketch.final.wav",)"
      R"("note":"under 20 s"},)"
      R"({"assetKey":")" + s2 + R"(","kind":"not_music","name":"noise","path":"/music/noise.aif","note":null}],)"
      R"("updatedAt":"2026-01-03T00:00:00.000Z"})";
  EXPECT_EQ(to_json(lib.build()), want);
}

// ---- Orders ----

TEST(LibrarySnapshot, OrdersVersionsSongsAndReviewItems) {
  Library lib;
  // Gives the assets a present file and equal defaults, so that just times, labels and scores can
  // decide the order.
  for (int i = 1; i <= 7; ++i) lib.present(key_of(i), fmt::format("f{}.wav", i));
  lib.song("s-old", "Alpha");
  lib.song("s-none-b", "Beta");
  lib.song("s-none-a", "Aardvark");
  lib.song("s-new", "Zulu");
  const std::string t1 = "2026-01-01T00:00:00.000Z", t2 = "2026-02-01T00:00:00.000Z";
  // Same export time: by label; no export time: last.
  lib.version({.song_id = "s-new", .asset_key = key_of(1), .label = "b", .exported_at = t2});
  lib.version({.song_id = "s-new", .asset_key = key_of(2), .label = "a-no-time"});
  lib.version({.song_id = "s-new", .asset_key = key_of(3), .label = "a", .exported_at = t2});
  lib.version({.song_id = "s-new", .asset_key = key_of(4), .label = "older", .exported_at = t1});
  lib.version({.song_id = "s-old", .asset_key = key_of(5), .label = "x", .exported_at = t1, .confidence = 0.5,
               .needs_check = 1});
  // A suggestion of equal score: "check:" sorts before "suggestion:".
  lib.version({.song_id = "s-none-b", .asset_key = key_of(6), .label = "x", .suggest_song_id = "s-old", .suggest_p = 0.5});
  // A suggestion without a probability gives no item.
  lib.version({.song_id = "s-none-a", .asset_key = key_of(7), .label = "x", .suggest_song_id = "s-old"});

  const LibraryView v = lib.build();
  std::vector<std::string> songs, labels, review;
  for (const auto& s : v.songs) songs.push_back(s.name);
  for (const auto& ver : v.songs.at(0).versions) labels.push_back(ver.label);
  for (const auto& r : v.review) review.push_back(r.id);
  // Songs go by their latest export, newest first: Zulu has t2 and Alpha t1. The two without a
  // time follow by name, so Aardvark precedes Beta although it was inserted later.
  EXPECT_THAT(songs, ElementsAre("Zulu", "Alpha", "Aardvark", "Beta"));
  EXPECT_THAT(labels, ElementsAre("a", "b", "older", "a-no-time"));
  EXPECT_THAT(review, ElementsAre("check:" + key_of(5), "suggestion:" + key_of(6) + ":s-old"));
  EXPECT_EQ(v.songs.at(0).latest_export_at, t2);
  EXPECT_EQ(v.songs.at(2).latest_export_at, std::nullopt);
}

TEST(LibrarySnapshot, ReviewItemsGoHighestScoreFirst) {
  Library lib;
  lib.song("s", "S");
  // Zero, a negative score and infinity show that the order is purely numeric, and that none of
  // them drops an item. The keys rise in another order than the scores, so sorting by key would
  // fail.
  const double scores[] = {0.25, -0.25, 0.0, 0.9, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 5; ++i) {
    lib.present(key_of(i), fmt::format("f{}.wav", i));
    lib.version({.song_id = "s", .asset_key = key_of(i), .label = "x", .confidence = scores[i], .needs_check = 1});
  }
  std::vector<float> got;
  const LibraryView v = lib.build();
  for (const auto& r : v.review) got.push_back(r.score);
  // The view holds scores as float while the column holds double, so 0.9 has to be compared as
  // 0.9f.
  EXPECT_THAT(got, ElementsAre(std::numeric_limits<float>::infinity(), 0.9f, 0.25f, 0.0f, -0.25f));
}

TEST(LibrarySnapshot, SuggestionsNeedAnExistingTargetSong) {
  Library lib;
  lib.present(key_of(1), "a.wav");
  lib.present(key_of(2), "b.wav");
  lib.song("s1", "One");
  lib.song("s-empty", "Empty");  // no version: not shown, but may still be suggested
  // The target needs a row in songs but no version of its own. The other suggestion has the higher
  // probability, yet it names a song that doesn't exist and is dropped.
  lib.version({.song_id = "s1", .asset_key = key_of(1), .label = "x", .suggest_song_id = "s-empty", .suggest_p = 0.4});
  lib.version({.song_id = "s1", .asset_key = key_of(2), .label = "y", .suggest_song_id = "nowhere", .suggest_p = 0.9});
  const LibraryView v = lib.build();
  ASSERT_EQ(v.songs.size(), 1u);
  ASSERT_EQ(v.review.size(), 1u);
  EXPECT_EQ(v.review[0].target_song_id, "s-empty");
  EXPECT_EQ(v.review[0].message, "\u201cx\u201d might be a version of Empty");
}

// ---- What is left out ----

TEST(LibrarySnapshot, LeavesOutRowsThatDoNotFitTogether) {
  Library lib;
  lib.song("s", "S");
  lib.present(key_of(1), "shown.wav");
  lib.version({.song_id = "s", .asset_key = key_of(1), .label = "shown"});
  lib.present(key_of(2), "orphan.wav");
  lib.exec("PRAGMA foreign_keys = OFF");  // a row the schema would refuse today
  lib.version({.song_id = "no-such-song", .asset_key = key_of(2), .label = "orphan"});
  lib.exec("PRAGMA foreign_keys = ON");
  // The stale asset has a present file and a real song, so its status alone keeps the version and
  // the set-aside item out.
  lib.asset({.key = key_of(3), .status = "stale"});
  lib.file(key_of(3), "stale.wav");
  lib.version({.song_id = "s", .asset_key = key_of(3), .label = "stale"});
  lib.version({.song_id = "s", .asset_key = key_of(4), .label = "no asset row"});
  lib.set_aside(key_of(3), "short", "t");

  const LibraryView v = lib.build();
  ASSERT_EQ(v.songs.size(), 1u);
  // One version remains of the four inserted. The orphan makes no song appear, and the mismatched
  // rows are skipped without failing the build.
  ASSERT_EQ(v.songs[0].versions.size(), 1u);
  EXPECT_EQ(v.songs[0].versions[0].label, "shown");
  EXPECT_TRUE(v.set_aside.empty());
}

// The snapshot reads the files itself; it must count exactly the files the
// grouping inputs count, and name set-aside items by the same file.
TEST(LibrarySnapshot, SeesTheSameFilesAsTheGroupingInputs) {
  Library lib;
  // The trailing slash must not show up doubled in the joined path.
  lib.exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w2', '/other/', 't')");
  lib.song("s", "S");
  for (int i = 1; i <= 4; ++i) {
    lib.asset({.key = key_of(i)});
    lib.version({.song_id = "s", .asset_key = key_of(i), .label = fmt::format("v{}", i)});
  }
  lib.file(key_of(1), "b.wav", "2026-01-02T00:00:00.000Z");
  lib.file(key_of(1), "a.wav", "2026-01-01T00:00:00.000Z");
  // Written by SQL because the file helper puts its files in w1. Being seen last, this file is the
  // one that should name the asset.
  lib.exec("INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, first_seen_at) "
           "VALUES ('o1', 'w2', 'deep/c.wav', 'c.wav', 1, 1, '" + key_of(1) + "', '2026-01-03T00:00:00.000Z')");
  lib.file(key_of(2), "gone.wav", "2026-01-01T00:00:00.000Z", "2026-01-05T00:00:00.000Z");
  lib.file(key_of(2), "kept.wav");
  lib.file(key_of(3), "cloud.wav", "2026-01-01T00:00:00.000Z", {}, 1);  // only a placeholder: no version
  lib.file(key_of(5), "not-ready.wav");                                  // no asset row
  // A file without a fingerprint can't be tied to an asset, so neither read may count it.
  lib.exec("INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, first_seen_at) "
           "VALUES ('u1', 'w1', 'unfingerprinted.wav', 'unfingerprinted.wav', 1, 1, 't')");
  // Later keys get later times, so the newest-first list of set-aside items runs through the keys
  // backwards.
  for (int i = 1; i <= 4; ++i) lib.set_aside(key_of(i), "short", fmt::format("2026-02-0{}T00:00:00.000Z", i));

  auto inputs = load_grouping_inputs(lib.conn);
  ASSERT_TRUE(inputs) << inputs.error().display();
  // What the snapshot should show is worked out from the grouping inputs, so a change to one of
  // the two reads that isn't made in the other fails here.
  std::map<std::string, std::vector<std::string>> want_files;
  std::vector<std::string> want_named;
  for (const GroupingAsset& a : *inputs) {
    for (const AssetFile& f : a.files) want_files[a.key].push_back(f.path);
    // The snapshot lists paths in sorted order, so the other side is sorted before comparing.
    std::sort(want_files[a.key].begin(), want_files[a.key].end());
  }
  // Goes backwards because the inputs come in key order and the set-aside items in the reverse of
  // it.
  for (auto it = inputs->rbegin(); it != inputs->rend(); ++it) want_named.push_back(representative_file(*it).path);

  const LibraryView v = lib.build();
  std::map<std::string, std::vector<std::string>> got_files;
  ASSERT_EQ(v.songs.size(), 1u);
  for (const SongVersion& version : v.songs[0].versions) got_files[version.asset_key] = version.files;
  std::vector<std::string> got_named;
  for (const SetAsideItem& item : v.set_aside) got_named.push_back(item.path);
  EXPECT_EQ(got_files, want_files);
  EXPECT_EQ(got_named, want_named);
  // The literal lists guard against both reads being wrong in the same way, for example both
  // empty.
  EXPECT_THAT(got_files[key_of(1)], ElementsAre("/music/a.wav", "/music/b.wav", "/other/deep/c.wav"));
  EXPECT_THAT(got_named, ElementsAre("/music/kept.wav", "/other/deep/c.wav"));
}

// ---- Set-aside items ----

TEST(LibrarySnapshot, SetAsideItemsUseTheRepresentativeFile) {
  Library lib;
  // Two present files: the one first seen most recently names the item; on a
  // tie the smaller path.
  lib.asset({.key = key_of(1)});
  // gone.wav has the latest time but is missing, so it doesn't compete. The two files seen on 2
  // January tie, and "a/newer.wav" wins over "z/newer.wav" as the smaller path.
  lib.file(key_of(1), "old.wav", "2026-01-01T00:00:00.000Z");
  lib.file(key_of(1), "z/newer.wav", "2026-01-02T00:00:00.000Z");
  lib.file(key_of(1), "a/newer.wav", "2026-01-02T00:00:00.000Z");
  lib.file(key_of(1), "gone.wav", "2026-01-09T00:00:00.000Z", "2026-01-10T00:00:00.000Z");
  // A name that starts with its one dot has no extension in the file system's sense, so it is
  // shown in full and not as an empty name.
  lib.present(key_of(2), ".wav");
  // Kinds are matched by exact text: the capital in "Short" makes it unknown, which is shown as
  // NotMusic. Items 3 to 7 share one time, so their keys keep them in the order of this array.
  const char* kinds[] = {"silent", "set", "hidden", "not_music", "Short"};
  for (int i = 3; i < 8; ++i) lib.present(key_of(i), fmt::format("k{}.flac", i));
  lib.set_aside(key_of(1), "short", "2026-01-09T00:00:00.000Z");
  lib.set_aside(key_of(2), "short", "2026-01-08T00:00:00.000Z");
  for (int i = 3; i < 8; ++i) lib.set_aside(key_of(i), kinds[i - 3], "2026-01-01T00:00:00.000Z");

  const LibraryView v = lib.build();
  ASSERT_EQ(v.set_aside.size(), 7u);
  EXPECT_EQ(v.set_aside[0].name, "newer");
  EXPECT_EQ(v.set_aside[0].path, "/music/a/newer.wav");
  EXPECT_EQ(v.set_aside[1].name, ".wav");
  // Equal times: by asset key.
  std::vector<SetAsideKind> got;
  for (size_t i = 2; i < 7; ++i) got.push_back(v.set_aside[i].kind);
  EXPECT_THAT(got, ElementsAre(SetAsideKind::Silent, SetAsideKind::Set, SetAsideKind::Hidden, SetAsideKind::NotMusic,
                               SetAsideKind::NotMusic));
}

TEST(LibrarySnapshot, PathsAreValidUtf8) {
  Library lib;
  // Two separate faults: FF can't occur in UTF-8, and C3 opens a two-byte character that "(" can't
  // continue. They give one replacement character each, and the parenthesis survives.
  lib.present(key_of(1), "bad\xff\xc3(name).wav");
  lib.set_aside(key_of(1), "short", "t");
  const LibraryView v = lib.build();
  ASSERT_EQ(v.set_aside.size(), 1u);
  EXPECT_EQ(v.set_aside[0].path, "/music/bad\uFFFD\uFFFD(name).wav");
}

// ---- Readiness ----

TEST(LibrarySnapshot, ReadyOnlyWhenTheListeningCopyIsARegularFile) {
  Library lib;
  lib.song("s", "S");
  for (int i = 1; i <= 3; ++i) {
    lib.present(key_of(i), fmt::format("f{}.wav", i));
    lib.version({.song_id = "s", .asset_key = key_of(i), .label = std::to_string(i)});
  }
  lib.listening_copy(key_of(1));
  // The name matches exactly, so this fails if the lookup goes by name without asking what kind of
  // entry it is.
  fs::create_directories(lib.listen() / (key_of(2) + ".m4a"));  // a folder named like the copy
  // A stored key of another form never becomes a path, even with a file there.
  const std::string odd = "../" + key_of(9);
  lib.present(odd, "odd.wav");
  lib.version({.song_id = "s", .asset_key = odd, .label = "4"});
  // Joined to the listen folder, the odd key would lead to this very file, one level up. The
  // version must be not ready even so, which shows that the key's form is checked before a path is
  // made from it.
  songs_test::write_file(lib.tmp / (key_of(9) + ".m4a"), "m4a");

  std::map<std::string, bool> ready;
  const LibraryView view = lib.build();
  for (const auto& v : view.songs.at(0).versions) ready[v.label] = v.ready;
  EXPECT_EQ(ready, (std::map<std::string, bool>{{"1", true}, {"2", false}, {"3", false}, {"4", false}}));
}

// The copies are looked up in one listing of the listen folder; what the
// listing cannot tell (links) is asked of the file system, and every build
// looks afresh.
TEST(LibrarySnapshot, ReadinessFollowsLinksAndSeesChangesBetweenBuilds) {
  Library lib;
  lib.song("s", "S");
  // The number picks the key and the label says what will lie under the copy's name. Two of them
  // describe what happens between the builds: "deleted" starts with a copy, "added" without one.
  const std::map<std::string, int> cases{{"file", 1}, {"link to file", 2}, {"link to link", 3}, {"dangling link", 4},
                                         {"link to folder", 5}, {"fifo", 6}, {"deleted", 7}, {"added", 8}};
  for (const auto& [label, n] : cases) {
    lib.present(key_of(n), label + ".wav");
    lib.version({.song_id = "s", .asset_key = key_of(n), .label = label});
  }
  // The name the build looks for, so links and other entries can be placed exactly where a copy
  // would be.
  const auto copy = [&](int n) { return lib.listen() / (key_of(n) + ".m4a"); };
  lib.listening_copy(key_of(1));
  songs_test::write_file(lib.tmp / "elsewhere.m4a", "m4a");
  fs::create_symlink(lib.tmp / "elsewhere.m4a", copy(2));
  // Links to the link of case 2, so it takes more than one step to reach the regular file.
  fs::create_symlink(copy(2), copy(3));
  fs::create_symlink(lib.tmp / "gone.m4a", copy(4));
  fs::create_symlink(lib.tmp.path(), copy(5));
  // A FIFO exists and is no folder, so a test that merely excludes folders would wrongly call it
  // ready.
  ASSERT_EQ(::mkfifo(copy(6).c_str(), 0600), 0);
  lib.listening_copy(key_of(7));

  // Builds a new view on each call and keeps only the flags by label, so the order of versions
  // plays no part.
  const auto ready = [&] {
    std::map<std::string, bool> out;
    const LibraryView view = lib.build();
    for (const auto& v : view.songs.at(0).versions) out[v.label] = v.ready;
    return out;
  };
  EXPECT_EQ(ready(), (std::map<std::string, bool>{{"file", true}, {"link to file", true}, {"link to link", true},
                                                  {"dangling link", false}, {"link to folder", false}, {"fifo", false},
                                                  {"deleted", true}, {"added", false}}));
  // Nothing changes in the database between the builds; the difference must come from the folder
  // alone, so a listing kept from the first build would be caught.
  fs::remove(copy(7));
  lib.listening_copy(key_of(8));
  const auto second = ready();
  EXPECT_FALSE(second.at("deleted"));
  EXPECT_TRUE(second.at("added"));

  fs::remove_all(lib.listen());  // no listen folder at all: nothing is ready, and that is no error
  for (const auto& [label, is_ready] : ready()) EXPECT_FALSE(is_ready) << label;
}

// A file's path is its watch folder joined with its relative path, as the
// file system's path type joins them.
TEST(LibrarySnapshot, FilePathsJoinFolderAndRelativePath) {
  Library lib;
  lib.song("s", "S");
  // An absolute relative path replaces the folder, so "/c" with "/abs/x.wav" gives "/abs/x.wav".
  // An empty one adds a slash, giving "/e/", and an empty folder leaves "x.wav" bare. The doubled
  // slash in "/d//" isn't tidied up.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a", "x.wav"},      {"/b/", "sub/x.wav"}, {"/", "x.wav"},     {"", "x.wav"},
      {"rel/dir", "x.wav"}, {"/c", "/abs/x.wav"}, {"/d//", "x.wav"}, {"/e", ""}};  // the fixture has "/music"
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [folder, rel] = cases[i];
    // Folder ids start at w10 to keep clear of the fixture's w1.
    const std::string w = fmt::format("w{}", i + 10), key = key_of(static_cast<int>(i) + 1);
    lib.exec(fmt::format("INSERT INTO watch_folders (id, path, added_at) VALUES ('{}', '{}', 't')", w, folder));
    lib.asset({.key = key});
    lib.exec(fmt::format("INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, "
                         "first_seen_at) VALUES ('f{}', '{}', '{}', 'x.wav', 1, 1, '{}', 't')",
                         i, w, rel, key));
    lib.version({.song_id = "s", .asset_key = key, .label = std::to_string(i)});
  }
  const LibraryView view = lib.build();
  ASSERT_EQ(view.songs.size(), 1u);
  ASSERT_EQ(view.songs[0].versions.size(), cases.size());
  for (const SongVersion& v : view.songs[0].versions) {
    // The label carries the index of the case, so the versions can be matched whatever order the
    // view puts them in.
    const auto& [folder, rel] = cases.at(std::stoul(v.label));
    EXPECT_THAT(v.files, ElementsAre((fs::path(folder) / rel).string())) << folder << " + " << rel;
  }
}

// ---- Tempo ----

TEST(ShownTempo, FoldsTheUsersDownbeatIntoTheFirstBar) {
  struct Case {
    const char* what;
    std::optional<DetectedTempoRow> detected;
    std::optional<TempoChoice> choice;
    std::optional<Tempo> want;
  };
  // The detected part of the result is rounded like the rest but otherwise untouched by a choice.
  const DetectedTempo d120{120.0, 0.4};
  // A bar lasts four beats, 240 / bpm seconds, which is 2 at 120 BPM, and the downbeat is brought
  // into that range: 5.25 leaves 1.25, and -0.5 becomes 1.5. 1.9996 rounds to 2.000, a whole bar,
  // and so becomes 0. At 90 BPM the bar is 2.667 long, so 0.4 stays. A chosen value makes the
  // source Artist with confidence 1, while a choice with neither value changes nothing. Without
  // any bpm there is no tempo to show.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"detected only, rounded", DetectedTempoRow{127.996, 0.40049, 0.87651}, std::nullopt,
       Tempo{128.0, 0.4, 4, TempoSource::Auto, 0.877, DetectedTempo{128.0, 0.4}}},
      {"choice with neither value keeps the detected tempo", DetectedTempoRow{120, 0.4, 0.5}, TempoChoice{},
       Tempo{120.0, 0.4, 4, TempoSource::Auto, 0.5, d120}},
      {"bpm only: detected downbeat inside the longer bar", DetectedTempoRow{120, 0.4, 0.5}, TempoChoice{90.0, {}},
       Tempo{90.0, 0.4, 4, TempoSource::Artist, 1.0, d120}},
      {"2.5 s at 120 BPM", std::nullopt, TempoChoice{120.0, 2.5}, Tempo{120.0, 0.5, 4, TempoSource::Artist, 1.0, {}}},
      {"5.25 s at 120 BPM", std::nullopt, TempoChoice{120.0, 5.25}, Tempo{120.0, 1.25, 4, TempoSource::Artist, 1.0, {}}},
      {"rounds up to a whole bar", std::nullopt, TempoChoice{120.0, 1.9996}, Tempo{120.0, 0.0, 4, TempoSource::Artist, 1.0, {}}},
      {"negative downbeat counts back from the bar", std::nullopt, TempoChoice{120.0, -0.5},
       Tempo{120.0, 1.5, 4, TempoSource::Artist, 1.0, {}}},
      {"bpm only without detection starts at 0", std::nullopt, TempoChoice{100.004, {}},
       Tempo{100.0, 0.0, 4, TempoSource::Artist, 1.0, {}}},
      {"downbeat only without detection: no tempo", std::nullopt, TempoChoice{{}, 1.0}, std::nullopt},
      {"downbeat only uses the detected bpm", DetectedTempoRow{120, 0.4, 0.5}, TempoChoice{{}, 3.0},
       Tempo{120.0, 1.0, 4, TempoSource::Artist, 1.0, d120}},
  };
  // The texts in the table appear in the message, since the index of a failing case would say
  // little.
  for (const auto& c : cases) EXPECT_EQ(shown_tempo(c.detected, c.choice), c.want) << c.what;
}

TEST(LibrarySnapshot, TheNewestTempoDecisionOfAnAssetDecides) {
  Library lib;
  lib.song("s", "S");
  // The assets start out alike, so differences in the result come from the decisions. The empty
  // tempo_conf is there to show how NULL is read.
  for (int i = 1; i <= 5; ++i) {
    lib.asset({.key = key_of(i), .bpm = 120.0, .downbeat_s = 0.4, .tempo_conf = std::nullopt});
    lib.file(key_of(i), fmt::format("f{}.wav", i));
    lib.version({.song_id = "s", .asset_key = key_of(i), .label = std::to_string(i)});
  }
  // Asset 1 gets 90 BPM on the first day and a decision with two nulls on the second. The later
  // one wins and clears the choice, although it is stored first.
  const std::string k1 = key_of(1), k2 = key_of(2), k3 = key_of(3), k4 = key_of(4);
  // Stored out of time order; replayed by created_at.
  lib.tempo_decision(fmt::format(R"(["{}"])", k1), R"({"bpm":null,"downbeatS":null})", "2026-01-02T00:00:00.000Z");
  // Names two assets, so one row sets both. It has no downbeatS member, which counts like null:
  // asset 2 keeps the detected 0.4 with its new 90 BPM.
  lib.tempo_decision(fmt::format(R"(["{}","{}"])", k1, k2), R"({"bpm":90})", "2026-01-01T00:00:00.000Z");
  // The bpm is a string and is ignored, but the downbeat beside it still counts. Asset 3 thus
  // keeps 120 BPM and starts its bar at 1.0.
  lib.tempo_decision(fmt::format(R"(["{}"])", k3), R"({"bpm":"90","downbeatS":1})", "2026-01-01T00:00:00.000Z");
  // The closing brace is missing, so the whole value is unreadable and asset 4 keeps its detected
  // tempo.
  lib.tempo_decision(fmt::format(R"(["{}"])", k4), R"({"bpm":90)", "2026-01-01T00:00:00.000Z");
  // With unreadable keys the decision touches no asset, and the build goes on. Asset 5 has no
  // decision to begin with.
  lib.tempo_decision("not json", R"({"bpm":90})", "2026-01-01T00:00:00.000Z");

  std::map<std::string, Tempo> tempo;
  const LibraryView view = lib.build();
  // value() throws if a version has no tempo, so a lost tempo ends the test here instead of
  // comparing as a default one.
  for (const auto& v : view.songs.at(0).versions) tempo[v.label] = v.tempo.value();
  EXPECT_EQ(tempo["1"].source, TempoSource::Auto);  // back to the detected tempo
  EXPECT_EQ(tempo["1"].confidence, 0.0);            // NULL confidence
  EXPECT_EQ(tempo["2"], (Tempo{90.0, 0.4, 4, TempoSource::Artist, 1.0, DetectedTempo{120.0, 0.4}}));
  EXPECT_EQ(tempo["3"], (Tempo{120.0, 1.0, 4, TempoSource::Artist, 1.0, DetectedTempo{120.0, 0.4}}));
  EXPECT_EQ(tempo["4"].source, TempoSource::Auto);  // unparsable value
  EXPECT_EQ(tempo["5"].source, TempoSource::Auto);
}

// ---- Failures ----

TEST(LibrarySnapshot, ADatabaseFailureEndsTheBuild) {
  Library lib;
  lib.exec("DROP TABLE set_aside");
  // Calls build_library directly, because build() would record the expected failure as a test
  // failure.
  auto v = build_library(lib.conn, lib.cache());
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().display(), HasSubstr("no such table: set_aside"));
}

// The tempo and loudness come with the inventory's read, yet a ready row
// without a key still fails the build as their own read would.
TEST(LibrarySnapshot, AReadyAssetWithoutAKeyIsAnError) {
  Library lib;
  lib.present(key_of(1), "a.wav");
  // No version, file or set-aside item refers to this row, so the error must come from reading the
  // assets themselves. The other asset is in order and doesn't rescue the build.
  lib.exec("INSERT INTO assets (key, status) VALUES (NULL, 'ready')");
  auto v = build_library(lib.conn, lib.cache());
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().display(), HasSubstr("invalid column type Null at index: 0, name: key"));
}

TEST(LibrarySnapshot, ANullUpdateTimeIsAnError) {
  Library lib;
  // A missing row is fine and gives the current time, as the empty library shows; a row holding
  // NULL fails the build.
  lib.updated_at(std::nullopt);
  EXPECT_FALSE(build_library(lib.conn, lib.cache()));
}

TEST(MarkLibraryUpdated, StoresTheCurrentTime) {
  Library lib;
  // Seeds an old time, so the check below can tell a real update from a call that left the setting
  // as it was.
  lib.updated_at("2000-01-01T00:00:00.000Z");
  ASSERT_TRUE(default_song_organisation()->mark_library_updated(lib.conn, std::chrono::system_clock::now()));
  const std::string t = lib.build().updated_at;
  EXPECT_TRUE(is_time_text(t)) << t;
  // Compared as text: a time from 2020 or later sorts after "2020", while the seeded year 2000
  // sorts before it.
  EXPECT_GT(t, "2020");
}

}  // namespace
}  // namespace vantry_core
