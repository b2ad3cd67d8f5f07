// Pair signals of three-minute records: one pair at a time with and without
// the harmonic comparison, and one new record against 1,000 others on all cores.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "bench_pieces.h"
#include "grouping/features.h"
#include "grouping/pairs.h"
#include "pairs_detail.h"

namespace {

// Three-minute pieces.
constexpr double kSeconds = 180;

using grouping_bench::piece;

const grouping::Features& song() {
  static const grouping::Features f = grouping::extract_features(piece(kSeconds, 120, 0, 1));
  return f;
}
// Same tempo and key as song(), with another noise seed and half the gain. run_pair expects q to
// be present for this pair.
const grouping::Features& remix() {
  static const grouping::Features f = grouping::extract_features(piece(kSeconds, 120, 0, 2, 0.5f));
  return f;
}
// Differs from song() in both tempo (93 against 120 BPM) and key (5 semitones up). run_pair
// expects q to be absent here.
const grouping::Features& other() {
  static const grouping::Features f = grouping::extract_features(piece(kSeconds, 93, 5, 3));
  return f;
}

void run_pair(benchmark::State& state, const grouping::Features& a, const grouping::Features& b, bool want_q) {
  // This untimed call proves that the pair takes the intended path, since a timing with q and one
  // without measure different work. It also leaves the onset spectra of `a` kept for this thread,
  // so the loop times a repeated first record.
  if (grouping::compute_pair_signals(a, b).q.has_value() != want_q) {
    state.SkipWithError("fixture does not give the intended harmonic comparison");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(grouping::compute_pair_signals(a, b));
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PairWithHarmonic(benchmark::State& state) { run_pair(state, song(), remix(), true); }
BENCHMARK(BM_PairWithHarmonic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PairWithoutHarmonic(benchmark::State& state) { run_pair(state, song(), other(), false); }
BENCHMARK(BM_PairWithoutHarmonic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LagSearchOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(grouping::pairs_detail::find_best_offset(song(), remix()));
}
BENCHMARK(BM_LagSearchOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HarmonicOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(grouping::pairs_detail::harmonic_similarity(song(), remix()));
}
BENCHMARK(BM_HarmonicOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest comparison allowed: 4096 x 4096 windows (two recordings of ~32 minutes).
void BM_HarmonicAtCap(benchmark::State& state) {
  grouping::Features big = song();
  // 4099 blocks give the 4096 windows named above. 4096 x 4096 is exactly 2^24, the value of
  // kMaxHarmonicCells, and only counts above that are skipped.
  const size_t n = 4096 + 3;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0, 1);
  big.nblocks = n;
  // Must agree with nblocks, at 12 values per block: 49,188 floats. The resize keeps song()'s own
  // blocks at the front, and the other fields stay as copied.
  big.chroma_seq.resize(12 * n);
  for (size_t j = 0; j < n; ++j) big.chroma_seq[j * 12] = 0;
  for (size_t i = song().chroma_seq.size(); i < big.chroma_seq.size(); ++i) big.chroma_seq[i] = u(rng);
  for (auto _ : state) benchmark::DoNotOptimize(grouping::pairs_detail::harmonic_similarity(big, big));
}
// A fixed count stops the library from repeating this long comparison until its minimum time is
// reached.
BENCHMARK(BM_HarmonicAtCap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One new record scored against 1,000 others on every core. The others cycle
// through 20 distinct records: versions of the new one's song (same tempo,
// another mix), other songs at the same tempo, and songs at other tempi.
void BM_OneAgainstThousandAllCores(benchmark::State& state) {
  // Built once, before any worker starts, and only read afterwards, so the threads share it
  // without a lock. Records 0, 4, 8, 12 and 16 are mixes of song(), which makes 250 of the 1000
  // pairs.
  static const std::vector<grouping::Features> pool = [] {
    std::vector<grouping::Features> p;
    for (unsigned k = 0; k < 20; ++k) p.push_back(grouping::extract_features(grouping_bench::pool_piece(kSeconds, k)));
    return p;
  }();
  const size_t others = 1000;
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed to
  // score anything.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  size_t with_q = 0;
  for (auto _ : state) {
    std::atomic<size_t> next{0}, q_count{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        // fetch_add returns the value before the increment, so each index goes to exactly one
        // worker, and a worker that draws cheap pairs simply takes more. Every worker overshoots
        // once to stop: with 8 threads, next ends at 1008.
        for (size_t i; (i = next.fetch_add(1)) < others;) {
          // song() stays the first argument so that a worker can reuse its onset spectra from pair
          // to pair. Those are kept per thread and the threads are new in each iteration, so every
          // pass pays for them again.
          const auto s = grouping::compute_pair_signals(song(), pool[i % pool.size()]);
          if (s.q) q_count.fetch_add(1);
        }
      });
    for (auto& w : workers) w.join();
    // Read after the joins, when all counts are in. Each pass scores the same pairs, so keeping
    // the last one is enough.
    with_q = q_count.load();
  }
  state.counters["threads"] = threads;
  state.counters["pairs_with_q"] = static_cast<double>(with_q);
  state.counters["pairs_per_s"] =
      benchmark::Counter(static_cast<double>(others * state.iterations()), benchmark::Counter::kIsRate);
}
// The scoring runs on the workers while the benchmark's own thread mostly waits in join, so that
// thread's CPU time would say little about the cost.
BENCHMARK(BM_OneAgainstThousandAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
