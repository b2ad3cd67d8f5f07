/*
 * Checks that ScoringPool::run calls its job exactly once for each index below the count, both for
 * a single caller and for several callers sharing one pool.
 */
#include "scoring_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantry_core {
namespace {

TEST(ScoringPool, EveryIndexRunsOnceWhateverTheThreadCount) {
  for (unsigned threads : {1u, 2u, 8u}) {
    // One pool serves all four counts, so real work follows an empty run, and 8 threads also meet
    // counts of 1 and 7.
    ScoringPool pool;
    for (size_t count : {0u, 1u, 7u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      pool.run(count, threads, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " " << count << " " << i;
    }
  }
}

// Callers on several threads at once share the helpers; each run returns
// only when its own jobs are done.
TEST(ScoringPool, CallsAtOnceEachGetTheirOwnJobsDone) {
  ScoringPool pool;
  constexpr size_t kCallers = 4, kCount = 500;
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kCount);
  std::vector<bool> complete_on_return(kCallers, false);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      pool.run(kCount, 3, [&](size_t i) { runs[c][i].fetch_add(1); });
      // Read on the calling thread before the joins, since afterwards a job that finished late
      // would look done too.
      bool all = true;
      for (auto& r : runs[c]) all = all && r.load() == 1;
      complete_on_return[c] = all;
    });
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) EXPECT_TRUE(complete_on_return[c]) << c;
}

}  // namespace
}  // namespace vantry_core
