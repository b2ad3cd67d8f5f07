// The road of a user decision through the song organisation: stored by the
// decisions, replayed by the regroup pass, shown by the library snapshot,
// over one real database and the real clustering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "decision_rows.h"
#include "support/regroup_library.h"
#include "support/temp_dir.h"
#include "vantry_core/decisions.h"
#include "vantry_core/lib.h"
#include "library.h"
#include "regroup.h"
#include "vantry_core_testing/opened_core.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Asset keys of the form the scan makes, so listening-copy paths are real.
std::string key(char c) { return std::string(32, c) + "-1000"; }

const std::string A1 = key('a'), A2 = key('b'), B1 = key('c'), B2 = key('d'), X1 = key('e'), X2 = key('f');

const Song* song_with(const LibraryView& view, const std::string& asset_key) {
  for (const auto& s : view.songs)
    for (const auto& v : s.versions)
      if (v.asset_key == asset_key) return &s;
  return nullptr;
}

const SongVersion* version_of(const LibraryView& view, const std::string& asset_key) {
  for (const auto& s : view.songs)
    for (const auto& v : s.versions)
      if (v.asset_key == asset_key) return &v;
  return nullptr;
}

std::vector<std::string> keys_of(const Song* s) {
  std::vector<std::string> out;
  if (s)
    for (const auto& v : s->versions) out.push_back(v.asset_key);
  return out;
}

// Night Drive (A1, A2), Summer Rain (B1, B2), Sketch Idea (X1, X2).
void three_songs(songs_test::LibraryRows& rows) {
  rows.asset(A1, "Night Drive v1.wav", 200);
  rows.asset(A2, "Night Drive v2.wav", 210);
  rows.asset(B1, "Summer Rain v1.wav", 180);
  rows.asset(B2, "Summer Rain v2.wav", 185);
  rows.asset(X1, "Sketch Idea v1.wav", 120);
  rows.asset(X2, "Sketch Idea v2.wav", 125);
  rows.pair(A1, A2, 0.95);
  rows.pair(B1, B2, 0.95);
  rows.pair(X1, X2, 0.95);
  rows.exec(fmt::format("UPDATE assets SET bpm = 120.0, downbeat_s = 0.4, tempo_conf = 0.8123 WHERE key = '{}'", B1));
}

class SongRoad : public ::testing::Test, protected songs_test::LibraryRows {
 protected:
  SongRoad() { std::filesystem::create_directories(listen_dir()); }

  std::filesystem::path listen_dir() const { return cache_ / "listen"; }

  // Stores the decision and, unless it is a tempo decision, runs the pass
  // with its hint, as the core does.
  void decide(const Decision& d) {
    auto outcome = apply_decision_row(conn, d, "op-" + std::to_string(++ops_), "desktop");
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(outcome->kind, DecisionOutcome::Kind::Stored);
    if (!is_tempo(d)) pass(outcome->hint);
  }

  bool pass(const std::optional<RegroupHint>& hint = std::nullopt) {
    wall_now += std::chrono::seconds(1);  // every pass has a time of its own
    auto r = regroup(regroup_context(), engine, hint);
    EXPECT_TRUE(r) << r.error().display();
    return r && *r;
  }

  LibraryView view() {
    auto v = build_library(conn, CachePaths(cache_.path()));
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : LibraryView{};
  }

  std::string setting(const std::string& name) {
    return text(fmt::format("SELECT value FROM settings WHERE key = '{}'", name)).value_or("none");
  }

  songs_test::ScriptedEngine engine;  // the real clustering
  songs_test::TempDir cache_;
  int ops_ = 0;
};

