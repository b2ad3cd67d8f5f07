/*
 * Checks the byte format of the feature cache: where the fields of an encoded record sit, what
 * survives a round trip, and which broken inputs are refused with which message. Records come from
 * extract_features, run on fixture audio or on no samples at all. The encoder turns them into
 * bytes, and the tests read or patch those bytes through the little-endian helpers before decoding
 * them. No test depends on another, so they can run in any order.
 */
#include "grouping/feature_cache.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "features_fixtures.h"
#include "half.h"

namespace {

using grouping::decode_feature_cache;
using grouping::encode_feature_cache;
using grouping::FeatureCacheError;
using Bytes = std::vector<uint8_t>;

// Overwrites four existing bytes, lowest first: 22 becomes 16 00 00 00 in hex. The index is
// unchecked, so at + 4 must not exceed the size of b.
void put_u32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, so each shift by 8 makes room for the next lower one.
uint32_t get_u32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

// A successful decode gives a fixed word, so an input accepted by mistake shows up as a text
// mismatch and error() is not touched.
std::string refusal(const Bytes& b) {
  auto r = decode_feature_cache(b);
  return r ? "decoded" : r.error().display();
}

TEST(FeatureCache, OneSecondRecordIs2042BytesInTheDocumentedLayout) {
  const grouping::Features f = grouping::extract_features(fixtures::sine(440, 1.0));
  const Bytes b = encode_feature_cache(f);
  // Matrix values take two bytes: 40 mel bands make 80 per frame, 12 pitch classes make 24 per
  // block. The 234 header bytes are 26 up to the block count, 48 of chroma profile and 160 of mel
  // means.
  ASSERT_EQ(b.size(), 2042u);  // 234 + 80 * 22 + 24 * 2
  // The explicit length keeps the final zero byte, where a plain C string would end.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 6), std::string("VMGF\x03\x00", 6));
  EXPECT_EQ(get_u32(b, 6), std::bit_cast<uint32_t>(1.0f));
  EXPECT_EQ(get_u32(b, 10), std::bit_cast<uint32_t>(f.bpm));
  EXPECT_EQ(get_u32(b, 14), std::bit_cast<uint32_t>(f.level_p95_db));
  EXPECT_EQ(get_u32(b, 18), 22u);
  EXPECT_EQ(get_u32(b, 22), 2u);
  EXPECT_EQ(get_u32(b, 26), std::bit_cast<uint32_t>(f.chroma_profile[0]));
  EXPECT_EQ(get_u32(b, 74), std::bit_cast<uint32_t>(f.mel_means[0]));
  EXPECT_EQ(get_u32(b, 230), std::bit_cast<uint32_t>(f.mel_means[39]));
  // Band 0 frame 1, then band 1 frame 0; then chroma block 1 pitch class 9.
  EXPECT_EQ(b[236] | b[237] << 8, grouping::float_to_half(f.mel[1]));
  // Mel is stored band by band, so band 1 starts after 22 frames of two bytes, at 44.
  EXPECT_EQ(b[234 + 44] | b[234 + 45] << 8, grouping::float_to_half(f.mel[22]));
  const size_t chroma = 234 + 80 * 22;
  // Chroma is stored block by block instead: index 21 is the 12 values of block 0 plus 9.
  EXPECT_EQ(b[chroma + 2 * 21] | b[chroma + 2 * 21 + 1] << 8, grouping::float_to_half(f.chroma_seq[21]));
}

TEST(FeatureCache, DecodingGivesBackTheSameRecord) {
  const std::vector<std::vector<float>> inputs = {
      {},
      fixtures::sine(440, 1.0),
      fixtures::render({{57, 60, 64, 55}, {true, false, false, false}, 110, 4, 2}),
  };
  for (const auto& x : inputs) {
    const grouping::Features f = grouping::extract_features(x);
    const Bytes b = encode_feature_cache(f);
    // The size leaves no room for band_onsets, yet the comparison below includes them, so the
    // decoder has to rebuild them.
    EXPECT_EQ(b.size(), 234 + 80 * f.nframes + 24 * f.nblocks);
    auto back = decode_feature_cache(b);
    ASSERT_TRUE(back) << back.error().display();
    fixtures::expect_same_features(f, *back);
    // Extracted matrices already hold exact halves, so a second encoding must not change a byte.
    EXPECT_EQ(encode_feature_cache(*back), b);
  }
}

TEST(FeatureCache, EncodingRoundsToNearestHalf) {
  grouping::Features f = grouping::extract_features({});
  // Near 0.1 halves lie 1/16384 apart: 0.1 is 1638.4 steps and rounds down to 1638. Near 0.3 they
  // lie 1/4096 apart: 1228.8 steps round up to 1229, which truncation would miss.
  f.mel[3] = 0.1f;
  f.chroma_seq[5] = 0.3f;
  auto back = decode_feature_cache(encode_feature_cache(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mel[3], 0.0999755859375f);
  EXPECT_EQ(back->chroma_seq[5], 0.300048828125f);
}

// The expected order is magic, version, header length, body length, header values; the first
// failure decides the message. Some cases break two rules at once to pin that order.
TEST(FeatureCache, RefusalsInTheirOrder) {
  const Bytes good = encode_feature_cache(grouping::extract_features({}));
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string text;
  };
  const std::string bad_magic = "feature cache is corrupt: bad magic";
  const std::string version = "feature cache is from an incompatible version";
  const std::string truncated = "feature cache is corrupt: truncated header";
  const std::string length = "feature cache is corrupt: body length does not match header";
  const std::string invalid = "feature cache is corrupt: invalid header values";
  // No frames and 3 blocks need a body of 72 bytes, which is what this has. The length check
  // therefore passes and the zero frame count itself is refused.
  Bytes no_frames(234 + 24 * 3, 0);
  std::copy(good.begin(), good.begin() + 234, no_frames.begin());
  put_u32(no_frames, 18, 0);
  put_u32(no_frames, 22, 3);
  // Fewer than six bytes count as bad magic even if the first four are right. Version 259 is 3 +
  // 256, so it is caught only when both version bytes are read. The huge counts call for 104 x
  // 4294967295 body bytes, a product that needs 64-bit arithmetic.
  const Case cases[] = {
      {"empty", {}, bad_magic},
      {"five bytes", Bytes{'V', 'M', 'G', 'F', 3}, bad_magic},
      {"wrong magic", with([](Bytes& b) { b[3] = 'X'; }), bad_magic},
      {"version 2, nothing more", Bytes{'V', 'M', 'G', 'F', 2, 0}, version},
      {"version 2 before a bad body", with([](Bytes& b) { b[4] = 2; b.resize(100); }), version},
      {"version 259", with([](Bytes& b) { b[5] = 1; }), version},
      {"version 3, nothing more", Bytes{'V', 'M', 'G', 'F', 3, 0}, truncated},
      {"header one byte short", Bytes(good.begin(), good.begin() + 233), truncated},
      {"one byte more", with([](Bytes& b) { b.push_back(0); }), length},
      {"one byte less", with([](Bytes& b) { b.pop_back(); }), length},
      {"header only", Bytes(good.begin(), good.begin() + 234), length},
      {"huge frame count", with([](Bytes& b) { put_u32(b, 18, 0xffffffffu); put_u32(b, 22, 0xffffffffu); }), length},
      {"no frames", no_frames, invalid},
      {"NaN duration", with([&](Bytes& b) { put_u32(b, 6, std::bit_cast<uint32_t>(nan)); }), invalid},
      {"infinite duration", with([&](Bytes& b) { put_u32(b, 6, std::bit_cast<uint32_t>(inf)); }), invalid},
      {"NaN tempo", with([&](Bytes& b) { put_u32(b, 10, std::bit_cast<uint32_t>(nan)); }), invalid},
      {"infinite tempo", with([&](Bytes& b) { put_u32(b, 10, std::bit_cast<uint32_t>(-inf)); }), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.text) << c.what;

  auto v = decode_feature_cache(Bytes{'V', 'M', 'G', 'F', 2, 0});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), FeatureCacheError::Kind::Version);
  EXPECT_EQ(v.error().debug(), "Version");
  auto c = decode_feature_cache(Bytes{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), FeatureCacheError::Kind::Corrupt);
  EXPECT_EQ(c.error().message(), "bad magic");
  EXPECT_EQ(c.error().debug(), "Corrupt(\"bad magic\")");
}

TEST(FeatureCache, AcceptsNaNLevelAndZeroBlocks) {
  Bytes b = encode_feature_cache(grouping::extract_features({}));
  // Offset 14 is the level, which may be NaN although duration and tempo may not.
  put_u32(b, 14, std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN()));
  auto nan_level = decode_feature_cache(b);
  ASSERT_TRUE(nan_level);
  EXPECT_TRUE(std::isnan(nan_level->level_p95_db));

  put_u32(b, 22, 0);
  // Cutting the 48 chroma bytes keeps the body in step with the new count; otherwise the length
  // check would refuse it.
  b.resize(234 + 80 * 22);
  auto no_blocks = decode_feature_cache(b);
  ASSERT_TRUE(no_blocks) << no_blocks.error().display();
  EXPECT_EQ(no_blocks->nblocks, 0u);
  EXPECT_TRUE(no_blocks->chroma_seq.empty());
  EXPECT_EQ(no_blocks->band_onsets.size(), 8u * 22);
}

}  // namespace
