// Fingerprinting throughput against b3sum on the same files.
//
// Writes a set of generated files (a few large ones, many mixes of a few MiB,
// many small ones), reads them once so both sides hash from the page cache,
// then times fingerprint_file over all of them (one thread, as a processor
// does) and b3sum over the same list: single-threaded, with its default
// threads, and reading instead of mapping. Prints MiB/s for each and the
// ratios (above 1: fingerprint_file is faster).

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "asset_key.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct FileSet {
  std::vector<fs::path> paths;
  uint64_t bytes = 0;
};

FileSet make_files(const fs::path& dir) {
  FileSet set;
  std::mt19937_64 random(7);
  std::vector<char> data;
  auto add = [&](int count, size_t size) {
    for (int i = 0; i < count; ++i) {
      data.resize(size);
      for (size_t j = 0; j + 8 <= size; j += 8) {
        const uint64_t v = random();
        std::memcpy(data.data() + j, &v, 8);
      }
      const fs::path path = dir / fmt::format("f{}-{}.wav", size, i);
      std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
      set.paths.push_back(path);
      set.bytes += size;
    }
  };
  add(4, 64 << 20);    // long sessions
  add(40, 5 << 20);    // typical exported mixes
  add(200, 20 << 10);  // short files
  return set;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_fingerprints(const FileSet& set) {
  const auto start = Clock::now();
  for (const fs::path& path : set.paths) {
    auto key = vantry_core::fingerprint_file(path);
    if (!key) {
      fmt::print(stderr, "fingerprint failed: {}\n", key.error().display());
      std::exit(1);
    }
  }
  return seconds_since(start);
}

double time_b3sum(const FileSet& set, const fs::path& list_dir, const std::string& options) {
  std::string command = "b3sum " + options;
  for (const fs::path& path : set.paths) command += " '" + path.string() + "'";
  command += " > '" + (list_dir / "b3sum.out").string() + "'";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double elapsed = seconds_since(start);
  if (status != 0) {
    fmt::print(stderr, "b3sum failed\n");
    std::exit(1);
  }
  return elapsed;
}

template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "vantry-fingerprint-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const FileSet set = make_files(dir);
  time_fingerprints(set);  // warm the page cache

  const int runs = 5;
  const double ours = best_of(runs, [&] { return time_fingerprints(set); });
  const double b3sum_one = best_of(runs, [&] { return time_b3sum(set, dir, "--num-threads 1"); });
  const double b3sum_all = best_of(runs, [&] { return time_b3sum(set, dir, ""); });
  const double b3sum_read = best_of(runs, [&] { return time_b3sum(set, dir, "--no-mmap"); });
  const double mib = static_cast<double>(set.bytes) / (1 << 20);

  fmt::print("files: {}, {:.0f} MiB (best of {} runs, from the page cache)\n", set.paths.size(), mib, runs);
  fmt::print("fingerprint_file, 1 thread: {:8.0f} MiB/s\n", mib / ours);
  fmt::print("b3sum, 1 thread:            {:8.0f} MiB/s\n", mib / b3sum_one);
  fmt::print("b3sum, default threads:     {:8.0f} MiB/s\n", mib / b3sum_all);
  fmt::print("b3sum --no-mmap (1 thread): {:8.0f} MiB/s\n", mib / b3sum_read);
  fmt::print("ratio fingerprint_file / b3sum 1 thread: {:.2f}\n", b3sum_one / ours);
  fmt::print("ratio fingerprint_file / b3sum default:  {:.2f}\n", b3sum_all / ours);
  fmt::print("ratio fingerprint_file / b3sum --no-mmap: {:.2f}\n", b3sum_read / ours);
  fs::remove_all(dir);
}