TEST_F(SongRoad, EveryKindOfDecisionReachesTheSnapshot) {
  three_songs(*this);
  songs_test::write_file(listen_dir() / (B1 + ".m4a"), "m4a");
  ASSERT_TRUE(pass());
  LibraryView v = view();
  ASSERT_EQ(v.songs.size(), 3u);
  const std::string night = song_with(v, A1)->id, summer = song_with(v, B1)->id, sketch = song_with(v, X1)->id;
  EXPECT_THAT(keys_of(song_with(v, A1)), UnorderedElementsAre(A1, A2));
  EXPECT_EQ(song_with(v, A1)->name, "Night Drive");
  EXPECT_EQ(v.updated_at, setting("library_updated_at"));
  EXPECT_TRUE(version_of(v, B1)->ready);
  EXPECT_FALSE(version_of(v, B2)->ready);
  EXPECT_FALSE(pass()) << "nothing changed";

  // rename: the new name survives the pass and the ones after it.
  decide(decision::Rename{night, "  Midnight Run  "});
  v = view();
  ASSERT_NE(song_with(v, A1), nullptr);
  EXPECT_EQ(song_with(v, A1)->id, night);
  EXPECT_EQ(song_with(v, A1)->name, "Midnight Run");
  EXPECT_EQ(song_with(v, A1)->name_source, NameSource::Artist);
  EXPECT_EQ(version_of(v, A1)->label, "v1");

  // move: A2 joins Summer Rain, which keeps its id; the renamed song keeps A1 and its name.
  decide(decision::Move{A2, summer});
  v = view();
  EXPECT_EQ(song_with(v, A2)->id, summer);
  EXPECT_THAT(keys_of(song_with(v, A2)), UnorderedElementsAre(A2, B1, B2));
  EXPECT_EQ(version_of(v, A2)->reason, "you moved it here");
  EXPECT_EQ(version_of(v, A2)->tier, Tier::Sure);
  EXPECT_EQ(song_with(v, A1)->id, night);
  EXPECT_EQ(song_with(v, A1)->name, "Midnight Run");
  EXPECT_THAT(keys_of(song_with(v, A1)), ElementsAre(A1));

  // split: A2 on its own.
  decide(decision::Split{A2});
  v = view();
  EXPECT_THAT(keys_of(song_with(v, A2)), ElementsAre(A2));
  EXPECT_NE(song_with(v, A2)->id, summer);
  EXPECT_EQ(song_with(v, B1)->id, summer);
  EXPECT_EQ(version_of(v, A2)->reason, "you split it out");

  // merge: the first listed song survives although the other one has more versions in it.
  decide(decision::Merge{{night, sketch}});
  v = view();
  EXPECT_EQ(song_with(v, X1)->id, night);
  EXPECT_THAT(keys_of(song_with(v, X1)), UnorderedElementsAre(A1, X1, X2));
  EXPECT_EQ(song_with(v, X1)->name, "Midnight Run");
  for (const auto& k : {A1, X1, X2}) EXPECT_EQ(version_of(v, k)->reason, "you merged it into this song") << k;
  EXPECT_EQ(song_with(v, A2)->versions.size(), 1u);

  // confirm
  decide(decision::Confirm{B1});
  v = view();
  EXPECT_EQ(version_of(v, B1)->reason, "you confirmed it");
  EXPECT_EQ(version_of(v, B1)->tier, Tier::Sure);
  EXPECT_EQ(version_of(v, B1)->confidence, 1.0f);

  // reject: A2 stays apart from Summer Rain, for the stated reason.
  decide(decision::Reject{A2, summer});
  v = view();
  EXPECT_THAT(keys_of(song_with(v, A2)), ElementsAre(A2));
  EXPECT_EQ(version_of(v, A2)->reason, "you said it's a different song");

  // not_music
  decide(decision::NotMusic{A2});
  v = view();
  EXPECT_EQ(song_with(v, A2), nullptr);
  ASSERT_EQ(v.set_aside.size(), 1u);
  EXPECT_EQ(v.set_aside[0].asset_key, A2);
  EXPECT_EQ(v.set_aside[0].kind, SetAsideKind::NotMusic);
  EXPECT_EQ(v.set_aside[0].name, "Night Drive v2");
  EXPECT_EQ(v.set_aside[0].note, std::nullopt);

  // set_aside: hidden, with the song it came from.
  decide(decision::SetAside{{B2}});
  v = view();
  EXPECT_EQ(song_with(v, B2), nullptr);
  ASSERT_EQ(v.set_aside.size(), 2u);
  EXPECT_EQ(v.set_aside[0].asset_key, B2) << "most recently set aside first";
  EXPECT_EQ(v.set_aside[0].kind, SetAsideKind::Hidden);
  EXPECT_EQ(v.set_aside[0].note, "from Summer Rain");
  EXPECT_THAT(keys_of(song_with(v, B1)), ElementsAre(B1));

  // restore: back in its song.
  decide(decision::Restore{B2});
  v = view();
  ASSERT_NE(song_with(v, B2), nullptr);
  EXPECT_EQ(song_with(v, B2)->id, summer);
  EXPECT_THAT(keys_of(song_with(v, B2)), UnorderedElementsAre(B1, B2));
  EXPECT_EQ(version_of(v, B2)->reason, "you brought it back");
  ASSERT_EQ(v.set_aside.size(), 1u);
  EXPECT_EQ(v.set_aside[0].asset_key, A2);

  // tempo: no pass, shown in the next snapshot.
  EXPECT_EQ(version_of(v, B1)->tempo->source, TempoSource::Auto);
  EXPECT_EQ(version_of(v, B1)->tempo->confidence, 0.812);
  decide(decision::Tempo{B1, 90.0, std::nullopt});
  v = view();
  ASSERT_TRUE(version_of(v, B1)->tempo);
  const Tempo& t = *version_of(v, B1)->tempo;
  EXPECT_EQ(t.bpm, 90.0);
  EXPECT_EQ(t.downbeat_s, 0.4);
  EXPECT_EQ(t.source, TempoSource::Artist);
  EXPECT_EQ(t.confidence, 1.0);
  EXPECT_EQ(t.detected, (DetectedTempo{120.0, 0.4}));
  decide(decision::Tempo{B1, std::nullopt, std::nullopt});
  const LibraryView before = view();
  EXPECT_EQ(version_of(before, B1)->tempo->source, TempoSource::Auto);

  // Replaying every decision again changes nothing the user sees.
  EXPECT_FALSE(pass());
  EXPECT_EQ(view(), before);
}

