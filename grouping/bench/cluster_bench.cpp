// Clustering of a synthetic library: time per call, and the heap the call
// itself needs at its peak (on top of its inputs), with fresh tables and with
// the tables a previous call left, as a library's passes run. Each case's
// label holds a digest of its result (the same on every build that clusters
// the same way) and the machine's load.
//
// "dense" scores every pair, as the library does once all assets are
// analysed; "sparse" has the pairs within songs and a few others per asset.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "grouping/cluster.h"

// --- heap accounting ---------------------------------------------------------

namespace {

// Bytes requested and not yet freed, their high-water mark, and the number of allocations. They
// are constant-initialized, so operator new may run while other globals are being set up, before
// main.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_allocs{0};

// Room in front of each block for its size. A whole max_align_t keeps the pointer handed out as
// aligned as malloc's.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(base) = n;
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load();
  // Raises the peak without a lock: a failed exchange reloads peak, and the loop ends once another
  // thread has stored a value at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  g_allocs.fetch_add(1);
  return base + kHeader;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // Steps back to the header for the size, so the plain and sized forms of delete can share this
  // path.
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

}  // namespace

// Replaces the global operators for the whole program, so allocations inside cluster_versions are
// counted too. New and delete must be replaced together: a pointer from counted_alloc lies kHeader
// bytes into its block, and free cannot take it as it is.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace grouping;

// --- synthetic library -------------------------------------------------------

struct Library {
  std::vector<ClusterAsset> assets;
  PairScoreMap pairs;
  ClusterConstraints constraints;
};

Library make_library(std::size_t n, bool dense) {
  // The seed depends on n and dense alone, so each case gets the same library on each run.
  std::mt19937_64 rng(0x5eed0000u + n + (dense ? 1 : 0));
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };

  // Songs of 1 to 12 versions, exported in no particular order.
  std::vector<std::uint32_t> song;
  for (std::uint32_t s = 0; song.size() < n; ++s) {
    // Sizes average 6.5, so 1000 assets make roughly 150 songs; the last song is cut short at n.
    const std::size_t versions = 1 + rng() % 12;
    for (std::size_t v = 0; v < versions && song.size() < n; ++v) song.push_back(s);
  }
  std::shuffle(song.begin(), song.end(), rng);

  Library lib;
  for (std::size_t i = 0; i < n; ++i) {
    ClusterAsset a;
    a.key = "asset-" + std::to_string(i);
    // Usual lengths are 120 to 400 s; about one asset in 100 gets 30 to 60 minutes instead, and
    // one in 50 is silent.
    a.duration_s = static_cast<float>(120.0 + 280.0 * uniform());
    if (rng() % 100 == 0) a.duration_s = static_cast<float>(1800.0 + 1800.0 * uniform());  // a long set
    a.silent = rng() % 50 == 0;
    lib.assets.push_back(std::move(a));
  }

  auto cross_p = [&] {
    // Mostly near zero, now and then a confusable pair.
    if (rng() % 100 == 0) return static_cast<float>(0.2 + 0.35 * uniform());
    return static_cast<float>(1e-5 + 0.1 * uniform() * uniform());
  };
  // Same-song scores of 0.55 to 0.99 start where the confusable range of cross_p ends.
  auto song_p = [&] { return static_cast<float>(0.55 + 0.44 * uniform()); };

  if (dense) {
    lib.pairs.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) lib.pairs.insert(i, j, song[i] == song[j] ? song_p() : cross_p());
    }
  } else {
    // An ordered map keeps one score per pair and fixes the insertion order. Keys hold the smaller
    // index first; the by_song lists are ascending, so their pairs already do.
    std::map<std::pair<std::size_t, std::size_t>, float> chosen;
    std::map<std::uint32_t, std::vector<std::size_t>> by_song;
    for (std::size_t i = 0; i < n; ++i) by_song[song[i]].push_back(i);
    for (const auto& [s, members] : by_song) {
      for (std::size_t a = 0; a < members.size(); ++a) {
        for (std::size_t b = a + 1; b < members.size(); ++b) chosen[{members[a], members[b]}] = song_p();
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 10; ++k) {
        const std::size_t j = rng() % n;
        // Ten draws per asset: one that hits the asset itself or its own song is skipped, and
        // emplace keeps the first score if a pair comes up again.
        if (j != i && song[i] != song[j]) chosen.emplace(std::pair{std::min(i, j), std::max(i, j)}, cross_p());
      }
    }
    lib.pairs.reserve(chosen.size());
    for (const auto& [ij, p] : chosen) lib.pairs.insert(ij.first, ij.second, p);
  }

  // A few user decisions: forced links across songs, forbidden ones within.
  for (std::size_t k = 0; k < n / 100; ++k) {
    const std::size_t a = rng() % n;
    const std::size_t b = rng() % n;
    lib.constraints.must_link.emplace_back(lib.assets[a].key, lib.assets[b].key);
    // Forbids a and the first other version of its song; a song with one version adds nothing.
    for (std::size_t c = 0; c < n; ++c) {
      if (c != a && song[c] == song[a]) {
        lib.constraints.cannot_link.emplace_back(lib.assets[a].key, lib.assets[c].key);
        break;
      }
    }
  }
  std::sort(lib.constraints.must_link.begin(), lib.constraints.must_link.end());
  std::sort(lib.constraints.cannot_link.begin(), lib.constraints.cannot_link.end());
  return lib;
}

