/*
 * Checks how clusters of assets get their song ids and how those clusters become planned songs and
 * versions with a name, reason, tier, confidence and suggestion. The first test calls
 * carried_song_ids directly. The Plans tests fill the fixture's fields, then call plan(), which
 * derives the key lookup and link groups from them and runs plan_songs. Carried ids and planned
 * songs are matched to clusters by position, so the order of the clusters matters throughout. The
 * last test covers the artist name.
 */
#include "song_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/regroup_library.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using grouping::Tier;
using songs_test::clusters_of;
using songs_test::member;

using Ids = std::vector<std::optional<std::string>>;

TEST(CarriedSongIds, HintThenVoteThenNothing) {
  const std::unordered_map<std::string, ExistingSong> songs = {
      {"S", {"S", "auto", "2026-01-02"}}, {"T", {"T", "auto", "2026-01-01"}}, {"U", {"U", "auto", "2026-01-01"}}};
  // "f" and "g" point to an id that songs does not hold, while "x", used in clusters below, has no
  // earlier version at all.
  const std::unordered_map<std::string, std::string> versions = {
      {"a", "S"}, {"b", "S"}, {"c", "S"}, {"d", "T"}, {"e", "U"}, {"f", "gone"}, {"g", "gone"}};
  const auto no_hint = std::optional<RegroupHint>{};

  // More versions win; an id goes to one cluster only.
  EXPECT_EQ(carried_song_ids(clusters_of({{"a"}, {"b", "c"}, {"x"}}), versions, songs, no_hint),
            (Ids{std::nullopt, "S", std::nullopt}));
  // Equal counts: the older song first (T before S), then the smaller id (T before U).
  EXPECT_EQ(carried_song_ids(clusters_of({{"a", "d", "e"}, {"b"}}), versions, songs, no_hint), (Ids{"T", "S"}));
  // A song that no longer exists is not carried, even with most versions.
  EXPECT_EQ(carried_song_ids(clusters_of({{"f", "g", "e"}}), versions, songs, no_hint), (Ids{"U"}));

  // The hint goes to the cluster with most of its keys, the later on a tie;
  // the vote then places the others.
  const auto hint = std::optional<RegroupHint>(RegroupHint{"T", {"a", "b"}});
  // The hint's keys are split one to one, so the later cluster gets T; S then goes to the first by
  // the votes of "a" and "c".
  EXPECT_EQ(carried_song_ids(clusters_of({{"a", "c"}, {"b", "d"}}), versions, songs, hint), (Ids{"S", "T"}));
  // Both hint keys sit in the first cluster, so T beats the two votes for S there, which leaves S
  // free for "c".
  EXPECT_EQ(carried_song_ids(clusters_of({{"a", "b"}, {"c"}}), versions, songs, hint), (Ids{"T", "S"}));
  // No cluster holds a hint key, so the hinted id is given to none.
  EXPECT_EQ(carried_song_ids(clusters_of({{"x"}}), versions, songs, hint), (Ids{std::nullopt}));
  // A hint to a song that no longer exists is passed over, and the vote decides.
  EXPECT_EQ(carried_song_ids(clusters_of({{"a"}}), versions, songs, RegroupHint{"gone", {"a"}}), (Ids{"S"}));
}

// Holds the planner's inputs as fields. Assets, scores, songs and decisions must be filled in
// before plan(), which may be called again with other clusters.
class Plans : public ::testing::Test {
 protected:
  void add(std::string key, std::string name, std::optional<std::string> pcm_hash = std::nullopt) {
    storage.push_back(GroupingAsset{key, {AssetFile{"/m/" + name, name, "t", std::nullopt}}, pcm_hash, 200, false});
  }

  SongPlans plan(const std::vector<grouping::Cluster>& clusters, const Ids& carried = {}) {
    by_key.clear();
    // The map points into storage, and a later add() may move its elements, so it is rebuilt on
    // every call.
    for (const auto& a : storage) by_key.emplace(a.key, &a);
    scores.finish();
    links = resolve_link_constraints(collect_link_constraints(storage, decisions));
    Ids ids = carried;
    // Clusters without a given id get nullopt, so the default {} means that no song is carried.
    ids.resize(clusters.size());
    return plan_songs(PlanInputs{clusters, ids, by_key, songs, decisions, scores, links, artist});
  }

