/*
 * Pins the JSON text of a song version and a review item where number formatting is delicate:
 * values that JSON can't hold, very large and small ones, negative zero and floats.
 */
#include "vantry_core/library_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace vantry_core {
namespace {

using ::testing::HasSubstr;

TEST(LibraryJson, WritesNumbersInTheirOwnWidth) {
  SongVersion v;
  v.asset_key = "k";
  v.duration_s = std::numeric_limits<float>::quiet_NaN();
  // A float is written with the shortest digits that identify it as a float; widened to double
  // first, this would come out as 0.8500000238418579.
  v.confidence = 0.85f;
  v.lufs = 1e-7;
  v.tempo = Tempo{1e16, -0.0, 4, TempoSource::Artist, std::numeric_limits<double>::infinity(), {}};
  EXPECT_EQ(to_json(v),
            R"({"assetKey":"k","label":"","exportedAt":null,"durationS":null,"tier":"unsure","confidence":0.85,)"
            R"("reason":"","files":[],"ready":false,"note":null,)"
            R"("tempo":{"bpm":1e+16,"downbeatS":-0.0,"beatsPerBar":4,"source":"artist","confidence":null,)"
            R"("detected":null},"lufs":1e-7})");
  ReviewItem r;
  r.score = 1e-7f;
  r.message = "tab\there";
  EXPECT_EQ(to_json(r), R"({"id":"","kind":"check","assetKey":"","songId":"","targetSongId":null,)"
                        R"("score":1e-7,"message":"tab\there"})");
  // Small values aren't all written with an exponent: 1e-7 is, 1.5e-6 is not.
  r.score = 1.5e-6f;
  EXPECT_THAT(to_json(r), HasSubstr(R"("score":0.0000015,)"));
}

}  // namespace
}  // namespace vantry_core
