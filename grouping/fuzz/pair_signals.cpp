// Pair signals and probability of two records that came through the feature
// file decoder, with any header values and any half bits (NaN and infinity
// included) in their matrices.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "grouping/feature_cache.h"
#include "grouping/pairs.h"

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One record's file: counts kept small enough for a quick run; body bytes as
// the input gives them (zeros once it runs out).
std::vector<std::uint8_t> record_bytes(FuzzedDataProvider& in) {
  const auto nframes = in.ConsumeIntegralInRange<std::uint32_t>(0, 3000);
  const auto nblocks = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  std::vector<std::uint8_t> out{'V', 'M', 'G', 'F', 3, 0};
  for (int i = 0; i < 3; ++i) put_u32(out, in.ConsumeIntegral<std::uint32_t>());  // duration, bpm, level
  put_u32(out, nframes);
  put_u32(out, nblocks);
  for (int i = 0; i < 12 + 40; ++i) put_u32(out, in.ConsumeIntegral<std::uint32_t>());
  const size_t body = 80ull * nframes + 24ull * nblocks;
  std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(body);
  bytes.resize(body, 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto a_bytes = record_bytes(in);
  const auto b_bytes = record_bytes(in);
  const auto a = grouping::decode_feature_cache(a_bytes);
  const auto b = grouping::decode_feature_cache(b_bytes);
  if (!a || !b) return 0;
  const grouping::PairSignals signals = grouping::compute_pair_signals(*a, *b);
  const float p = grouping::pair_probability(signals, grouping::GroupingModel{});
  if (!(p >= 0 && p <= 1)) abort();
  return 0;
}
