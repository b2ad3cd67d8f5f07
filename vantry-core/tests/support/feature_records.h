#pragma once
// Feature records built directly, without audio: deterministic pseudo-random
// content whose values are exact in half precision, so they survive the
// feature cache unchanged.

#include <cmath>
#include <cstdint>

#include "grouping/features.h"

namespace vantry_test {

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  // A multiple of 1/64 in [-span, span]: exact as a half for span <= 16.
  float half_exact(float span) {
    state_ = state_ * 1664525u + 1013904223u;
    const int steps = static_cast<int>(span * 64);
    const int k = static_cast<int>((state_ >> 8) % static_cast<uint32_t>(2 * steps + 1)) - steps;
    return static_cast<float>(k) / 64.0f;
  }

 private:
  uint32_t state_;
};

// A record of `nframes` frames (about 21.5 per second) with one chroma block
// per five frames.
inline grouping::Features random_features(uint32_t seed, size_t nframes, float bpm, float level_p95_db = -20.0f) {
  Lcg rng(seed);
  grouping::Features f;
  f.nframes = nframes;
  f.mel.resize(grouping::kMelBands * nframes);
  for (float& v : f.mel) v = rng.half_exact(12.0f);
  f.band_onsets = grouping::compute_band_onsets(f.mel, nframes);
  f.nblocks = nframes / 5;
  f.chroma_seq.resize(grouping::kPitchClasses * f.nblocks);
  for (float& v : f.chroma_seq) v = std::fabs(rng.half_exact(1.0f));
  for (size_t b = 0; b < grouping::kMelBands; ++b) f.mel_means[b] = -30.0f + rng.half_exact(10.0f);
  for (size_t c = 0; c < grouping::kPitchClasses; ++c) f.chroma_profile[c] = std::fabs(rng.half_exact(1.0f));
  f.duration_s = static_cast<float>(nframes * grouping::kHop) / static_cast<float>(grouping::kSampleRate);
  f.bpm = bpm;
  f.level_p95_db = level_p95_db;
  return f;
}

}  // namespace vantry_test
