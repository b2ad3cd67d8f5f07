/*
 * Checks how decisions are read from JSON, in an object form with named members and an array form
 * with members by position. Accepted texts go through read_ok and are compared as Decision values;
 * refused ones are compared by their full error text, so a reworded message fails here. The last
 * test checks the other direction, from a decision to the text of its kind.
 */
#include "vantry_core/decisions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantry_core {
namespace {

using Json = nlohmann::json;

// ---- Reading the JSON form ----

Decision read_ok(const std::string& text) {
  auto d = read_decision(Json::parse(text));
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // result that holds a decision.
  EXPECT_TRUE(d) << text << ": " << d.error().display();
  // EXPECT_TRUE doesn't stop the test, so a failed read still has to return something; the default
  // Decision lets the caller go on to its remaining cases.
  return d ? *d : Decision{};
}

TEST(DecisionReader, ReadsEveryKind) {
  // The reader keeps values as they come: a repeated song id, an empty list, an empty key and the
  // spaces in a name all survive. Member order is free and members that the kind doesn't use are
  // ignored, as songId is for confirm. For tempo, a null bpm and an absent one both read as
  // nullopt.
  const std::vector<std::pair<std::string, Decision>> cases = {
      {R"({"kind":"merge","songIds":["s1","s2","s1"]})", decision::Merge{{"s1", "s2", "s1"}}},
      {R"({"kind":"merge","songIds":[]})", decision::Merge{{}}},
      {R"({"kind":"split","assetKey":"k"})", decision::Split{"k"}},
      {R"({"toSongId":"s2","kind":"move","assetKey":"k"})", decision::Move{"k", "s2"}},
      {R"({"kind":"rename","songId":"s1","name":"  Keep  spaces "})", decision::Rename{"s1", "  Keep  spaces "}},
      {R"({"kind":"not_music","assetKey":""})", decision::NotMusic{""}},
      {R"({"kind":"set_aside","assetKeys":["a","b"]})", decision::SetAside{{"a", "b"}}},
      {R"({"kind":"restore","assetKey":"k"})", decision::Restore{"k"}},
      {R"({"kind":"confirm","assetKey":"k","songId":"ignored","extra":[1,{}]})", decision::Confirm{"k"}},
      {R"({"kind":"reject","assetKey":"k","songId":"s1"})", decision::Reject{"k", "s1"}},
      {R"({"kind":"tempo","assetKey":"k","bpm":120,"downbeatS":0.25})", decision::Tempo{"k", 120.0, 0.25}},
      {R"({"kind":"tempo","assetKey":"k","bpm":null,"downbeatS":-1.5e-3})", decision::Tempo{"k", std::nullopt, -0.0015}},
      {R"({"kind":"tempo","assetKey":"k"})", decision::Tempo{"k", std::nullopt, std::nullopt}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_ok(text), want) << text;
}

TEST(DecisionReader, RefusesWithAReaderText) {
  // A missing member and one of the wrong type get different messages, and null counts as a wrong
  // type for the members a kind requires. Kinds are matched by exact case, so "Split" is unknown.
  // In a list, one wrong element refuses the whole decision, and the message names that element's
  // type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"assetKey":"k"})", "missing field `kind`"},
      {R"({"kind":"Split","assetKey":"k"})",
       "unknown kind `Split`, expected one of `merge`, `split`, `move`, `rename`, `not_music`, `set_aside`, "
       "`restore`, `confirm`, `reject`, `tempo`"},
      {R"({"kind":null,"assetKey":"k"})", "invalid type for `kind`: null, expected a string"},
      {R"({"kind":3})", "invalid type for `kind`: number, expected a string"},
      {R"({"kind":"split"})", "missing field `assetKey`"},
      {R"({"kind":"move","assetKey":"k"})", "missing field `toSongId`"},
      {R"({"kind":"split","assetKey":7})", "invalid type for `assetKey`: number, expected a string"},
      {R"({"kind":"rename","songId":"s","name":null})", "invalid type for `name`: null, expected a string"},
      {R"({"kind":"merge","songIds":"s1"})", "invalid type for `songIds`: string, expected an array of strings"},
      {R"({"kind":"set_aside","assetKeys":null})", "invalid type for `assetKeys`: null, expected an array of strings"},
      {R"({"kind":"set_aside","assetKeys":["a",1]})",
       "invalid type for `assetKeys`: array holding number, expected an array of strings"},
      {R"({"kind":"tempo","assetKey":"k","bpm":"120"})", "invalid type for `bpm`: string, expected a number"},
      {R"({"kind":"tempo","assetKey":"k","downbeatS":true})", "invalid type for `downbeatS`: boolean, expected a number"},
      {R"("split")", "invalid type: string, expected a decision object or array"},
      {R"(null)", "invalid type: null, expected a decision object or array"},
      {R"(3)", "invalid type: number, expected a decision object or array"},
  };
  for (const auto& [text, want] : cases) {
    auto d = read_decision(Json::parse(text));
    // ASSERT rather than EXPECT: error() on the next line may only be read when the result holds
    // no decision.
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().display(), want) << text;
  }
}

