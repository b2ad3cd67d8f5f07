// Synthetic pieces for the benchmarks of pair scoring, here and in the core:
// made from a formula and a seed, so every run scores the same samples.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace grouping_bench {

// `seconds` of a piece at 22,050 Hz: chords on four roots a bar at `bpm`,
// `transpose` semitones up, kick and hat; `seed` and `gain` make another mix.
inline std::vector<float> piece(double seconds, double bpm, int transpose, unsigned seed, float gain = 1.0f) {
  const double rate = 22050;
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-1, 1);
  const int roots[] = {60, 67, 69, 65};
  const double beat = 60.0 / bpm;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const int bar = static_cast<int>(t / (4 * beat));
    const double bt = std::fmod(t, beat);
    const double root = 440.0 * std::pow(2.0, (roots[bar % 4] + transpose - 69) / 12.0);
    double v = 0;
    for (double ratio : {1.0, 1.2599, 1.4983, 0.5}) v += 0.08 * std::sin(2 * std::numbers::pi * root * ratio * t);
    v += 0.4 * std::exp(-bt * 25) * std::sin(2 * std::numbers::pi * 55 * t);
    v += 0.1 * std::exp(-std::fmod(t + beat / 2, beat) * 80) * noise(rng);
    out[i] = gain * static_cast<float>(v);
  }
  return out;
}

// Record `k` of the pool a new one is scored against: every fourth a mix of
// the new one's song (120 BPM, untransposed), the others songs at other tempi
// and keys.
inline std::vector<float> pool_piece(double seconds, unsigned k) {
  const double bpm = k % 4 == 0 ? 120 : 80 + 7.0 * k;
  const int transpose = k % 4 == 0 ? 0 : static_cast<int>(k % 7);
  return piece(seconds, bpm, transpose, 10 + k, 0.3f + 0.03f * k);
}

}  // namespace grouping_bench
