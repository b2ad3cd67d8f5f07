#include "set_aside.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantry_core {
namespace {

using Kind = SetAsideKind;

GroupingAsset asset(std::string key, float duration_s, bool silent = false) {
  return GroupingAsset{key, {AssetFile{"/m/" + key, key + ".wav", "t", std::nullopt}}, std::nullopt, duration_s, silent};
}

DecisionRow row(std::string kind, std::vector<std::string> keys, nlohmann::json value = nullptr) {
  return DecisionRow{std::move(kind), std::move(keys), std::nullopt, std::move(value)};
}

std::map<std::string, std::string> summary(const SetAsideMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : m) out[k] = std::string(set_aside_kind_name(e.kind)) + "|" + e.note.value_or("-");
  return out;
}

TEST(SetAside, FirstRuleThatAppliesDecides) {
  const std::vector<GroupingAsset> assets = {
      asset("a", 10, true),  // silent before short
      asset("b", 19.99f), asset("c", 20.0f), asset("d", 0.0f), asset("e", 5, true), asset("f", 5, true),
      asset("g", 300), asset("h", 300), asset("i", 300), asset("j", 300), asset("k", 300)};
  const std::vector<DecisionRow> decisions = {
      row("not_music", {"e"}),
      row("restore", {"e"}),                         // restore wins over the older not_music
      row("set_aside", {"f", "g", "h"}, {{"song", "Night Drive"}}),
      row("restore", {"h", "i"}),                    // only its first key
      row("not_music", {"i"}),
      row("set_aside", {"j"}, {{"song", 3}}),        // not a text: no note
      row("set_aside", {"k"}, {{"other", "x"}}),
      row("not_music", {}),
      row("move", {"c"}, {{"against", {"b"}}}),     // other kinds play no part
  };
  const std::map<std::string, std::string> want = {
      {"a", "silent|silent: probably an export accident"},
      {"b", "short|shorter than 20 s"},
      {"d", "short|shorter than 20 s"},
      {"f", "hidden|from Night Drive"},
      {"g", "hidden|from Night Drive"},
      {"i", "not_music|-"},
      {"j", "hidden|-"},
      {"k", "hidden|-"},
  };
  EXPECT_EQ(summary(set_aside(assets, decisions, KeyPairScores{})), want);

  // A still newer decision sets a restored asset aside again.
  auto more = decisions;
  more.push_back(row("set_aside", {"e"}));
  EXPECT_EQ(summary(set_aside(assets, more, KeyPairScores{})).at("e"), "hidden|-");
}

TEST(SetAside, LongSetsHoldTheMaterialOfTwoShorterAssets) {
  KeyPairScores scores;
  scores.add("mix", "song1", 0.5f);
  scores.add("mix", "song2", 0.6f);
  scores.add("mix", "song3", 0.9f);  // song3 is short, so set aside, and does not count
  scores.add("mix", "song4", 0.49f);
  scores.add("long1", "mix", 0.99f);  // a long file is no shorter material of the mix
  scores.add("exact", "song1", 0.9f);
  scores.add("exact", "song2", 0.9f);
  scores.add("one", "song1", 0.9f);
  scores.finish();
  const std::vector<GroupingAsset> assets = {asset("exact", 600.0f), asset("long1", 1500), asset("mix", 1800),
                                             asset("one", 1000),     asset("song1", 240),  asset("song2", 240),
                                             asset("song3", 15),     asset("song4", 240)};
  const auto m = summary(set_aside(assets, {}, scores));
  EXPECT_EQ(m.at("mix"), "set|long set or mix: contains material matching 2 files");
  EXPECT_FALSE(m.contains("exact"));  // exactly 600 s is never a long set
  EXPECT_FALSE(m.contains("one"));
  EXPECT_FALSE(m.contains("long1"));
}

TEST(SetAside, AnEarlierLongSetNoLongerCountsAsMaterial) {
  KeyPairScores scores;
  // "a-set" holds b and c; "z-set" is longer still and matches a-set, b and c.
  for (const char* k : {"b", "c"}) scores.add("a-set", k, 0.8f);
  for (const char* k : {"a-set", "b"}) scores.add(k, "z-set", 0.8f);
  scores.finish();
  const std::vector<GroupingAsset> assets = {asset("a-set", 1000), asset("b", 200), asset("c", 200),
                                             asset("z-set", 3600)};
  const auto m = summary(set_aside(assets, {}, scores));
  EXPECT_EQ(m.at("a-set"), "set|long set or mix: contains material matching 2 files");
  EXPECT_FALSE(m.contains("z-set"));  // only b is left to count
}

}  // namespace
}  // namespace vantry_core
