// Features of a three-minute recording on one core, and the FFT sizes they use.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "grouping/feature_cache.h"
#include "grouping/features.h"
#include "features_detail.h"
#include "fft.h"

namespace {

// Serves as both the fixture's length and the audio credited per iteration in realtime_factor, so
// the two cannot drift apart. At 22,050 Hz it gives 3,969,000 samples.
constexpr double kSeconds = 180.0;

// Chords, a bass line and noise bursts: something with onsets, harmonics and broadband content.
const std::vector<float>& three_minutes() {
  // Synthesised on the first call and kept for the process. Callers fetch it before their timed
  // loop, so this work is not measured.
  static const std::vector<float> x = [] {
    const double rate = 22050;
    std::vector<float> out(static_cast<size_t>(kSeconds * rate));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-1, 1);
    const int roots[] = {60, 67, 69, 65};
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const int bar = static_cast<int>(t / 2.0);
      const double beat_t = std::fmod(t, 0.5);
      // Equal-tempered pitch counted from note 69 at 440 Hz. At t = 2.5 s, bar is 1 and the note
      // 67, giving 440 * 2^(-2/12), about 392 Hz.
      const double root = 440.0 * std::pow(2.0, (roots[bar % 4] - 69) / 12.0);
      double v = 0;
      for (double ratio : {1.0, 1.2599, 1.4983, 0.5}) v += 0.08 * std::sin(2 * std::numbers::pi * root * ratio * t);
      v += 0.4 * std::exp(-beat_t * 25) * std::sin(2 * std::numbers::pi * 55 * t);
      // The quarter-second shift puts each noise burst midway between two bass hits: at t = 0.25
      // the fmod is 0 and the burst is at full strength. The peaks sum to at most 0.32 + 0.4 + 0.1
      // = 0.82, so samples stay within -1 to 1.
      v += 0.1 * std::exp(-std::fmod(t + 0.25, 0.5) * 80) * noise(rng);
      out[i] = static_cast<float>(v);
    }
    return out;
  }();
  return x;
}

void BM_ExtractFeatures3Min(benchmark::State& state) {
  const auto& x = three_minutes();
  // Both tables are otherwise built on first use, which would land in the first timed iteration.
  grouping::features_detail::init_mel_filterbank();
  grouping::features_detail::init_chroma_maps();
  for (auto _ : state) benchmark::DoNotOptimize(grouping::extract_features(x));
  // Seconds of audio analysed per second of wall time.
  state.counters["realtime_factor"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time also becomes the divisor of kIsRate counters, which would otherwise use CPU time.
BENCHMARK(BM_ExtractFeatures3Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decimate3Min(benchmark::State& state) {
  const auto& x = three_minutes();
  for (auto _ : state) benchmark::DoNotOptimize(grouping::features_detail::decimate(x, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_Decimate3Min)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_EncodeDecode3Min(benchmark::State& state) {
  const grouping::Features f = grouping::extract_features(three_minutes());
  for (auto _ : state) {
    auto bytes = grouping::encode_feature_cache(f);
    // Decoding recomputes band_onsets, which the bytes do not hold, so the time covers more than
    // copying and half conversion.
    benchmark::DoNotOptimize(grouping::decode_feature_cache(bytes));
  }
}
BENCHMARK(BM_EncodeDecode3Min)->Unit(benchmark::kMicrosecond);

// Sizes used: 2048 and 4096 (features), 512 forward and inverse (tempo),
// 8192 forward and inverse (lag search of two three-minute records).
void BM_RealFftForward(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const grouping::RealFft& fft = grouping::real_fft(n);
  grouping::FloatBuffer in = grouping::alloc_floats(n);
  // A real input of n samples has n / 2 + 1 distinct bins, for example 257 for 512.
  grouping::ComplexBuffer out = grouping::alloc_complex(n / 2 + 1);
  for (size_t i = 0; i < n; ++i) in[i] = std::sin(0.01f * static_cast<float>(i));
  for (auto _ : state) {
    fft.forward(in.get(), out.get());
    benchmark::DoNotOptimize(out.get());
  }
  // One transform counts as one item, so items per second compares transforms, not samples, across
  // sizes.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFftForward)->Arg(512)->Arg(2048)->Arg(4096)->Arg(8192);

void BM_RealFftInverse(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const grouping::RealFft& fft = grouping::real_fft(n);
  grouping::ComplexBuffer spec = grouping::alloc_complex(n / 2 + 1);
  grouping::ComplexBuffer in = grouping::alloc_complex(n / 2 + 1);
  grouping::FloatBuffer out = grouping::alloc_floats(n);
  for (size_t k = 0; k <= n / 2; ++k) spec[k] = {1.0f / static_cast<float>(k + 1), 0.0f};
  for (auto _ : state) {
    // The refill has to happen inside the loop, so the reported time includes copying n / 2 + 1
    // bins, 4097 at size 8192.
    std::copy(spec.get(), spec.get() + n / 2 + 1, in.get());  // the inverse overwrites its input
    fft.inverse(in.get(), out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFftInverse)->Arg(512)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
