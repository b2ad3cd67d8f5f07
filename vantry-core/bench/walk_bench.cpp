// Time per file of walk_folder over a generated tree of 10,000 files:
// 100 folders in two levels, 100 files each, nine in ten with an audio name,
// plus a hidden folder and an excluded folder that the walk must not enter.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "walk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  const fs::path root = fs::temp_directory_path() / "vantry-walk-bench";
  fs::remove_all(root);
  int files = 0;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b) {
      const fs::path folder = root / fmt::format("Project {}", a) / fmt::format("Bounces {}", b);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f, ++files)
        std::ofstream(folder / fmt::format("mix {} v{}.{}", f, b, f % 10 == 0 ? "txt" : "wav")) << "x";
    }
  for (const char* skipped : {".git", "Stems"}) {
    fs::create_directories(root / skipped);
    for (int f = 0; f < 100; ++f) std::ofstream(root / skipped / fmt::format("{}.wav", f)) << "x";
  }
  const std::vector<std::string> excludes = {"Samples", "Backup", "Ableton Project Info", "Audio Files", "Stems",
                                             "./Project 9/Old"};

  const int runs = 20;
  std::vector<double> times;
  size_t found = 0;
  for (int run = 0; run < runs + 1; ++run) {
    const auto start = Clock::now();
    auto list = vantry_core::walk_folder(root, true, excludes);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!list) {
      fmt::print(stderr, "walk failed: {}\n", list.error().display());
      return 1;
    }
    found = list->size();
    if (run > 0) times.push_back(elapsed);  // the first run warms the caches
  }
  std::sort(times.begin(), times.end());
  const double per_file_median = times[times.size() / 2] / files * 1e6;
  const double per_file_best = times.front() / files * 1e6;
  fmt::print("walk of {} files ({} found) over {} runs: median {:.2f} us/file ({:.1f} ms per walk), best {:.2f} us/file\n",
             files, found, runs, per_file_median, times[times.size() / 2] * 1e3, per_file_best);
  fs::remove_all(root);
}
