#include "links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/regroup_library.h"

namespace vantry_core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Pair = std::pair<std::string, std::string>;
using songs_test::clusters_of;
using songs_test::ScriptedEngine;

GroupingAsset asset(std::string key, std::optional<std::string> pcm_hash = std::nullopt) {
  return GroupingAsset{key, {AssetFile{"/m/" + key, key + ".wav", "t", std::nullopt}}, pcm_hash, 200, false};
}

DecisionRow row(std::string kind, std::vector<std::string> keys, nlohmann::json value = nullptr) {
  return DecisionRow{std::move(kind), std::move(keys), std::nullopt, std::move(value)};
}

LinkGroups resolve(const std::vector<GroupingAsset>& assets, const std::vector<DecisionRow>& decisions) {
  return resolve_link_constraints(collect_link_constraints(assets, decisions));
}

std::vector<std::vector<std::string>> keys_of(const std::vector<grouping::Cluster>& clusters) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : clusters) {
    auto& keys = out.emplace_back();
    for (const auto& m : c) keys.push_back(m.key);
  }
  return out;
}

TEST(LinkConstraints, CollectedFromIdenticalAudioThenEachDecisionKind) {
  const std::vector<GroupingAsset> assets = {asset("a", "h1"), asset("b", "h2"), asset("c", "h1"), asset("d", "h1"),
                                             asset("e")};
  const std::vector<DecisionRow> decisions = {
      row("move", {"a", "x"}, {{"against", {"b", 7}}, {"with", {"c"}}}),
      row("merge", {"a", "b", "c"}),
      row("split", {"b"}, {{"against", {"c"}}, {"with", {"a"}}}),
      row("reject", {"c"}, {{"against", "d"}}),  // not an array
      row("confirm", {"d"}, {{"with", {"e"}}}),
      row("confirm", {}, {{"with", {"e"}}}),
      row("rename", {"a", "b"}, "Name"),
  };
  using K = LinkKind;
  EXPECT_THAT(collect_link_constraints(assets, decisions),
              ElementsAre(LinkConstraint{"a", K::Must, "c"}, LinkConstraint{"a", K::Must, "d"},
                          LinkConstraint{"a", K::Cannot, "b"}, LinkConstraint{"a", K::Must, "c"},
                          LinkConstraint{"a", K::Must, "b"}, LinkConstraint{"a", K::Must, "c"},
                          LinkConstraint{"b", K::Cannot, "c"}, LinkConstraint{"d", K::Must, "e"}));
}

TEST(LinkConstraints, TheNewestDecisionWins) {
  // Identical audio joins a and b, until a decision keeps them apart.
  const std::vector<GroupingAsset> same = {asset("a", "h"), asset("b", "h")};
  EXPECT_THAT(resolve(same, {}).groups(), ElementsAre(ElementsAre("a", "b")));
  auto apart = resolve(same, {row("split", {"b"}, {{"against", {"a"}}})});
  EXPECT_THAT(apart.cannot(), ElementsAre(Pair("a", "b")));
  EXPECT_THAT(apart.groups(), ElementsAre(ElementsAre("b"), ElementsAre("a")));

  // A newer must joins what an older cannot kept apart; the other way round they stay apart.
  const std::vector<GroupingAsset> plain = {asset("a"), asset("b")};
  const auto cannot = row("reject", {"b"}, {{"against", {"a"}}});
  const auto must = row("confirm", {"a"}, {{"with", {"b"}}});
  auto joined = resolve(plain, {cannot, must});
  EXPECT_THAT(joined.groups(), ElementsAre(ElementsAre("a", "b")));
  EXPECT_THAT(joined.cannot(), IsEmpty());
  auto kept = resolve(plain, {must, cannot});
  EXPECT_THAT(kept.cannot(), ElementsAre(Pair("a", "b")));

  // Within one move the must is resolved first, so a "with" key that is also
  // "against" ends up joined.
  auto move = resolve(plain, {row("move", {"a"}, {{"against", {"b"}}, {"with", {"b"}}})});
  EXPECT_THAT(move.groups(), ElementsAre(ElementsAre("a", "b")));
  EXPECT_THAT(move.cannot(), IsEmpty());
}

TEST(LinkConstraints, ACannotAcrossGroupsBlocksTheirJoiningInEitherKeyOrder) {
  // Newest first: y joins x, a joins b, and the cannot between y and b,
  // stored as (b, y), keeps the oldest merge from joining {y, x} with {a, b}.
  const std::vector<GroupingAsset> assets = {asset("a"), asset("b"), asset("x"), asset("y")};
  auto groups = resolve(assets, {row("merge", {"y", "a"}), row("merge", {"a", "b"}),
                                 row("reject", {"y"}, {{"against", {"b"}}}), row("merge", {"y", "x"})});
  EXPECT_THAT(groups.cannot(), ElementsAre(Pair("b", "y")));
  EXPECT_THAT(groups.groups(), ElementsAre(ElementsAre("y", "x"), ElementsAre("a", "b")));
}

