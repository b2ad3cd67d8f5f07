/*
 * Exercises the regroup pass on a small SQL library whose assets, files and pair scores each test
 * writes itself. A pass reads those rows and the user's decisions, has an engine cluster the
 * assets, and writes songs, versions, set-aside rows and a digest of what the user sees; it
 * returns whether that changed. The engine here records what it was given and can be scripted,
 * which separates what the engine decides from what the pass adds. Passes build on the rows of the
 * one before, so the order of passes and decisions within a test is part of the case. A decision
 * may return a hint about song ids, which has to be handed to the next pass to take effect.
 */
#include "regroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "decision_rows.h"
#include "support/regroup_library.h"
#include "vantry_core/decisions.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using songs_test::clusters_of;
using songs_test::ScriptedEngine;

// GoogleTest makes a new fixture for each test, so rows, the clock and the operation counter do
// not carry over.
class Regroup : public ::testing::Test, protected songs_test::LibraryRows {
 protected:
  // Returns whether the library changed. A failed pass also gives false, but is reported as a test
  // failure first.
  bool pass(const std::optional<RegroupHint>& hint = std::nullopt) {
    wall_now += std::chrono::seconds(1);  // every pass has a time of its own
    auto r = regroup(regroup_context(), engine, hint);
    EXPECT_TRUE(r) << r.error().display();
    return r && *r;
  }

  // Only records the decision; songs and versions follow with the next pass. The counter gives
  // each operation an id of its own.
  std::optional<RegroupHint> decide(const Decision& d) {
    auto r = apply_decision_row(conn, d, "op-" + std::to_string(++ops_), "desktop");
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->hint : std::nullopt;
  }

  std::string song_of(const std::string& key) {
    return text(fmt::format("SELECT song_id FROM versions WHERE asset_key = '{}'", key)).value_or("none");
  }
  std::string name_of(const std::string& song_id) {
    return text(fmt::format("SELECT display_name || '|' || name_source FROM songs WHERE id = '{}'", song_id))
        .value_or("none");
  }
  // label|tier|reason|needs_check|confidence to 3 decimals
  std::string version(const std::string& key) {
    // In SQL one NULL makes the whole joined text NULL, so these columns must all be filled for a
    // version to show up here.
    return text(fmt::format("SELECT label || '|' || tier || '|' || reason || '|' || needs_check || '|' || "
                            "printf('%.3f', confidence) FROM versions WHERE asset_key = '{}'",
                            key))
        .value_or("none");
  }
  std::string setting(const std::string& key) {
    return text(fmt::format("SELECT value FROM settings WHERE key = '{}'", key)).value_or("none");
  }
  int64_t count(const std::string& table) {
    return std::stoll(text("SELECT count(*) FROM " + table).value_or("-1"));
  }

  // Two songs of two versions each: Night Drive (a, b) and Summer Rain (c, d).
  void two_songs() {
    // The pairs within a song score 0.95 and the one scored pair across them 0.05. The other pairs
    // across the songs have no score at all.
    asset("a", "Night Drive v1.wav", 200);
    asset("b", "Night Drive v2.wav", 210);
    asset("c", "Summer Rain v1.wav", 180);
    asset("d", "Summer Rain v2.wav", 185);
    pair("a", "b", 0.95);
    pair("c", "d", 0.95);
    pair("a", "c", 0.05);
  }

  // Night Drive v1, v2, v3 as a, b, c, without pair scores.
  void three_takes() {
    // i = 1 gives key "a" with "Night Drive v1.wav". Tests that need the takes joined add scores
    // or a script.
    for (int i = 1; i <= 3; ++i) asset(std::string(1, char('a' + i - 1)), fmt::format("Night Drive v{}.wav", i), 200);
  }

  // Without a script the engine clusters by the scores; with one, the script's clusters are used
  // whatever the scores say.
  ScriptedEngine engine;
  int ops_ = 0;
};

