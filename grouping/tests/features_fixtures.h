/*
 * Builds repeatable test signals at 22050 Hz and checks that two extracted records match. A
 * rendered piece is mixed by adding chords, then kicks and hats, into one zeroed buffer, with note
 * numbers turned into frequencies on the way. Equality is judged on bit patterns, so a cached or
 * recomputed record must match exactly, not just closely.
 */
#pragma once
// Synthetic audio and record comparison shared by the grouping tests.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "grouping/features.h"

namespace fixtures {

inline constexpr double kRate = 22050.0;

// The sample count is truncated, so a caller that derives seconds from a count should add a tiny
// margin to avoid losing a sample.
inline std::vector<float> sine(double hz, double seconds, double amp = 0.5) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return x;
}

// Note 69 is 440 Hz and 12 notes double the frequency, so 81 gives 880.
inline double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// A small piece: a chord per bar over `chords` (MIDI roots, major or minor
// triads with a few harmonics), a kick on every beat and a noise hat on the
// off-beats. `seed` varies the hat noise only.
struct Piece {
  // Must not be empty, and minor needs an entry for each root, since both are read with the same
  // index.
  std::vector<int> roots;
  std::vector<bool> minor;
  double bpm = 120;
  int bars = 8;
  unsigned seed = 1;
  bool drums = true;
};

inline std::vector<float> render(const Piece& p) {
  const double beat = 60.0 / p.bpm;
  const double bar = 4 * beat;
  const size_t n = static_cast<size_t>(p.bars * bar * kRate);
  std::vector<float> x(n, 0.0f);
  // Noise is drawn in loop order from a fresh generator, so equal pieces give equal samples within
  // one standard library.
  std::mt19937 rng(p.seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int b = 0; b < p.bars; ++b) {
    // Chords repeat when there are more bars than roots: with 4 roots, bar 5 uses root 1.
    const size_t c = static_cast<size_t>(b) % p.roots.size();
    const int root = p.roots[c];
    const int third = p.minor[c] ? 3 : 4;
    const size_t start = static_cast<size_t>(b * bar * kRate);
    const size_t len = static_cast<size_t>(bar * kRate);
    for (int note : {root, root + third, root + 7, root - 12}) {
      const double hz = midi_hz(note);
      // Start and length are truncated separately, so the second test guards the end of the
      // buffer.
      for (size_t i = 0; i < len && start + i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // A 20 ms ramp avoids a click at the chord's start; the decay leaves about 30% after a 2 s
        // bar.
        const double env = std::min(1.0, t / 0.02) * std::exp(-0.6 * t);
        double v = 0;
        // Harmonic weights sum to 1.42, so four notes stay below 0.46 and a kick on top stays
        // below 1.
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * hz * h * t) / (h * h);
        x[start + i] += static_cast<float>(0.08 * env * v);
      }
    }
  }
  const size_t nbeats = p.drums ? static_cast<size_t>(p.bars * 4) : 0;
  for (size_t k = 0; k < nbeats; ++k) {
    // Computed from the beat number rather than by adding steps, so rounding does not build up.
    const size_t at = static_cast<size_t>(static_cast<double>(k) * beat * kRate);
    for (size_t i = 0; i < 4000 && at + i < n; ++i) {  // kick: falling pitch, fast decay
      const double t = static_cast<double>(i) / kRate;
      // Integral of a frequency that falls from 110 Hz towards 50 Hz, which keeps the phase
      // continuous.
      const double phase = 2 * std::numbers::pi * (50 * t + 60 * (1 - std::exp(-t * 30)) / 30);
      x[at + i] += static_cast<float>(0.5 * std::exp(-t * 25) * std::sin(phase));
    }
    const size_t off = at + static_cast<size_t>(beat * kRate / 2);
    for (size_t i = 0; i < 1500 && off + i < n; ++i) {  // hat
      const double t = static_cast<double>(i) / kRate;
      x[off + i] += static_cast<float>(0.15 * std::exp(-t * 80)) * noise(rng);
    }
  }
  return x;
}

// Comparing bits lets identical NaNs match and tells 0.0 from -0.0.
inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

inline bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  // The empty check keeps memcmp away from a data pointer that may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Bit-for-bit equality of two records.
inline void expect_same_features(const grouping::Features& a, const grouping::Features& b) {
  EXPECT_EQ(a.nframes, b.nframes);
  EXPECT_EQ(a.nblocks, b.nblocks);
  EXPECT_TRUE(same_floats(a.mel, b.mel));
  EXPECT_TRUE(same_floats(a.band_onsets, b.band_onsets));
  EXPECT_TRUE(same_floats(a.chroma_seq, b.chroma_seq));
  // sizeof covers the values only because this is a fixed-size array; a vector would need its
  // element count.
  EXPECT_EQ(std::memcmp(a.mel_means.data(), b.mel_means.data(), sizeof a.mel_means), 0);
  EXPECT_EQ(std::memcmp(a.chroma_profile.data(), b.chroma_profile.data(), sizeof a.chroma_profile), 0);
  EXPECT_EQ(bits(a.duration_s), bits(b.duration_s));
  EXPECT_EQ(bits(a.bpm), bits(b.bpm));
  EXPECT_EQ(bits(a.level_p95_db), bits(b.level_p95_db));
}

}  // namespace fixtures
