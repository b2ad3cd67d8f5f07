#include "loaded_features.h"

#include <gtest/gtest.h>

#include "support/feature_records.h"

namespace vantry_core {
namespace {

using Handle = LoadedFeatures::Handle;

Handle record(uint32_t seed, size_t frames) {
  return std::make_shared<const std::any>(vantry_test::random_features(seed, frames, 120.0f));
}

TEST(LoadedFeatures, RecordSizeCountsItsMatrices) {
  const Handle h = record(1, 1000);
  // 40 mel rows, 8 onset rows and 12 chroma values per block of 5 frames.
  const size_t floats = 40 * 1000 + 8 * 1000 + 12 * 200;
  EXPECT_GE(LoadedFeatures::bytes_of(h), floats * sizeof(float));
  EXPECT_LT(LoadedFeatures::bytes_of(h), floats * sizeof(float) + 4096);
  // Something that is not a feature record still takes room.
  EXPECT_GT(LoadedFeatures::bytes_of(std::make_shared<const std::any>(7)), 0u);
}

TEST(LoadedFeatures, LeastRecentlyUsedGoFirstToKeepWithinTheCap) {
  const Handle a = record(1, 500), b = record(2, 500), c = record(3, 500);
  const size_t one = LoadedFeatures::bytes_of(a);
  LoadedFeatures held(2 * one + one / 2);
  held.put("a", a);
  held.put("b", b);
  ASSERT_EQ(held.get("a"), a);  // a is now more recent than b
  held.put("c", c);
  EXPECT_TRUE(held.contains("a"));
  EXPECT_FALSE(held.contains("b"));
  EXPECT_TRUE(held.contains("c"));
  EXPECT_EQ(held.bytes(), 2 * one);

  // Replacing a record counts its size once.
  held.put("c", record(4, 500));
  EXPECT_EQ(held.bytes(), 2 * one);
  EXPECT_TRUE(held.contains("a"));

  held.erase("a");
  EXPECT_FALSE(held.get("a"));
  EXPECT_EQ(held.bytes(), one);

  // A lower cap lets records go at once; a record above the cap is never held.
  held.set_cap(one / 2);
  EXPECT_EQ(held.bytes(), 0u);
  held.put("d", record(5, 500));
  EXPECT_FALSE(held.contains("d"));
  EXPECT_EQ(held.bytes(), 0u);
}

}  // namespace
}  // namespace vantry_core