// Builds each library once and shares it between the benchmarks, before their timed loops.
// References stay valid as the cache grows, since std::map never moves its nodes.
const Library& library(std::size_t n, bool dense) {
  static std::map<std::pair<std::size_t, bool>, Library> cache;
  auto it = cache.find({n, dense});
  if (it == cache.end()) it = cache.emplace(std::pair{n, dense}, make_library(n, dense)).first;
  return it->second;
}

// FNV-1a over every member's key, tier, confidence bits, suggestion and note.
std::uint64_t result_digest(const std::vector<Cluster>& clusters) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    // The 0xff after each field keeps boundaries in the digest: "ab", "c" and "a", "bc" differ.
    h = (h ^ 0xff) * 0x100000001b3ull;
  };
  // Hashes the exact bit pattern, so a change in a float's last place shows.
  auto bits = [](float f) { return std::to_string(std::bit_cast<std::uint32_t>(f)); };
  for (const Cluster& c : clusters) {
    add("cluster");
    for (const ClusterMember& m : c) {
      add(m.key);
      add(tier_name(m.tier));
      add(bits(m.confidence));
      add(m.suggest_key.value_or("-"));
      add(bits(m.suggest_p));
      add(m.note.value_or("-"));
    }
  }
  return h;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

void run_clustering(benchmark::State& state, bool keep_tables) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool dense = state.range(1) != 0;
  const Library& lib = library(n, dense);
  const GroupingModel model;
  ClusterTables tables;
  // Fills the tables before timing, so the first timed call already finds them.
  if (keep_tables) cluster_versions(lib.assets, lib.pairs, lib.constraints, model, tables);

  std::int64_t peak = 0;
  std::int64_t allocs = 0;
  std::size_t clusters = 0;
  std::uint64_t digest = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live.load();
    // Restarts the mark at the present level: with 500 MiB live and a high of 530, the call counts
    // as 30. Kept tables are part of the 500, so just their growth counts.
    g_peak.store(before);
    const std::int64_t allocs_before = g_allocs.load();
    auto result = keep_tables ? cluster_versions(lib.assets, lib.pairs, lib.constraints, model, tables)
                              : cluster_versions(lib.assets, lib.pairs, lib.constraints, model);
    // Read before result_digest runs, whose strings allocate too. The peak is the highest of the
    // iterations, the allocation count that of the last one.
    peak = std::max(peak, g_peak.load() - before);
    allocs = g_allocs.load() - allocs_before;
    clusters = result.size();
    state.PauseTiming();
    digest = result_digest(result);
    state.ResumeTiming();
    benchmark::DoNotOptimize(result);
  }
  state.counters["pairs"] = static_cast<double>(lib.pairs.size());
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["allocs"] = static_cast<double>(allocs);
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  state.SetLabel(std::string("digest ") + text + " " + load_text());
}

void BM_ClusterVersions(benchmark::State& state) { run_clustering(state, false); }
void BM_ClusterVersionsKeptTables(benchmark::State& state) { run_clustering(state, true); }

// At 5000 assets the dense case has 12,497,500 pairs and the sparse one at most 77,500: up to
// 50,000 drawn and 27,500 within songs.
BENCHMARK(BM_ClusterVersions)
    ->ArgNames({"assets", "dense"})
    ->Args({1000, 1})
    ->Args({5000, 1})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterVersionsKeptTables)
    ->ArgNames({"assets", "dense"})
    ->Args({1000, 1})
    ->Args({2000, 1})
    ->Args({5000, 1})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the 1024. It is the high-water mark of the whole process,
  // unlike peak_heap_MiB, which is per call.
  std::printf("process peak RSS (inputs included): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
