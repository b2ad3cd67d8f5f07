// Timing program: from opening a library of N fully scored assets to the
// first scan of a folder added right after the opening (the moment its one
// export is handed to processing), and to the pair scores being in memory.
// Processing and scoring are stand-ins that do nothing, so only the opening
// and the worker's start are timed.
//
//   vantry_core_bench_first_scan_bench <assets> <data folder> [runs=3]
//
// The data folder is kept: a library already in it is used as it is (making
// one of 10,000 assets, 50 M pair rows, takes minutes and about 9 GB).

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db.h"
#include "shared.h"
#include "support/audio_files.h"
#include "support/cpu_time.h"
#include "support/open_core.h"
#include "support/scripted_processing.h"

namespace {

namespace fs = std::filesystem;
using namespace vantry_core;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

void touch(const fs::path& p) { std::ofstream(p).put('\0'); }

// Ready assets with their output files, and a pair row for every pair.
void make_library(const fs::path& data, size_t n) {
  const CachePaths cache(data / "cache");
  fs::create_directories(cache.listen());
  fs::create_directories(cache.features());
  auto conn = open_library_db(data);
  if (!conn) die("opening: " + conn.error().display());
  std::vector<std::string> keys;
  std::mt19937_64 rng(0xf1257);
  for (size_t i = 0; i < n; ++i) keys.push_back(fmt::format("{:032x}-{}", rng() & 0xffffffffffffull, 1000 + i));
  std::sort(keys.begin(), keys.end());
  if (!conn->exec("BEGIN")) die("begin");
  auto asset = conn->prepare("INSERT INTO assets (key, status, duration_s) VALUES (?1, 'ready', 200.0)");
  auto pair = conn->prepare("INSERT INTO pair_scores (asset_a, asset_b, p, signals) VALUES (?1, ?2, ?3, '{}')");
  if (!asset || !pair) die("prepare");
  for (size_t i = 0; i < n; ++i) {
    const AssetFiles files = *cache.of(keys[i]);
    touch(files.listening_copy);
    touch(files.fragment_index);
    touch(files.feature_file);
    asset->reset();
    if (!asset->bind(1, keys[i]).run()) die("asset");
    for (size_t j = i + 1; j < n; ++j) {
      pair->reset();
      const float p = static_cast<float>(rng() >> 40) * 0x1.0p-24f;
      if (!pair->bind(1, keys[i]).bind(2, keys[j]).bind(3, static_cast<double>(p)).run()) die("pair");
    }
  }
  if (!conn->exec("COMMIT")) die("commit");
}

int64_t count_assets(const fs::path& data) {
  auto conn = open_library_reader(data);
  if (!conn) return -1;
  auto q = conn->prepare("SELECT count(*) FROM assets WHERE status = 'ready'");
  if (!q || !*q->step()) return -1;
  return q->int64(0);
}

struct Run {
  double folder_added_s = -1, first_scan_s = -1, scores_loaded_s = -1;
};

Run one_run(const fs::path& data, const fs::path& root) {
  const fs::path folder = root / fmt::format("new-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(folder);
  {
    std::ofstream(folder / "Mix.wav") << vantry_test::wav_bytes(std::string(8000, 'a'), true, {8000, 1, 8});
    utimbuf old{1'700'000'000, 1'700'000'000};
    utime((folder / "Mix.wav").c_str(), &old);
  }
  std::atomic<int64_t> scanned_ns{-1};
  VantryOptions o;
  o.processing = std::make_shared<vantry_test::ScriptedProcessing>(
      [&](VantryShared&, const fs::path&, const std::string&) -> base::Status {
        int64_t none = -1;
        scanned_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        return base::fail("not processed in this benchmark");
      },
      [](VantryShared&, const std::string&) -> base::Status { return {}; });

  Run run;
  const auto start = Clock::now();
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  auto core = vantry_test::open_core({data, data / "cache", std::nullopt}, o);
  if (!core) die("opening: " + core.error().display());
  auto added = core->vantry.add_folder(folder, {});
  if (!added) die("adding: " + added.error().display());
  run.folder_added_s = since(Clock::now());
  const auto give_up = start + std::chrono::seconds(300);
  while (Clock::now() < give_up && (run.first_scan_s < 0 || run.scores_loaded_s < 0)) {
    if (run.first_scan_s < 0 && scanned_ns.load() >= 0)
      run.first_scan_s = since(Clock::time_point(Clock::duration(scanned_ns.load())));
    if (run.scores_loaded_s < 0) {
      std::shared_lock guard(core->shared->pair_scores.lock, std::try_to_lock);
      if (guard.owns_lock() && core->shared->pair_scores.loaded) run.scores_loaded_s = since(Clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: first_scan_bench <assets> <data folder> [runs=3]");
  char* end = nullptr;
  const unsigned long n = std::strtoul(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || n < 2 || n > 100'000) die("assets: a whole number from 2 to 100000");
  const fs::path data = fs::absolute(argv[2]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (runs < 1) die("runs: at least 1");

  if (!fs::exists(data / "library.sqlite3")) {
    fs::create_directories(data);
    const auto t = Clock::now();
    make_library(data, n);
    std::printf("made a library of %lu assets in %.1f s\n", n, std::chrono::duration<double>(Clock::now() - t).count());
  }
  const int64_t have = count_assets(data);
  if (have != static_cast<int64_t>(n)) die(fmt::format("{} holds {} assets, not {}", data.string(), have, n));

  // Beside the data folder: the scan skips what lies inside it.
  const fs::path root = data.parent_path() / (data.filename().string() + "-folders");
  fs::create_directories(root);
  for (int r = 0; r < runs; ++r) {
    const Run run = one_run(data, root);
    // The added folder goes again, so each run opens the same library.
    if (auto conn = open_library_db(data); !conn || !conn->exec("DELETE FROM watch_folders")) die("clearing folders");
    std::printf("assets %lu  folder added %.3f s  first scan %.3f s  pair scores loaded %.3f s  load %s\n", n,
                run.folder_added_s, run.first_scan_s, run.scores_loaded_s, vantry_test::load_text().c_str());
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
