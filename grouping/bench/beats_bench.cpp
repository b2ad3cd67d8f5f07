// Tempo analysis of a 3-minute recording and alignment of two 10-minute
// recordings, each on one thread. "realtime" is seconds of audio per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "grouping/align.h"
#include "grouping/beats.h"

namespace {

constexpr double kRate = 22050.0;

// A linear congruential generator that wraps modulo 2^32, so a given seed yields the same audio on
// each run.
struct Rng {
  uint32_t state;
  float next() {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so the result lies in [0, 1) and cannot round up to 1.
    return static_cast<float>(state >> 8) / 16777216.0f;
  }
};

// Adds a decaying burst to s, cut off at its end, so bursts may overlap. With noise set the wave
// is random and freq is ignored; otherwise it is a sine. decay is in samples: a 600-sample burst
// with decay 120 ends near e^-5, under 1% of amp.
void add_burst(std::vector<float>& s, size_t start, size_t len, float amp, double freq, float decay, Rng* noise) {
  for (size_t i = 0; i < len && start + i < s.size(); ++i) {
    const float wave =
        noise ? 2 * noise->next() - 1 : static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / kRate));
    s[start + i] += amp * wave * std::exp(-static_cast<float>(i) / decay);
  }
}

// A steady beat: hi-hat on every beat, kick on every bar, notes in between.
std::vector<float> song(double seconds, double bpm) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate), 0.0f);
  Rng rng{1};
  const double beat = 60.0 / bpm;
  for (int k = 0; k * beat < seconds; ++k) {
    const auto start = static_cast<size_t>(k * beat * kRate);
    add_burst(s, start, 600, 0.3f, 0, 120, &rng);
    if (k % 4 == 0) add_burst(s, start, 4000, 0.7f, 55, 900, nullptr);
    // These notes begin 2000 samples, about 91 ms, after the beat. k is odd here, so they step
    // through 1, 3, 5, 7, 9 and 11 semitones above 220 Hz.
    if (k % 2 == 1) add_burst(s, start + 2000, 6000, 0.2f, 220 * std::exp2((k % 12) / 12.0), 2000, nullptr);
  }
  return s;
}

// Irregular onsets, so that only one lag fits.
std::vector<float> piece(double seconds, uint32_t seed) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate), 0.0f);
  Rng rng{seed};
  // Gaps run from 0.15 s to just under 0.6 s.
  for (double t = 0.1; t < seconds; t += 0.15 + 0.45 * rng.next()) {
    const auto start = static_cast<size_t>(t * kRate);
    // About 35% noise hits, 25% low thumps of 50 to 80 Hz and 40% notes up to 23 semitones above
    // 220 Hz.
    const float kind = rng.next();
    if (kind < 0.35f)
      add_burst(s, start, 600, 0.4f, 0, 120, &rng);
    else if (kind < 0.6f)
      add_burst(s, start, 4000, 0.7f, 50 + 30 * rng.next(), 900, nullptr);
    else
      add_burst(s, start, 6000, 0.3f, 220 * std::exp2(std::floor(24 * rng.next()) / 12.0), 2000, nullptr);
  }
  return s;
}

void BM_AnalyzeTempo3Min(benchmark::State& state) {
  const std::vector<float> samples = song(180, 123.0);
  float bpm = 0;
  for (auto _ : state) {
    auto est = grouping::analyze_tempo(samples);
    // 0 in the bpm column means that no tempo was found.
    bpm = est ? est->bpm : 0;
    benchmark::DoNotOptimize(est);
  }
  state.counters["bpm"] = bpm;
  // kIsRate divides the total by the elapsed wall time: ten iterations in 2 s give 1800 / 2 = 900.
  state.counters["realtime"] = benchmark::Counter(180.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyzeTempo3Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OnsetEnvelopes10Min(benchmark::State& state) {
  const std::vector<float> samples = piece(600, 3);
  for (auto _ : state) benchmark::DoNotOptimize(grouping::compute_onset_envelopes(samples));
  state.counters["realtime"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OnsetEnvelopes10Min)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alignment alone, on envelopes made beforehand; the other is delayed by 0.5 s.
void BM_AlignTwo10Min(benchmark::State& state) {
  const std::vector<float> a = piece(600, 3);
  std::vector<float> b(static_cast<size_t>(0.5 * kRate), 0.0f);
  // b.size() is still 11025 when this end is computed, so a's last half second is dropped and b
  // ends up as long as a.
  b.insert(b.end(), a.begin(), a.end() - static_cast<std::ptrdiff_t>(b.size()));
  const grouping::OnsetEnvelopes ea = grouping::compute_onset_envelopes(a);
  const grouping::OnsetEnvelopes eb = grouping::compute_onset_envelopes(b);
  double offset = 0;
  for (auto _ : state) {
    const grouping::Alignment al = grouping::align_envelopes(ea, 600.0, eb);
    offset = al.map.front().offset_s;
    benchmark::DoNotOptimize(al);
  }
  state.counters["offset_s"] = offset;
}
BENCHMARK(BM_AlignTwo10Min)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