// The suggestion and the check mark are part of what counts as a change; the
// suggestion's probability, the confidence and set-aside notes are not.
TEST(LibraryDigestText, SuggestionsChecksAndSetAsideKindsAreWrittenIn) {
  // The plan is filled by hand, so the text is checked without a database or an engine.
  SongPlans plans;
  VersionPlan suggested;
  suggested.song_id = "s1";
  suggested.asset_key = "k1";
  suggested.label = "v1";
  suggested.reason = "sounds a bit like v2";
  suggested.needs_check = true;
  suggested.suggest_song_id = "s2-0f";
  suggested.suggest_p = 0.41f;
  suggested.confidence = 0.3f;
  suggested.tier = grouping::Tier::Unsure;
  VersionPlan plain;
  plain.song_id = "s2-0f";
  plain.asset_key = "k2";
  plain.label = "v2";
  plain.reason = "on its own";
  plain.tier = grouping::Tier::Probably;
  plans.versions = {suggested, plain};
  plans.songs = {{"s1", "Night Drive", "auto"}, {"s2-0f", "Summer Rain", "artist"}};
  // Entered with k9 first, but expected with k3 first in the text: the order of insertion must not
  // affect the digest.
  SetAsideMap aside = {{"k9", {SetAsideKind::NotMusic, "a note"}}, {"k3", {SetAsideKind::Silent, std::nullopt}}};

  // Versions come first, in plan order, then songs marked S and set-aside assets marked X. Notes
  // are left out, and so are the confidence and the suggestion's probability.
  const std::string text = library_digest_text(plans, aside);
  EXPECT_EQ(text,
            "s1|k1|v1|unsure|sounds a bit like v2|true|Some(\"s2-0f\");"
            "s2-0f|k2|v2|probably|on its own|false|None;"
            "Ss1|Night Drive|auto;Ss2-0f|Summer Rain|artist;"
            "Xk3|silent;Xk9|not_music;");

  SongPlans other = plans;
  // Changes the suggestion's probability, the confidence and a note together; the text must stay
  // equal to the last character.
  other.versions[0].suggest_p = 0.9f;
  other.versions[0].confidence = 0.8f;
  SetAsideMap other_aside = aside;
  other_aside["k9"].note = "another";
  EXPECT_EQ(library_digest_text(other, other_aside), text);
  // Dropping the suggested song changes what the user is shown, so the text must differ.
  other.versions[0].suggest_song_id = std::nullopt;
  EXPECT_NE(library_digest_text(other, aside), text);
  other = plans;
  other.versions[0].needs_check = false;
  EXPECT_NE(library_digest_text(other, aside), text);
}

