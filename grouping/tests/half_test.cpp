#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "half.h"

namespace {

using grouping::float_to_half;
using grouping::float_to_half_soft;
using grouping::half_to_float;
using grouping::half_to_float_soft;

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

TEST(Half, KnownConversions) {
  struct Case {
    float in;
    uint16_t half;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {0.1f, 0x2e66},                  // 0.0999755859375
      {65504.0f, 0x7bff},              // largest finite half
      {65519.99f, 0x7bff},             // just below the midpoint to infinity
      {65520.0f, 0x7c00},              // midpoint, ties to even: infinity
      {1e9f, 0x7c00},                  // overflow
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // half-way to it: ties to even gives zero
      {std::ldexp(1.5f, -25), 0x0001},  // above half-way
      {std::ldexp(3.0f, -25), 0x0002},  // 1.5 units: ties to even gives 2
      {std::ldexp(5.0f, -25), 0x0002},  // 2.5 units: ties to even gives 2
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},                        // tie, even stays
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},                        // tie, odd rounds up
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23), 0x3c01},  // just past the tie
      {std::ldexp(1023.5f, -24), 0x0400},  // rounds from subnormal into the smallest normal
      {2047.5f, 0x6800},                   // rounds up into the next binade (2048)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.in), c.half) << c.in;
    EXPECT_EQ(float_to_half_soft(c.in), c.half) << c.in;
  }
  EXPECT_EQ(half_to_float(0x2e66), 0.0999755859375f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x03ff), std::ldexp(1023.0f, -24));
  EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
  EXPECT_EQ(bits(half_to_float(0x8000)), 0x80000000u);
  EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
}

TEST(Half, NaNStaysNaNWithTruncatedPayloadAndQuietBit) {
  for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fa00000u, 0xff812345u, 0x7fffffffu}) {
    const uint16_t h = float_to_half(from_bits(nan));
    EXPECT_EQ(h, float_to_half_soft(from_bits(nan))) << std::hex << nan;
    EXPECT_EQ(h & 0x7c00u, 0x7c00u);
    EXPECT_NE(h & 0x03ffu, 0u);
    EXPECT_TRUE(std::isnan(half_to_float(h)));
  }
  EXPECT_EQ(float_to_half(from_bits(0x7fc00000u)), 0x7e00u);
  EXPECT_EQ(float_to_half(from_bits(0x7f800001u)), 0x7e00u);  // signalling, payload below the kept bits
  EXPECT_EQ(float_to_half(from_bits(0xffa02000u)), 0xff01u);  // payload 0x202000 keeps 0x101
}

// Every half widens the same way in software and (when present) hardware,
// and narrows back to itself.
TEST(Half, EveryHalfRoundTripsAndSoftwareMatches) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const auto hh = static_cast<uint16_t>(h);
    const float hw = half_to_float(hh);
    ASSERT_EQ(bits(hw), bits(half_to_float_soft(hh))) << std::hex << h;
    const bool nan = (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu);
    if (!nan) {
      ASSERT_EQ(float_to_half(hw), hh) << std::hex << h;
    }
  }
}

// Narrowing agrees at and around every rounding boundary, and on random bits.
TEST(Half, SoftwareNarrowingMatchesOnBoundariesAndRandomBits) {
  std::vector<float> probe;
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float lo = half_to_float_soft(static_cast<uint16_t>(h));
    const float hi = half_to_float_soft(static_cast<uint16_t>(h + 1));
    const float mid = static_cast<float>((static_cast<double>(lo) + hi) / 2);  // exact in float
    for (float v : {lo, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      probe.push_back(v);
      probe.push_back(-v);
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000000; ++i) probe.push_back(from_bits(rng()));
  std::vector<uint16_t> bulk(probe.size());
  grouping::floats_to_halves(probe, bulk.data());
  for (size_t i = 0; i < probe.size(); ++i) {
    const uint16_t soft = float_to_half_soft(probe[i]);
    ASSERT_EQ(bulk[i], soft) << std::hex << bits(probe[i]);
    ASSERT_EQ(float_to_half(probe[i]), soft) << std::hex << bits(probe[i]);
  }
  std::vector<float> wide(probe.size());
  grouping::halves_to_floats(bulk, wide.data());
  std::vector<float> rounded = probe;
  grouping::round_to_half(rounded);
  for (size_t i = 0; i < probe.size(); ++i) {
    ASSERT_EQ(bits(wide[i]), bits(half_to_float_soft(bulk[i])));
    ASSERT_EQ(bits(rounded[i]), bits(wide[i]));
  }
}

TEST(Half, ReportsWhetherInstructionsAreUsed) {
#if defined(__x86_64__)
  EXPECT_EQ(grouping::half_instructions_in_use(),
            __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c"));
#endif
}

}  // namespace