TEST(DecisionReader, ArrayFormHoldsTheKindAndEveryMemberInOrder) {
  // The same decisions in both forms read alike.
  const std::vector<std::pair<std::string, std::string>> same = {
      {R"(["merge",["s1","s2"]])", R"({"kind":"merge","songIds":["s1","s2"]})"},
      {R"(["move","k","s2"])", R"({"toSongId":"s2","kind":"move","assetKey":"k"})"},
      {R"(["rename","s1","Night Drive"])", R"({"kind":"rename","songId":"s1","name":"Night Drive"})"},
      {R"(["set_aside",[]])", R"({"kind":"set_aside","assetKeys":[]})"},
      {R"(["reject","k","s1"])", R"({"kind":"reject","assetKey":"k","songId":"s1"})"},
      {R"(["tempo","k",null,96.5])", R"({"kind":"tempo","assetKey":"k","downbeatS":96.5})"},
      {R"(["tempo","k",120,null])", R"({"kind":"tempo","assetKey":"k","bpm":120.0})"},
  };
  // Positions decide the meaning here: tempo takes key, bpm and downbeat, so
  // ["tempo","k",null,96.5] sets only the downbeat. Comparing with the object form spares a second
  // list of expected values.
  for (const auto& [array, object] : same) EXPECT_EQ(read_ok(array), read_ok(object)) << array;
  // The expected length counts the kind itself, hence 4 elements for tempo. Its optional members
  // can't be left out as in the object form; null has to hold their place.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([])", "an empty array is not a decision"},
      {R"(["tempo","k"])", "invalid length 2, expected 4 elements for `tempo`"},
      {R"(["split","k","extra"])", "invalid length 3, expected 2 elements for `split`"},
      {R"(["nope","k"])", "unknown kind `nope`, expected one of `merge`, `split`, `move`, `rename`, `not_music`, "
                          "`set_aside`, `restore`, `confirm`, `reject`, `tempo`"},
      {R"(["Split","k"])", "unknown kind `Split`, expected one of `merge`, `split`, `move`, `rename`, `not_music`, "
                           "`set_aside`, `restore`, `confirm`, `reject`, `tempo`"},
      {R"(["split",1])", "invalid type for `assetKey`: number, expected a string"},
      {R"(["merge",["s1",2]])", "invalid type for `songIds`: array holding number, expected an array of strings"},
  };
  for (const auto& [text, want] : refused) {
    auto d = read_decision(Json::parse(text));
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().display(), want) << text;
  }
}

// Merge and Tempo stand at the two ends of the reader's list of kinds and the other two are
// neighbours in its middle, so texts shifted against the variant would show up here.
TEST(DecisionReader, KindTextsFollowTheVariantOrder) {
  EXPECT_EQ(decision_kind(decision::Merge{}), "merge");
  EXPECT_EQ(decision_kind(decision::NotMusic{}), "not_music");
  EXPECT_EQ(decision_kind(decision::SetAside{}), "set_aside");
  EXPECT_EQ(decision_kind(decision::Tempo{}), "tempo");
}

}  // namespace
}  // namespace vantry_core