TEST_F(Regroup, EmptyLibraryClearsTheSongTablesAndReportsOnlyTheFirstPass) {
  // Left-over rows whose assets do not exist, to show that a pass with nothing to group still
  // cleans up.
  exec(R"(
    INSERT INTO songs (id, display_name, created_at, updated_at) VALUES ('old', 'Old', 't', 't');
    INSERT INTO versions (id, song_id, asset_key, label, confidence, tier, reason) VALUES ('v', 'old', 'gone', 'l', 1, 'sure', 'r');
    INSERT INTO set_aside (asset_key, kind, at) VALUES ('gone2', 'short', 't');
  )");
  // A ready asset whose only file is missing, another whose only file is a placeholder.
  bare_asset("m", 100.0);
  file("m", "Missing.wav", std::nullopt, /*missing=*/true);
  bare_asset("p", 100.0);
  file("p", "Online.wav", std::nullopt, false, /*placeholder=*/true);

  // Neither asset has a usable file, so the engine is not called at all, yet the pass reports a
  // change because the tables held old rows.
  EXPECT_TRUE(pass());
  EXPECT_EQ(engine.calls, 0);
  EXPECT_EQ(count("songs") + count("versions") + count("set_aside"), 0);
  EXPECT_EQ(setting("library_digest"), library_digest(""));
  // Pins the digest function itself. Digests are kept in the settings and compared by later
  // passes, so another function would make an unchanged library look changed.
  EXPECT_EQ(library_digest(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::string updated = setting("library_updated_at");
  // The empty digest is now stored, so the same empty result is no news and the update time stays.
  EXPECT_FALSE(pass());
  EXPECT_EQ(setting("library_updated_at"), updated);
}

TEST_F(Regroup, WritesRowsAndTheDigestOfASmallLibrary) {
  // k1 has one file and k2 two, which shows which file gives the label and which the export time.
  // k3, at 10 s, falls under the 20 s limit.
  asset("k1", "Night Drive v1.wav", 200);
  asset("k2", "Night Drive v2.wav", 210);
  file("k2", "Night Drive v2 copy.wav", "2025-12-31T00:00:00.000Z");  // earlier export time, seen later
  asset("k3", "Sketch.wav", 10);
  pair("k1", "k2", 0.95);

  EXPECT_TRUE(pass());
  // One pass uses a single time for all it writes, so this value is expected in the song, version
  // and set-aside rows alike.
  const std::string now = setting("library_updated_at");
  const std::string s = song_of("k1");
  ASSERT_EQ(song_of("k2"), s);
  EXPECT_EQ(s.size(), 36u);

  // The song is called Night Drive although one of its files ends in "copy"; that word appears
  // only in the label.
  EXPECT_THAT(rows("SELECT display_name, name_source, created_at, updated_at FROM songs", 4),
              ElementsAre(fmt::format("Night Drive|auto|{}|{}", now, now)));
  // k2 is named by its most recently seen file; its export time is its earliest.
  EXPECT_THAT(rows("SELECT asset_key, label, exported_at, ready_at, printf('%.4f', confidence), tier, reason, note, "
                   "needs_check, suggest_song_id, suggest_p FROM versions ORDER BY asset_key",
                   11),
              ElementsAre(fmt::format("k1|v1|2026-01-01T00:00:01.000Z|{}|0.9500|sure|sounds like v2 copy|NULL|0|NULL|NULL", now),
                          fmt::format("k2|v2 copy|2025-12-31T00:00:00.000Z|{}|0.9500|sure|sounds like v1|NULL|0|NULL|NULL", now)));
  EXPECT_THAT(rows("SELECT asset_key, kind, at, note FROM set_aside", 4),
              ElementsAre(fmt::format("k3|short|{}|shorter than 20 s", now)));

  // Built from the rows checked above. Song ids are part of the text, so the id has to be read
  // back before the digest can be compared.
  const std::string digest_text = fmt::format(
      "{0}|k1|v1|sure|sounds like v2 copy|false|None;{0}|k2|v2 copy|sure|sounds like v1|false|None;"
      "S{0}|Night Drive|auto;Xk3|short;",
      s);
  EXPECT_EQ(setting("library_digest"), library_digest(digest_text));
}

// Row ids and times are compared along with the return value, since a pass that deleted and
// rewrote the same content would give the same digest.
TEST_F(Regroup, APassOnUnchangedDataChangesNothing) {
  two_songs();
  asset("s", "Sketch.wav", 5);
  EXPECT_TRUE(pass());
  const char* kTimes = "SELECT asset_key, id, song_id, ready_at FROM versions ORDER BY asset_key";
  const auto versions = rows(kTimes, 4);
  const auto songs = rows("SELECT id, created_at, updated_at FROM songs ORDER BY id", 3);
  const auto aside = rows("SELECT asset_key, at FROM set_aside", 2);
  const std::string updated = setting("library_updated_at");

  EXPECT_FALSE(pass());
  EXPECT_EQ(rows(kTimes, 4), versions);
  EXPECT_EQ(rows("SELECT id, created_at, updated_at FROM songs ORDER BY id", 3), songs);
  EXPECT_EQ(rows("SELECT asset_key, at FROM set_aside", 2), aside);
  EXPECT_EQ(setting("library_updated_at"), updated);
}

TEST_F(Regroup, OnlyWhatTheUserSeesCountsAsAChange) {
  two_songs();
  EXPECT_TRUE(pass());
  exec("UPDATE pair_scores SET p = 0.97 WHERE asset_a = 'a' AND asset_b = 'b'");  // confidence only
  exec("UPDATE files SET exported_at = '2020-01-01T00:00:00.000Z'");
  // No reported change does not mean nothing was written: the new confidence and export time are
  // in the rows, as the next two checks show.
  EXPECT_FALSE(pass());
  EXPECT_EQ(version("a"), "v1|sure|sounds like v2|0|0.970");
  EXPECT_EQ(text("SELECT exported_at FROM versions WHERE asset_key = 'a'"), "2020-01-01T00:00:00.000Z");

  // A rename is visible, so the next pass reports a change. The source "artist" marks a name given
  // by the user, as against "auto".
  decide(decision::Rename{song_of("a"), "Midnight"});
  EXPECT_TRUE(pass());
  EXPECT_EQ(name_of(song_of("a")), "Midnight|artist");
}

TEST_F(Regroup, SongAndVersionRowsCarryOverAsTheLibraryGrows) {
  two_songs();
  EXPECT_TRUE(pass());
  const std::string night = song_of("a"), rain = song_of("c");
  const auto a_row = rows("SELECT id, ready_at FROM versions WHERE asset_key = 'a'", 2);
  const auto night_row = rows(fmt::format("SELECT created_at, updated_at FROM songs WHERE id = '{}'", night), 2);

  asset("e", "Night Drive v3.wav", 205);
  pair("a", "e", 0.95);
  pair("b", "e", 0.95);
  // The new take scores high against both existing ones and joins them under the id they already
  // had.
  EXPECT_TRUE(pass());
  EXPECT_EQ(song_of("e"), night);
  EXPECT_EQ(song_of("c"), rain);
  EXPECT_EQ(rows("SELECT id, ready_at FROM versions WHERE asset_key = 'a'", 2), a_row);
  EXPECT_EQ(rows(fmt::format("SELECT created_at, updated_at FROM songs WHERE id = '{}'", night), 2), night_row);
  // Only the new version gets the time of this pass; a keeps the one from the pass before.
  EXPECT_EQ(text("SELECT ready_at FROM versions WHERE asset_key = 'e'"), setting("library_updated_at"));

  // A version that moves keeps its row; one whose file vanished loses it; a
  // song left without versions goes.
  exec("UPDATE pair_scores SET p = 0.01 WHERE asset_b = 'b'");
  pair("b", "c", 0.97);
  pair("b", "d", 0.97);
  // Once a and e are gone, b is the only one left from Night Drive. Its high scores against c and
  // d then pull it into Summer Rain.
  exec("UPDATE files SET missing_since = '2026-03-01T00:00:00.000Z' WHERE fingerprint IN ('a', 'e')");
  EXPECT_TRUE(pass());
  const auto b_row = rows("SELECT id, ready_at FROM versions WHERE asset_key = 'b'", 2);
  EXPECT_EQ(song_of("b"), rain);
  EXPECT_EQ(song_of("a"), "none");
  // Left are b, c and d. The song b came from has no versions any more and is removed.
  EXPECT_EQ(count("versions"), 3);
  EXPECT_THAT(rows("SELECT id FROM songs", 1), ElementsAre(rain));
  EXPECT_FALSE(pass());
  EXPECT_EQ(rows("SELECT id, ready_at FROM versions WHERE asset_key = 'b'", 2), b_row);
}

TEST_F(Regroup, VoteTiesGoToTheEarlierClusterAndHintTiesToTheLater) {
  for (const char* k : {"a", "b", "c", "d"}) asset(k, fmt::format("Song {}.wav", k), 200);
  // The script ignores the scores, so this test is about handing out song ids and nothing else.
  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a", "b", "c", "d"}}); };
  EXPECT_TRUE(pass());
  const std::string s = song_of("a");

  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a", "b"}, {"c", "d"}}); };
  // Both clusters hold two former versions of s, so the votes are level and the first cluster
  // keeps the id; the second gets a new one.
  EXPECT_TRUE(pass(RegroupHint{"no-such-song", {"c", "d"}}));  // ignored
  EXPECT_EQ(song_of("a"), s);
  const std::string t = song_of("c");
  EXPECT_NE(t, s);

  // The hint names one key from each cluster, again a tie, but this time the later cluster {c, d}
  // wins and takes s. That leaves a and b without their old id, so they get a new one.
  EXPECT_TRUE(pass(RegroupHint{s, {"a", "c"}}));
  EXPECT_EQ(song_of("c"), s);
  EXPECT_EQ(song_of("d"), s);
  const std::string u = song_of("a");
  EXPECT_NE(u, s);
  EXPECT_NE(u, t);  // t was passed over: its cluster already had an id
  EXPECT_EQ(song_of("b"), u);
  EXPECT_EQ(count("songs"), 2);
}

TEST_F(Regroup, ARenamedSongKeepsItsNameAndTheMajorityCarriesIt) {
  three_takes();
  asset("z", "Other.wav", 200);
  // Fixed clusters, as the takes have no pair scores here.
  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a", "b", "c"}, {"z"}}); };
  EXPECT_TRUE(pass());
  const std::string s = song_of("a");
  decide(decision::Rename{s, "Midnight"});
  const std::string renamed_at = *text(fmt::format("SELECT updated_at FROM songs WHERE id = '{}'", s));
  EXPECT_TRUE(pass());  // the stored digest still has the old name
  EXPECT_EQ(name_of(s), "Midnight|artist");
  // The rename already set this time. The pass finds the same name and must not touch the row
  // again.
  EXPECT_EQ(text(fmt::format("SELECT updated_at FROM songs WHERE id = '{}'", s)), renamed_at);

  // a keeps the id through the hint; b and c get a new id, and the rename,
  // which named all three, still has a majority there.
  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a"}, {"b", "c"}, {"z"}}); };
  // The hint outweighs the votes: b and c are two of the three former versions, yet the id stays
  // with a.
  EXPECT_TRUE(pass(RegroupHint{s, {"a"}}));
  EXPECT_EQ(song_of("a"), s);
  const std::string n = song_of("b");
  EXPECT_NE(n, s);
  EXPECT_EQ(name_of(s), "Midnight|artist");
  EXPECT_EQ(name_of(n), "Midnight|artist");
  EXPECT_EQ(name_of(song_of("z")), "Other|auto");

  // With only one of the three keys, z's carried song does not take the name.
  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a", "b"}, {"c", "z"}}); };
  EXPECT_TRUE(pass());
  EXPECT_NE(name_of(song_of("z")), "Midnight|artist");
}

// Both decisions keep a version apart from others that still score 0.95 with it, so the user's
// word must outrank the sound.
TEST_F(Regroup, SplitAndRejectKeepAVersionApartWithTheirReasons) {
  three_takes();
  pair("a", "b", 0.95);
  pair("a", "c", 0.95);
  pair("b", "c", 0.95);
  EXPECT_TRUE(pass());
  const std::string s = song_of("a");

  decide(decision::Split{"a"});
  EXPECT_TRUE(pass());
  EXPECT_EQ(version("a"), "v1|sure|you split it out|0|1.000");
  // Two of the three votes for the old id are with b and c, so the pair keeps it and a gets a new
  // one.
  EXPECT_EQ(song_of("b"), s);
  EXPECT_NE(song_of("a"), s);

  // At this point s holds only b and c, so rejecting b leaves c alone, with the reason for a
  // single version. Together with a that makes three songs.
  decide(decision::Reject{"b", s});
  EXPECT_TRUE(pass());
  EXPECT_EQ(version("b"), "v2|sure|you said it's a different song|0|1.000");
  EXPECT_EQ(version("c"), "v3|sure|the only version so far|0|1.000");
  EXPECT_EQ(count("songs"), 3);
}

TEST_F(Regroup, MoveMergeAndConfirmJoinWithTheirReasons) {
  two_songs();
  EXPECT_TRUE(pass());
  const std::string night = song_of("a"), rain = song_of("c");

  const auto moved = decide(decision::Move{"a", rain});
  ASSERT_TRUE(moved);
  // The hint from the move has to be passed on, because the pass would otherwise go by scores and
  // votes for the ids.
  EXPECT_TRUE(pass(moved));
  EXPECT_EQ(song_of("a"), rain);
  // The label is the whole stem: the song is now called Summer Rain, and neither that name nor its
  // key fits this file, so nothing can be cut off.
  EXPECT_EQ(version("a"), "Night Drive v1|sure|you moved it here|0|1.000");
  EXPECT_EQ(song_of("b"), night);
  EXPECT_EQ(version("b"), "v2|sure|the only version so far|0|1.000");

  // Rain now has three versions and night one. The merged song still takes night's id, the first
  // one listed, which plain voting would not give.
  const auto merged = decide(decision::Merge{{night, rain}});
  ASSERT_TRUE(merged);
  EXPECT_TRUE(pass(merged));
  for (const char* k : {"a", "b", "c", "d"}) {
    EXPECT_EQ(song_of(k), night) << k;
    EXPECT_THAT(version(k), ::testing::HasSubstr("|sure|you merged it into this song|0|1.000")) << k;
  }
  EXPECT_EQ(count("songs"), 1);
}

TEST_F(Regroup, AConfirmedVersionNeedsNoCheck) {
  asset("e", "Blue v1.wav", 200);
  asset("f", "Blue v2.wav", 200);
  // A score of 0.7 is enough to join the two but not to be sure, so both are marked for a check.
  pair("e", "f", 0.7);
  EXPECT_TRUE(pass());
  EXPECT_EQ(version("e"), "v1|probably|might be the same song as v2|1|0.700");

  // Only e is confirmed, but f gains from it too: the tie between the two is now certain, so f is
  // sure and needs no check.
  decide(decision::Confirm{"e"});
  EXPECT_TRUE(pass());
  EXPECT_EQ(version("e"), "v1|sure|you confirmed it|0|1.000");
  EXPECT_EQ(version("f"), "v2|sure|sounds like v1|0|1.000");
}

TEST_F(Regroup, SetAsideDecisionsAndTheirTimes) {
  two_songs();
  asset("s", "Sketch.wav", 10);
  EXPECT_TRUE(pass());
  // Kept to see whether a change of kind counts as a new entry.
  const std::string first_at = *text("SELECT at FROM set_aside WHERE asset_key = 's'");

  // The sketch was already set aside as short. It turns to hidden and keeps its first time, while
  // a and c get the time of this pass, which the middle column shows as 1 or 0.
  decide(decision::SetAside{{"a", "s"}});
  decide(decision::NotMusic{"c"});
  EXPECT_TRUE(pass());
  EXPECT_THAT(rows("SELECT asset_key, kind, at = '" + first_at + "', note FROM set_aside ORDER BY asset_key", 4),
              ElementsAre("a|hidden|0|from Night Drive", "c|not_music|0|NULL", "s|hidden|1|from Night Drive"));

  // Bringing it back outranks the length rule: a 10 s sketch becomes a song of its own.
  decide(decision::Restore{"s"});
  EXPECT_TRUE(pass());
  EXPECT_EQ(version("s"), "Sketch|sure|you brought it back|0|1.000");
  // A later decision overrides the restore. The old row went when the sketch was restored, so the
  // new one starts with a new time.
  decide(decision::NotMusic{"s"});
  EXPECT_TRUE(pass());
  EXPECT_EQ(text("SELECT kind FROM set_aside WHERE asset_key = 's'"), "not_music");
  EXPECT_EQ(text("SELECT at FROM set_aside WHERE asset_key = 's'"), setting("library_updated_at"));
}

// Covers the limits for staying out: 19.9 s is short and 20.0 s is not. The 1800 s recording
// matches two songs and counts as a set, while the 700 s take matches only one and stays in.
TEST_F(Regroup, SilentShortAndLongSetAssetsStayOutOfTheSongs) {
  asset("a-silent", "Bounce.wav", 300, /*silent=*/true);
  asset("b-short", "Idea.wav", 19.9);
  asset("c-twenty", "Twenty.wav", 20.0);
  asset("d-mix", "Live Set.wav", 1800);
  asset("e-song", "Night Drive.wav", 240);
  asset("f-song", "Summer Rain.wav", 240);
  asset("g-long", "Long Take.wav", 700);
  pair("d-mix", "e-song", 0.5);
  pair("d-mix", "f-song", 0.6);
  pair("g-long", "e-song", 0.9);
  EXPECT_TRUE(pass());
  EXPECT_THAT(rows("SELECT asset_key, kind, note FROM set_aside ORDER BY asset_key", 3),
              ElementsAre("a-silent|silent|silent: probably an export accident", "b-short|short|shorter than 20 s",
                          "d-mix|set|long set or mix: contains material matching 2 files"));
  // What is set aside must not even reach the engine, so the keys it was given are checked and not
  // just the resulting rows.
  std::vector<std::string> clustered;
  for (const auto& a : engine.last_assets) clustered.push_back(a.key);
  EXPECT_THAT(clustered, ElementsAre("c-twenty", "e-song", "f-song", "g-long"));
  // The 700 s take is never merged with its one much shorter match; the engine's note is kept.
  EXPECT_EQ(text("SELECT note FROM versions WHERE asset_key = 'g-long'"), "set: contains material matching 1 files");
}

TEST_F(Regroup, CannotLinksSplitAClusterTheEngineJoined) {
  three_takes();
  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a", "b", "c"}}); };
  // Written as a raw row, so that the keys to keep apart are given directly and do not depend on
  // an earlier pass.
  decision("reject", {"a"}, "s", R"({"against":["b","c"]})");
  EXPECT_TRUE(pass());
  // The links are given to the engine, but the script ignores them. The pass must therefore split
  // the cluster itself afterwards.
  EXPECT_THAT(engine.last_constraints.cannot_link,
              ElementsAre(std::pair<std::string, std::string>("a", "b"), std::pair<std::string, std::string>("a", "c")));
  EXPECT_EQ(version("a"), "v1|sure|you said it's a different song|0|0.000");
  EXPECT_EQ(song_of("b"), song_of("c"));
  EXPECT_NE(song_of("a"), song_of("b"));
}

TEST_F(Regroup, MustLinksJoinWhatTheEngineKeptApart) {
  // a and c carry the same audio mark and b does not, so identical audio is the only thing that
  // can bring a and c together.
  asset("a", "Night Drive.wav", 200, false, "same");
  asset("b", "Summer Rain.wav", 200);
  asset("c", "Night Drive copy.wav", 200, false, "same");
  // Three clusters of one: the join checked below must come from the pass, in spite of the engine.
  engine.script = [](auto, auto&, auto&) { return clusters_of({{"a"}, {"b"}, {"c"}}); };
  EXPECT_TRUE(pass());
  EXPECT_THAT(engine.last_constraints.must_link, ElementsAre(std::pair<std::string, std::string>("a", "c")));
  EXPECT_EQ(song_of("a"), song_of("c"));
  EXPECT_EQ(version("a"), "Night Drive|sure|same audio as copy|0|1.000");
  EXPECT_EQ(version("c"), "copy|sure|same audio as Night Drive|0|1.000");

  // Once the user keeps them apart, the identical audio no longer joins them.
  decision("split", {"c"}, std::nullopt, R"({"against":["a"]})");
  // The user's split cancels the link itself, so it is no longer sent to the engine.
  EXPECT_TRUE(pass());
  EXPECT_TRUE(engine.last_constraints.must_link.empty());
  EXPECT_NE(song_of("a"), song_of("c"));
}

// The pass plans on its snapshot without the connection lock: a change
// written meanwhile is not in its plan, does not fail its write, and the
// next pass has it. The pass time is the injected clock's.
TEST_F(Regroup, WhatIsWrittenWhileAPassPlansComesWithTheNextPass) {
  two_songs();
  // The script runs in both passes; this flag limits the extra writes to the first.
  bool planning = true, lock_was_free = false;
  engine.script = [&](auto assets, auto& pairs, auto& constraints) {
    if (planning) {
      planning = false;
      // Another thread, as a scan or a command would be.
      std::async(std::launch::async, [&] {
        // Trying instead of waiting keeps the test from hanging. If the pass held the lock while
        // planning, a blocking attempt would wait for the pass, which itself waits here for this
        // thread.
        std::unique_lock guard(conn_lock, std::try_to_lock);
        lock_was_free = guard.owns_lock();
        if (!lock_was_free) return;
        asset("e", "Night Drive v3.wav", 205);
        pair("a", "e", 0.95);
        pair("b", "e", 0.95);
        exec("UPDATE files SET name = 'Summer Rain v9.wav', relative_path = 'Summer Rain v9.wav' "
             "WHERE fingerprint = 'd'");
      }).get();
    }
    // Clusters the snapshot taken before the writes above, with the default model.
    return grouping::cluster_versions(assets, pairs, constraints, grouping::GroupingModel{});
  };
  EXPECT_TRUE(pass());
  // ASSERT, because the writes happen only if the lock was free, and without them the checks below
  // would show nothing.
  ASSERT_TRUE(lock_was_free);
  EXPECT_EQ(setting("library_updated_at"), rfc3339_of(wall_now));
  EXPECT_EQ(count("versions"), 4);
  EXPECT_EQ(song_of("e"), "none");
  // The file of d is already renamed to v9 in the database, but this pass still labels it from its
  // snapshot.
  EXPECT_EQ(version("d"), "v2|sure|sounds like v1|0|0.950");

  EXPECT_TRUE(pass());
  EXPECT_EQ(song_of("e"), song_of("a"));
  EXPECT_EQ(version("d"), "v9|sure|sounds like v1|0|0.950");
}

TEST_F(Regroup, ATempoMarksTheLibraryUpdatedAtTheTimeGiven) {
  // Called on the connection directly, with no pass, so the time can only come from the argument.
  ASSERT_TRUE(default_song_organisation()->mark_library_updated(conn, wall_now));
  EXPECT_EQ(setting("library_updated_at"), rfc3339_of(wall_now));
  // The digits after the seconds are the last three of the count, 123, so milliseconds survive the
  // conversion.
  EXPECT_EQ(rfc3339_of(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'780'000'000'123))),
            "2026-05-28T20:26:40.123Z");
}

