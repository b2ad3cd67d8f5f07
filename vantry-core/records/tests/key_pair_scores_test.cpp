#include "vantry_core/key_pair_scores.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vantry_core {
namespace {

using ::testing::ElementsAre;

TEST(KeyPairScores, RowsThatCanNeverBeLookedUpAreDropped) {
  KeyPairScores s;
  s.add("b", "a", 0.5f);  // not in stored order
  s.add("a", "a", 0.5f);
  s.add("a", "c", 0.75f);
  s.add("a", "c", 0.25f);  // twice: the later replaces, as INSERT OR REPLACE does
  s.finish();
  EXPECT_EQ(pair_score(s, "a", "b"), 0.0f);
  EXPECT_EQ(pair_score(s, "c", "a"), 0.25f);
  ASSERT_EQ(s.pair_count(), 1u);
  EXPECT_EQ(s.key_of(*s.id_of("a")), "a");
  EXPECT_THAT(s.partners_of("a"), ElementsAre("c"));
  EXPECT_THAT(s.partners_of("c"), ElementsAre("a"));
}

// The memory is added to one scored asset at a time; whatever the order and
// the batches, it must end as a load of the final rows would.
TEST(KeyPairScores, AddedInBatchesEqualsLoadedAtOnce) {
  struct Row {
    const char* a;
    const char* b;
    float p;
  };
  const std::vector<std::vector<Row>> batches = {
      {{"k5", "k7", 0.5f}},
      {{"k1", "k5", 0.25f}, {"k1", "k7", 0.75f}},  // a key before both
      {{"k5", "k6", 0.125f}, {"k6", "k7", std::nanf("")}},  // one between; a non-number is 0
      {{"k1", "k5", 0.9f}},  // replaced
      {},
  };
  KeyPairScores stepwise, at_once;
  for (const auto& batch : batches) {
    for (const auto& r : batch) stepwise.add(r.a, r.b, r.p);
    stepwise.finish();
  }
  for (const auto& batch : batches)
    for (const auto& r : batch) at_once.add(r.a, r.b, r.p);
  at_once.finish();
  EXPECT_TRUE(stepwise == at_once);

  EXPECT_EQ(pair_score(stepwise, "k5", "k1"), 0.9f);
  EXPECT_EQ(pair_score(stepwise, "k7", "k6"), 0.0f);
  EXPECT_EQ(pair_score(stepwise, "k1", "k6"), 0.0f);
  EXPECT_EQ(stepwise.pair_count(), 5u);
  EXPECT_THAT(stepwise.partners_of("k6"), ElementsAre("k5", "k7"));
  EXPECT_THAT(stepwise.partners_of("k1"), ElementsAre("k5", "k7"));
  const std::vector<std::string> some = {"k1", "k6", "k7", "k7", "gone"};
  EXPECT_EQ(stepwise.pairs_among(some), 2);
  // Ids follow the keys' byte order, and a row holds the keys after its own.
  ASSERT_EQ(stepwise.key_count(), 4u);
  EXPECT_EQ(stepwise.key_of(2), "k6");
  ASSERT_EQ(stepwise.row(0).size(), 3u);
  EXPECT_EQ(stepwise.row(0)[0], 0.9f);
  EXPECT_TRUE(std::isnan(stepwise.row(0)[1]));
}

}  // namespace
}  // namespace vantry_core