  // The result refers into p, so p must be a named plan that outlives it. A missing key throws
  // instead of returning a dummy version.
  const VersionPlan& v(const SongPlans& p, const std::string& key) {
    for (const auto& x : p.versions)
      if (x.asset_key == key) return x;
    throw std::runtime_error("no version " + key);
  }

  std::vector<GroupingAsset> storage;
  std::unordered_map<std::string, const GroupingAsset*> by_key;
  std::unordered_map<std::string, ExistingSong> songs;
  std::vector<DecisionRow> decisions;
  KeyPairScores scores;
  LinkGroups links;
  std::optional<std::string> artist;
};

TEST_F(Plans, ASingleExportIsASureSongOfItsOwn) {
  add("a", "Night Drive v1.wav");
  const auto p = plan(clusters_of({{"a"}}));
  ASSERT_EQ(p.songs.size(), 1u);
  EXPECT_EQ(p.songs[0].display_name, "Night Drive");
  EXPECT_EQ(p.songs[0].name_source, "auto");
  // No id was carried, so a new one is made and only its length can be checked.
  EXPECT_EQ(p.songs[0].id.size(), 36u);
  const auto& a = v(p, "a");
  EXPECT_EQ(a.song_id, p.songs[0].id);
  EXPECT_EQ(a.reason, "the only version so far");
  EXPECT_EQ(a.tier, Tier::Sure);
  EXPECT_FALSE(a.needs_check);
  EXPECT_EQ(a.confidence, 1.0f);
}

TEST_F(Plans, ALoneSuggestionStaysUnsureUnlessACannotLinkForbidsIt) {
  add("a", "Night Drive v1.wav");
  add("b", "Night Drive v2.wav");
  add("c", "Night Drive v3.wav");
  auto clusters = clusters_of({{"a"}, {"b"}, {"c"}});
  clusters[0][0].suggest_key = "b";
  clusters[0][0].suggest_p = 0.4f;
  clusters[2][0].suggest_key = "b";
  clusters[2][0].suggest_p = 0.3f;
  // The reject keeps "c" apart from "b", the very asset it suggests, so its suggestion is dropped
  // and it becomes Sure. The suggestion of "a" stays and names the song of "b", the second
  // cluster.
  decisions.push_back({"reject", {"c"}, "S", {{"against", {"b"}}}});
  const auto p = plan(clusters);
  const auto& a = v(p, "a");
  EXPECT_EQ(a.suggest_song_id, p.songs[1].id);
  EXPECT_EQ(a.suggest_p, 0.4f);
  EXPECT_EQ(a.tier, Tier::Unsure);
  EXPECT_FALSE(a.needs_check);
  const auto& c = v(p, "c");
  EXPECT_EQ(c.suggest_song_id, std::nullopt);
  EXPECT_EQ(c.tier, Tier::Sure);
  EXPECT_EQ(c.reason, "you said it's a different song");
}

TEST_F(Plans, ReasonsFromScoresAndIdenticalAudio) {
  add("a", "Night Drive v1.wav", "same");
  add("b", "Night Drive v2.wav", "same");
  add("c", "Night Drive v3.wav");
  add("d", "Night Drive v4.wav");
  scores.add("a", "c", 0.5f);
  scores.add("b", "c", 0.5f);  // equal: the later member is the best partner
  scores.add("c", "d", 0.5f);
  grouping::Cluster cluster = {member("a", Tier::Sure, 0.6f), member("b", Tier::Sure, 0.6f),
                               member("c", Tier::Probably, 0.55f), member("d", Tier::Sure, 0.7f)};
  // For "c", the members a, b and d all score 0.5, so the last, v4, is named. Identical audio goes
  // before scores and lifts the confidence of "a" from 0.6 to 1.0, while "c" keeps its 0.55. The
  // tier picks the wording: Sure reads "sounds like", Probably "might be".
  const auto p = plan({cluster});
  EXPECT_EQ(v(p, "a").reason, "same audio as v2");
  EXPECT_EQ(v(p, "a").confidence, 1.0f);
  EXPECT_EQ(v(p, "b").reason, "same audio as v1");
  EXPECT_EQ(v(p, "c").reason, "might be the same song as v4");
  EXPECT_TRUE(v(p, "c").needs_check);
  EXPECT_EQ(v(p, "c").confidence, 0.55f);
  EXPECT_EQ(v(p, "d").reason, "sounds like v3");
  EXPECT_EQ(v(p, "d").exported_at, std::nullopt);
}