// The review list: a check answered by a confirm, a suggestion answered by a reject.
TEST_F(SongRoad, AnsweredReviewItemsLeaveTheReviewList) {
  three_songs(*this);
  engine.script = [](auto, auto&, auto&) {
    auto lone = songs_test::member(A2, Tier::Unsure, 0.4f);
    lone.suggest_key = B1;
    lone.suggest_p = 0.6f;
    return std::vector<grouping::Cluster>{{songs_test::member(A1)},
                                          {lone},
                                          {songs_test::member(B1), songs_test::member(B2, Tier::Probably, 0.7f)},
                                          {songs_test::member(X1), songs_test::member(X2)}};
  };
  ASSERT_TRUE(pass());
  LibraryView v = view();
  const std::string summer = song_with(v, B1)->id;
  ASSERT_EQ(v.review.size(), 2u);
  EXPECT_EQ(v.review[0].id, "check:" + B2);
  EXPECT_EQ(v.review[0].message, "Is \u201cv2\u201d a version of Summer Rain?");
  EXPECT_EQ(v.review[1].id, fmt::format("suggestion:{}:{}", A2, summer));
  EXPECT_TRUE(song_with(v, B1)->needs_check);

  decide(decision::Confirm{B2});
  v = view();
  ASSERT_EQ(v.review.size(), 1u);
  EXPECT_EQ(v.review[0].kind, ReviewKind::Suggestion);
  EXPECT_FALSE(song_with(v, B1)->needs_check);
  EXPECT_EQ(version_of(v, B2)->reason, "you confirmed it");

  decide(decision::Reject{A2, summer});
  v = view();
  EXPECT_TRUE(v.review.empty());
  EXPECT_THAT(keys_of(song_with(v, A2)), ElementsAre(A2));
  EXPECT_EQ(version_of(v, A2)->reason, "you said it's a different song");
}