TEST(EngineInputs, OnlyAssetsThatAreNotSetAsideAndPairsAmongThem) {
  const std::vector<GroupingAsset> assets = {asset("a", "h"), asset("b"), asset("c", "h"), asset("d", "h"),
                                             asset("e")};
  SetAsideMap aside = {{"b", {SetAsideKind::Short, std::nullopt}}, {"c", {SetAsideKind::Hidden, std::nullopt}}};
  KeyPairScores scores;
  scores.add("a", "b", 0.9f);
  scores.add("d", "e", 0.4f);
  scores.add("a", "e", 0.0f);
  scores.add("a", "d", 0.7f);
  scores.finish();
  // c, set aside, still joins a and d through the identical audio; the
  // cannot with a gone key never reaches the engine.
  auto links = resolve(assets, {row("reject", {"e"}, {{"against", {"a", "gone"}}})});
  const EngineInputs in = engine_inputs(assets, aside, scores, links);
  std::vector<std::string> keys;
  for (const auto& a : in.assets) keys.push_back(a.key);
  EXPECT_THAT(keys, ElementsAre("a", "d", "e"));
  EXPECT_THAT(in.pairs.entries(), ElementsAre(grouping::ScoredPair{0, 1, 0.7f}, grouping::ScoredPair{1, 2, 0.4f}));
  EXPECT_THAT(in.constraints.must_link, ElementsAre(Pair("a", "d")));
  EXPECT_THAT(in.constraints.cannot_link, ElementsAre(Pair("a", "e")));

  // A pair list kept from an earlier pass brings its room, not its pairs.
  grouping::PairScoreMap kept;
  kept.insert(0, 2, 0.5f);
  kept.reserve(64);
  const EngineInputs again = engine_inputs(assets, aside, scores, links, std::move(kept));
  EXPECT_THAT(again.pairs.entries(), ElementsAreArray(in.pairs.entries()));
  EXPECT_GE(again.pairs.capacity(), 64u);
}

TEST(ClusterRepair, SplitsMergesAndCompletesTheEngineResult) {
  std::vector<GroupingAsset> assets;
  for (const char* k : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) assets.push_back(asset(k));
  // c can't be with a or b; d and e must be together, f and g too, but the
  // engine put h, which can't be with g, beside f.
  auto links = resolve(assets, {row("confirm", {"f"}, {{"with", {"g"}}}), row("reject", {"c"}, {{"against", {"a", "b"}}}),
                                row("reject", {"h"}, {{"against", {"g"}}}), row("confirm", {"d"}, {{"with", {"e"}}})});
  const EngineInputs in = engine_inputs(assets, {}, KeyPairScores{}, links);
  EXPECT_THAT(in.constraints.must_link, ElementsAre(Pair("d", "e"), Pair("f", "g")));
  ScriptedEngine engine;
  engine.script = [](auto, auto&, auto&) {
    return clusters_of({{"a", "c", "b"}, {"d"}, {"ghost"}, {"f", "h", "x"}, {"g"}, {"e"}});
  };
  const auto clusters = cluster_assets(in, links, engine);
  EXPECT_THAT(keys_of(clusters), ElementsAre(ElementsAre("c"), ElementsAre("a", "b"), ElementsAre("d", "e"),
                                             ElementsAre("f", "h"), ElementsAre("g"), ElementsAre("i")));
  EXPECT_EQ(clusters[0][0].tier, grouping::Tier::Unsure);
  EXPECT_EQ(clusters[0][0].confidence, 0.0f);
  EXPECT_EQ(clusters[1][0].tier, grouping::Tier::Sure);  // the rest is as the engine made it
  EXPECT_EQ(clusters[5][0], (grouping::ClusterMember{"i", std::nullopt, 0.0f, std::nullopt, 0.0f, grouping::Tier::Unsure}));
}

TEST(ClusterRepair, TheEngineIsNotCalledWithoutAssets) {
  const std::vector<GroupingAsset> assets = {asset("a")};
  ScriptedEngine engine;
  const SetAsideMap aside = {{"a", {SetAsideKind::Silent, std::nullopt}}};
  const auto links = resolve(assets, {});
  EXPECT_THAT(cluster_assets(engine_inputs(assets, aside, KeyPairScores{}, links), links, engine), IsEmpty());
  EXPECT_EQ(engine.calls, 0);
}

}  // namespace
}  // namespace vantry_core