TEST_F(Plans, DecisionReasonsNeedTheirConditions) {
  add("a", "Night Drive v1.wav");
  add("b", "Night Drive v2.wav");
  add("c", "Night Drive v3.wav");
  add("d", "Night Drive v4.wav");
  decisions.push_back({"move", {"a"}, "S", {{"with", {"b"}}}});
  decisions.push_back({"reject", {"c"}, "S", {{"against", {"d"}}}});
  decisions.push_back({"split", {"d"}, "S", {{"against", {"c"}}}});
  // The move's song is elsewhere, the reject's asset is not alone: usual reasons.
  auto p = plan({{member("a", Tier::Probably, 0.6f), member("c", Tier::Probably, 0.6f)},
                 {member("b", Tier::Unsure, 1.0f)},
                 {member("d", Tier::Unsure, 1.0f)}});
  EXPECT_EQ(v(p, "a").reason, "might be the same song as v3");
  EXPECT_EQ(v(p, "a").tier, Tier::Probably);
  EXPECT_EQ(v(p, "c").reason, "might be the same song as v1");
  // A split gives its reason here although "c", the asset it was split from, is in another
  // cluster.
  EXPECT_EQ(v(p, "d").reason, "you split it out");

  // Same decisions, new clusters: "a" now sits with "b", so the move applies and lifts it from
  // Probably at 0.6 to Sure at 1.0. Only the moved asset gets that reason; "b" keeps the usual
  // one. "c" is now alone, so its reject shows.
  p = plan({{member("a", Tier::Probably, 0.6f), member("b", Tier::Probably, 0.6f)},
            {member("c", Tier::Unsure, 1.0f)},
            {member("d", Tier::Unsure, 1.0f)}});
  EXPECT_EQ(v(p, "a").reason, "you moved it here");
  EXPECT_EQ(v(p, "a").tier, Tier::Sure);
  EXPECT_EQ(v(p, "a").confidence, 1.0f);
  EXPECT_FALSE(v(p, "a").needs_check);
  EXPECT_EQ(v(p, "b").reason, "might be the same song as v1");
  EXPECT_EQ(v(p, "c").reason, "you said it's a different song");
}

TEST_F(Plans, NamesFromTheUserBeforeComputedOnes) {
  add("a", "Night Drive v1.wav");
  add("b", "Night Drive v2.wav");
  add("c", "Night Drive v3.wav");
  add("z", "Summer Rain.wav");
  songs = {{"S", {"Given", "artist", "t"}}, {"T", {"Old Name", "auto", "t"}}};
  decisions.push_back({"rename", {"a", "b", "c"}, "R", "Midnight"});
  // The value is a number, so the name is computed from the file, yet the source still reads
  // artist.
  decisions.push_back({"rename", {"z"}, "T", nlohmann::json(5)});

  // A carried artist name wins; a new id accepts the majority rename; a
  // carried id only its own song's rename, whose non-text value gives the
  // computed name.
  auto p = plan(clusters_of({{"a"}, {"b", "c"}, {"z"}}), {"S", std::nullopt, "T"});
  EXPECT_EQ(p.songs[0], (SongPlan{"S", "Given", "artist"}));
  EXPECT_EQ(p.songs[1].display_name, "Midnight");
  EXPECT_EQ(p.songs[1].name_source, "artist");
  EXPECT_EQ(p.songs[2], (SongPlan{"T", "Summer Rain", "artist"}));

  // Neither rename applies to T here: one was made for R, the other lists only "z", which is not
  // in this cluster. The stored "Old Name" is auto, so it gives way to the computed name.
  p = plan(clusters_of({{"a", "b", "c"}}), {"T"});
  EXPECT_EQ(p.songs[0], (SongPlan{"T", "Night Drive", "auto"}));
  EXPECT_EQ(v(p, "b").label, "v2");
}

TEST(PassArtist, TheSettingElseTheGuess) {
  std::vector<GroupingAsset> assets;
  for (int i = 0; i < 5; ++i)
    assets.push_back({"k" + std::to_string(i), {AssetFile{"/p", "Kay - Song " + std::to_string(i) + ".wav", "t", {}}},
                      std::nullopt, 100, false});
  EXPECT_EQ(pass_artist(std::nullopt, assets), "Kay");
  EXPECT_EQ(pass_artist("Someone", assets), "Someone");
  // Four names of the same pattern are too few for a guess; the fifth one above makes it "Kay".
  EXPECT_EQ(pass_artist(std::nullopt, std::span(assets).first(4)), std::nullopt);
}

}  // namespace
}  // namespace vantry_core