// Identical audio joins two exports with no pair score; a split keeps them apart.
TEST_F(SongRoad, IdenticalAudioStaysTogetherUntilTheUserSplitsIt) {
  asset(A1, "Night Drive.wav", 200, false, "hash-1");
  asset(A2, "Night Drive final.wav", 200, false, "hash-1");
  ASSERT_TRUE(pass());
  LibraryView v = view();
  EXPECT_THAT(keys_of(song_with(v, A1)), UnorderedElementsAre(A1, A2));
  EXPECT_EQ(version_of(v, A1)->reason, "same audio as " + version_of(v, A2)->label);
  EXPECT_EQ(version_of(v, A2)->tier, Tier::Sure);

  const std::string id = song_with(v, A1)->id;
  decide(decision::Rename{id, "Midnight Run"});
  decide(decision::Split{A2});
  v = view();
  EXPECT_THAT(keys_of(song_with(v, A2)), ElementsAre(A2));
  EXPECT_EQ(version_of(v, A2)->reason, "you split it out");
  EXPECT_EQ(song_with(v, A1)->id, id);
  EXPECT_EQ(song_with(v, A1)->name, "Midnight Run");
  EXPECT_EQ(version_of(v, A1)->reason, "the only version so far");
}

TEST_F(SongRoad, TheDigestMovesWithWhatTheUserSeesAndStampsTheSnapshotTime) {
  three_songs(*this);
  ASSERT_TRUE(pass());
  const std::string first = setting("library_updated_at");
  EXPECT_EQ(view().updated_at, first);
  EXPECT_EQ(setting("library_digest").size(), 64u);

  const std::string night = song_with(view(), A1)->id;
  decide(decision::Rename{night, "Midnight Run"});
  const std::string renamed = setting("library_updated_at");
  EXPECT_GT(renamed, first);
  EXPECT_EQ(view().updated_at, renamed);

  // A confidence-only change is no change.
  exec(fmt::format("UPDATE versions SET confidence = 0.123 WHERE asset_key = '{}'", A1));
  EXPECT_FALSE(pass());
  EXPECT_EQ(setting("library_updated_at"), renamed);
}