TEST_F(Regroup, AFailedWriteLeavesThePreviousPassInPlace) {
  two_songs();
  EXPECT_TRUE(pass());
  const char* kAll = "SELECT asset_key, id, song_id, label, reason FROM versions ORDER BY asset_key";
  const auto versions = rows(kAll, 5);
  const auto songs = rows("SELECT id, display_name FROM songs ORDER BY id", 2);
  const std::string digest = setting("library_digest");

  asset("e", "Night Drive v3.wav", 205);
  pair("a", "e", 0.95);
  // The short sketch is essential: it makes the pass insert into set_aside, and that insert is
  // what sets off the trigger.
  asset("s", "Sketch.wav", 3);
  exec("CREATE TRIGGER no_set_aside BEFORE INSERT ON set_aside BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  // Calls regroup directly, because pass() would report the expected failure as a test failure.
  auto r = regroup(regroup_context(), engine, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "disk on fire");
  // The take e would have joined a song in this pass. Finding the old rows unchanged shows that
  // the writes are kept together or not at all.
  EXPECT_EQ(rows(kAll, 5), versions);
  EXPECT_EQ(rows("SELECT id, display_name FROM songs ORDER BY id", 2), songs);
  EXPECT_EQ(setting("library_digest"), digest);

  exec("DROP TRIGGER no_set_aside");
  // The failure leaves nothing behind that blocks a retry: the next pass writes the four old
  // versions and e, and the sketch is set aside.
  EXPECT_TRUE(pass());
  EXPECT_EQ(count("versions"), 5);
}

}  // namespace
}  // namespace vantry_core
