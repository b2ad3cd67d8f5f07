// Features and tempo of one 200 s export on one core, as the core analyses a
// new asset; "realtime" is seconds of audio per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "grouping/beats.h"
#include "grouping/features.h"
#include "beats_detail.h"

namespace {

constexpr double kSeconds = 200.0;

// Chords changing every bar, a kick on each beat of 124 BPM and noise hats.
const std::vector<float>& export_200s() {
  static const std::vector<float> x = [] {
    const double rate = 22050, beat = 60.0 / 124.0;
    std::vector<float> out(static_cast<size_t>(kSeconds * rate));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    const int roots[] = {57, 65, 60, 67};
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const auto bar = static_cast<int>(t / (4 * beat));
      const double in_beat = std::fmod(t, beat);
      const double root = 440.0 * std::pow(2.0, (roots[bar % 4] - 69) / 12.0);
      double v = 0;
      for (double ratio : {1.0, 1.189, 1.4983, 2.0}) v += 0.07 * std::sin(2 * std::numbers::pi * root * ratio * t);
      v += 0.5 * std::exp(-in_beat * 30) * std::sin(2 * std::numbers::pi * 50 * t);
      v += 0.1 * std::exp(-std::fmod(t + beat / 2, beat) * 90) * noise(rng);
      out[i] = static_cast<float>(v);
    }
    return out;
  }();
  return x;
}

void BM_FeaturesAndTempo200s(benchmark::State& state) {
  const auto& x = export_200s();
  float bpm = 0;
  for (auto _ : state) {
    const grouping::Features f = grouping::extract_features(x);
    const auto tempo = grouping::analyze_tempo(x);
    bpm = tempo ? tempo->bpm : 0;
    benchmark::DoNotOptimize(f);
  }
  state.counters["bpm"] = bpm;
  state.counters["realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeaturesAndTempo200s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tempo200s(benchmark::State& state) {
  const auto& x = export_200s();
  const grouping::OnsetEnvelopes env = grouping::compute_onset_envelopes(x);
  for (auto _ : state) benchmark::DoNotOptimize(grouping::beats_detail::track_beats(env));
}
BENCHMARK(BM_Tempo200s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