// The same road through the core's facade, with its locks and events.
TEST(SongRoadThroughTheCore, DecisionsComeBackAsTheSnapshotTheUserSees) {
  songs_test::TempDir tmp;
  VantryOptions options;  // the real engine
  options.timings.tempo_start_delay = std::chrono::hours(1);
  auto opened = vantry_core_testing::open_core({tmp / "data", tmp / "cache", std::nullopt}, options);
  ASSERT_TRUE(opened) << opened.error().display();
  Vantry* v = &opened->vantry();
  // The worker's first full scan (of no folders) and its pass over the empty
  // library come first; rows seeded after them are not touched by the worker.
  for (int i = 0; i < 2000 && !v->status().last_scan_at; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(v->status().last_scan_at);
  auto first_pass_done = [&] {
    auto held = opened->connection();
    auto q = held.conn.prepare("SELECT 1 FROM settings WHERE key = 'library_digest'");
    return q && q->step().value_or(false);
  };
  for (int i = 0; i < 400 && !first_pass_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Rows seeded as the core writes them: pair rows in step with the pair
  // scores in memory.
  ASSERT_TRUE(opened->load_pair_scores());
  {
    auto held = opened->hold_pair_scores();
    auto& conn = held.conn;
    ASSERT_TRUE(conn.exec("INSERT INTO watch_folders (id, path, added_at) VALUES ('w1', '/music', '2026-01-01T00:00:00.000Z')"));
    int n = 0;
    for (const auto& [k, name] : std::vector<std::pair<std::string, std::string>>{
             {A1, "Night Drive v1.wav"}, {A2, "Night Drive v2.wav"}, {B1, "Summer Rain v1.wav"}}) {
      ++n;
      ASSERT_TRUE(conn.exec(fmt::format("INSERT INTO assets (key, status, duration_s) VALUES ('{}', 'ready', 200)", k)));
      ASSERT_TRUE(conn.exec(fmt::format(
          "INSERT INTO files (id, watch_folder_id, relative_path, name, size, mtime, fingerprint, exported_at, "
          "first_seen_at) VALUES ('f{0}', 'w1', '{1}', '{1}', 1, 0, '{2}', '2026-01-01T00:00:0{0}.000Z', "
          "'2026-01-02T00:00:0{0}.000Z')",
          n, name, k)));
    }
    ASSERT_TRUE(conn.exec(fmt::format("INSERT INTO pair_scores (asset_a, asset_b, p, signals) VALUES ('{}', '{}', 0.95, '{{}}')", A1, A2)));
    held.scores.add(A1, A2, 0.95f);
    held.scores.finish();
  }
  ASSERT_TRUE(opened->regroup_and_notify());
  // Should the worker's own pass still come, it sees the same rows and changes nothing.
  auto events = v->subscribe();
  auto before = v->library();
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_EQ(before->songs.size(), 2u);
  const std::string night = song_with(*before, A1)->id, summer = song_with(*before, B1)->id;

  auto renamed = v->decide_from_desktop(decision::Rename{night, " Midnight Run "});
  ASSERT_TRUE(renamed) << renamed.error().display();
  ASSERT_NE(song_with(*renamed, A1), nullptr);
  EXPECT_EQ(song_with(*renamed, A1)->name, "Midnight Run");
  EXPECT_EQ(song_with(*renamed, A1)->name_source, NameSource::Artist);
  EXPECT_NE(to_json(*renamed).find(R"("name":"Midnight Run","nameSource":"artist")"), std::string::npos);

  auto moved = v->decide_from_desktop(decision::Move{A2, summer});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(song_with(*moved, A2)->id, summer);
  EXPECT_EQ(version_of(*moved, A2)->reason, "you moved it here");
  EXPECT_EQ(song_with(*moved, A1)->name, "Midnight Run");

  auto tempo = v->decide_from_desktop(decision::Tempo{A1, 100.0, 1.0});
  ASSERT_TRUE(tempo) << tempo.error().display();
  ASSERT_TRUE(version_of(*tempo, A1)->tempo);
  EXPECT_EQ(version_of(*tempo, A1)->tempo->bpm, 100.0);
  EXPECT_EQ(version_of(*tempo, A1)->tempo->downbeat_s, 1.0);
  EXPECT_GE(tempo->updated_at, moved->updated_at);

  // A repeated operation id is stored once and runs no pass.
  const Decision again = decision::Move{A2, night};
  ASSERT_TRUE(v->apply_decision(again, OpId("op-phone-1"), DecisionOrigin::phone("ab12")));
  auto repeated = v->apply_decision(again, OpId("op-phone-1"), DecisionOrigin::phone("ab12"));
  ASSERT_TRUE(repeated) << repeated.error().display();
  ASSERT_TRUE(repeated->library) << repeated->library.error().display();
  EXPECT_EQ(song_with(*repeated->library, A2)->id, night);

  int changed = 0;
  while (auto e = events.try_recv())
    if (e->kind == CoreEvent::Kind::LibraryChanged) ++changed;
  EXPECT_EQ(changed, 4) << "rename, move, tempo and the phone's move, not its repeat";
}

}  // namespace
}  // namespace vantry_core
