/*
 * Pins the exact JSON text of a comparison result, member order and number format included, by
 * writing one result with three versions and comparing the whole string.
 */
#include "vantry_core/compare_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vantry_core {
namespace {

const std::string A = "00000000000000000000000000000000-1";
const std::string B = "00000000000000000000000000000001-1";
const std::string C = "00000000000000000000000000000002-1";

TEST(CompareJson, DesktopForm) {
  // Both a missing loudness and one of minus infinity are written as null, since JSON has no
  // infinity. Whole numbers keep their fraction, so 200.0 stays "200.0" and the integer 0 given as
  // an offset becomes "0.0". Unaligned is written as "none".
  CompareResult r{A,
                  {{A, -14.24, 200.0, {{0, 200.0, 0}}, 1.0, AlignMethod::Same},
                   {B, std::nullopt, 12.346, {{0, 5.5, 1.2346}, {5.5, 12.346, -0.5}}, 0.873, AlignMethod::Onset},
                   {C, -INFINITY, 0.0, {{0, 200.0, 0}}, 0.0, AlignMethod::Unaligned}}};
  EXPECT_EQ(to_json(r),
            R"({"refKey":")" + A + R"(","versions":[)"
            R"({"assetKey":")" + A + R"(","lufs":-14.24,"durationS":200.0,"segments":[{"refStartS":0.0,"refEndS":200.0,"offsetS":0.0}],"confidence":1.0,"method":"same"},)"
            R"({"assetKey":")" + B + R"(","lufs":null,"durationS":12.346,"segments":[{"refStartS":0.0,"refEndS":5.5,"offsetS":1.2346},{"refStartS":5.5,"refEndS":12.346,"offsetS":-0.5}],"confidence":0.873,"method":"onset"},)"
            R"({"assetKey":")" + C + R"(","lufs":null,"durationS":0.0,"segments":[{"refStartS":0.0,"refEndS":200.0,"offsetS":0.0}],"confidence":0.0,"method":"none"}]})");
}

}  // namespace
}  // namespace vantry_core
