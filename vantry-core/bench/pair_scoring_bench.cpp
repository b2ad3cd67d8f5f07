// Timing program: one new asset's pair scores against N others, through the
// core's scoring as a processor runs it; the rows are checked against the
// engine's answers one pair at a time. Without a cap every record is in
// memory; with one, the others' records are feature files read within that
// cap of memory, and the resident memory is reported.
//
//   vantry_core_bench_pair_scoring_bench [others=1000] [threads=0: all] [runs=3] [cap_mib]

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "asset.h"
#include "bench_pieces.h"
#include "engine.h"
#include "grouping/feature_cache.h"
#include "support/bare_core.h"
#include "support/cpu_time.h"

namespace {

using namespace vantry_core;
using Clock = std::chrono::steady_clock;

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// 200 s pieces.
constexpr double kSeconds = 200;

}  // namespace

int main(int argc, char** argv) {
  const size_t others = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool from_files = argc > 4;
  const size_t cap = from_files ? std::strtoull(argv[4], nullptr, 10) << 20 : SIZE_MAX;

  // 20 distinct records: mixes of the new one's song, other songs at its
  // tempo, songs at other tempi. The others cycle through them.
  std::vector<FeatureHandle> pool(21);
  {
    std::vector<std::thread> makers;
    for (unsigned k = 0; k <= 20; ++k)
      makers.emplace_back(
          [&pool, k] { pool[k] = make_grouping_engine()->analyse(grouping_bench::pool_piece(kSeconds, k)).handle; });
    for (auto& t : makers) t.join();
  }

  vantry_test::BareCore core;
  VantryShared& s = *core.shared;
  s.options.logical_processors = threads;
  s.loaded_features.set_cap(cap);
  std::vector<std::vector<uint8_t>> files(20);
  if (from_files)
    for (size_t k = 0; k < 20; ++k) files[k] = grouping::encode_feature_cache(*features_of(pool[k]));
  const long rss_before = peak_rss_mib();
  const std::string key = fmt::format("{:032x}-{}", 1, 1);
  s.loaded_features.put(key, pool[20]);
  if (from_files)
    vantry_test::write_file(s.cache.of(key)->feature_file, [&] {
      const auto bytes = grouping::encode_feature_cache(*features_of(pool[20]));
      return std::string(bytes.begin(), bytes.end());
    }());
  std::vector<std::string> keys;
  for (size_t i = 0; i < others; ++i) {
    keys.push_back(fmt::format("{:032x}-{}", 1000 + i, 2));
    if (from_files)
      vantry_test::write_file(s.cache.of(keys.back())->feature_file,
                              std::string(files[i % 20].begin(), files[i % 20].end()));
    else
      s.loaded_features.put(keys.back(), pool[i % 20]);
    s.scored.keys.insert(keys.back());
  }

  std::vector<double> seconds, cpu_seconds;
  for (int r = 0; r < runs; ++r) {
    core.exec("DELETE FROM pair_scores");
    {
      // The memory follows the table again from the next load.
      std::unique_lock g(s.pair_scores.lock);
      s.pair_scores.loaded = false;
    }
    {
      std::lock_guard g(s.scored.lock);
      s.scored.keys.erase(key);
    }
    const auto t0 = Clock::now();
    const double cpu0 = vantry_test::cpu_seconds();
    if (auto st = score_pairs(s, key); !st) {
      std::fprintf(stderr, "scoring failed: %s\n", st.error().display().c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu_seconds.push_back(vantry_test::cpu_seconds() - cpu0);
  }

  // Every stored row is the engine's own answer for that pair, bit for bit.
  std::map<std::string, std::pair<double, std::string>> stored;
  {
    std::lock_guard g(s.db.lock);
    auto q = s.db.conn.prepare("SELECT asset_a, asset_b, p, signals FROM pair_scores");
    while (*q->step()) stored[q->text(0) == key ? q->text(1) : q->text(0)] = {q->real(2), q->text(3)};
  }
  // FNV-1a of the rows in key order (p's bits, the signals' text), to set
  // one build's answers beside another's.
  uint64_t digest = 0xcbf29ce484222325ull;
  const auto add = [&](std::string_view text) {
    for (unsigned char c : text) digest = (digest ^ c) * 0x100000001b3ull;
    digest = (digest ^ 0xff) * 0x100000001b3ull;
  };
  for (const auto& [partner, row] : stored) {
    add(partner);
    add(fmt::format("{:016x}", std::bit_cast<uint64_t>(row.first)));
    add(row.second);
  }
  size_t same = 0;
  for (size_t i = 0; i < 20 && i < others; ++i) {
    const PairScore expected = s.engine->score(pool[20], pool[i]);
    for (size_t j = i; j < others; j += 20) {
      const auto it = stored.find(keys[j]);
      if (it != stored.end() && it->second.first == static_cast<double>(expected.p) && it->second.second == expected.signals)
        ++same;
    }
  }

  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu_seconds.begin(), cpu_seconds.end());
  const unsigned used = threads ? threads : std::thread::hardware_concurrency();
  // The processor time is the steadier figure on a shared machine: divided by
  // the threads it is the wall time a quiet machine would give at best.
  std::printf(
      "others %zu, threads %u: best %.3f s, median %.3f s; processor time best %.3f s, median %.3f s; rows %zu, "
      "identical to one-pair scoring %zu, digest %016llx; %s\n",
      others, used, seconds.front(), seconds[seconds.size() / 2], cpu_seconds.front(),
      cpu_seconds[cpu_seconds.size() / 2], stored.size(), same, static_cast<unsigned long long>(digest),
      vantry_test::load_text().c_str());
  if (from_files)
    std::printf("cap %zu MiB: held %zu MiB; peak resident %ld MiB (%ld MiB before scoring)\n", cap >> 20,
                s.loaded_features.bytes() >> 20, peak_rss_mib(), rss_before);
  return same == others ? 0 : 1;
}
