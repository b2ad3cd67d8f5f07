// Timing program: a batch of generated exports dropped into a watched folder,
// timed until every one is a ready, scored asset; beside it, the sum of the
// bare FFmpeg runs that make the same outputs, and the CPU time per export
// (this process and its FFmpeg children) of each.
//
//   vantry_core_bench_export_batch_bench [count=50] [min_s=60] [max_s=300]

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "vantry_core/lib.h"
#include "media.h"
#include "support/cpu_time.h"
#include "support/single_pass.h"
#include "support/open_core.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a query that yields one number and gives -1 when it can't be prepared or has no row. The
// polling loop in main compares the result with a target of zero or more, so -1 reads as not
// finished yet. The database lock is held until the value has been read.
int64_t scalar(vantry_core::VantryShared& s, const char* sql) {
  std::lock_guard g(s.db.lock);
  auto q = s.db.conn.prepare(sql);
  return q && *q->step() ? q->int64(0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  const int min_s = argc > 2 ? std::atoi(argv[2]) : 60;
  const int max_s = argc > 3 ? std::atoi(argv[3]) : 300;
  char tmpl[] = "/tmp/vantry-batch-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path staging = root / "staging", folder = root / "Bounces";
  fs::create_directories(staging);
  fs::create_directories(folder);

  std::printf("generating %d exports of %d to %d s...\n", count, min_s, max_s);
  double total_audio = 0;
  for (int i = 0; i < count; ++i) {
    // Lengths rise evenly from min_s to max_s in whole seconds: with 50 exports from 60 to 300 s,
    // i = 1 gives 60 + 240 / 49 = 64 and i = 49 gives 300. A single export takes min_s, which
    // avoids dividing by zero.
    const int seconds = count > 1 ? min_s + (max_s - min_s) * i / (count - 1) : min_s;
    total_audio += seconds;
    // Ten tempi from 90 to 153 in steps of 7, repeating from i = 10, where 70 % 70 is 0 again.
    const double bpm = 90 + (i * 7) % 70;
    // A 10 ms click at 1 kHz opens each beat, every 0.667 s at 90 bpm. The steady tone rises 13 Hz
    // per export, so files that share a tempo still differ. Commas inside the expression are
    // escaped because the filter syntax would otherwise split on them.
    const std::string cmd = fmt::format(
        "ffmpeg -v error -nostdin -y -f lavfi -i \"aevalsrc=if(lt(mod(t\\,{})\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)"
        "+0.1*sin(2*PI*{}*t):s=44100:d={}\" -c:a pcm_s16le '{}'",
        60.0 / bpm, 110 + 13 * i, seconds, (staging / fmt::format("mix {:02}.wav", i)).string());
    if (std::system(cmd.c_str()) != 0) return 1;
    // The rename further down keeps this modification time, so the exports arrive in the watched
    // folder already looking old.
    utimbuf old{1'700'000'000, 1'700'000'000};
    utime((staging / fmt::format("mix {:02}.wav", i)).c_str(), &old);
  }

  // The bare single-pass FFmpeg runs, one after another.
  const fs::path ffmpeg = vantry_core::locate_ffmpeg(std::nullopt);
  double bare = 0;
  const double bare_cpu_start = vantry_test::cpu_seconds();
  for (int i = 0; i < count; ++i) {
    const fs::path input = staging / fmt::format("mix {:02}.wav", i);
    auto args = vantry_test::single_pass_args(input, root / "bare.m4a", vantry_core::probe_aac_encoder(ffmpeg));
    // The arguments, including the encoder probe, are built before this clock starts, so the wall
    // time covers the FFmpeg run alone.
    const auto t0 = Clock::now();
    auto r = base::run_captured(ffmpeg.string(), args);
    bare += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) return 1;
  }
  const double bare_cpu = vantry_test::cpu_seconds() - bare_cpu_start;

  // Opened only after the bare runs, so that the core's own work can't add to their figures.
  auto opened = vantry_test::open_core({root / "data", root / "cache", std::nullopt});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  vantry_core::Vantry* v = &opened->vantry;
  if (!v->add_folder(folder, {})) return 1;
  // What the core does about the still empty folder in this half second stays out of both
  // measurements.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double core_cpu_start = vantry_test::cpu_seconds();
  const auto t0 = Clock::now();
  // Staging and the watched folder share one root, so each rename makes a complete file appear at
  // once, with no copying.
  for (int i = 0; i < count; ++i)
    fs::rename(staging / fmt::format("mix {:02}.wav", i), folder / fmt::format("mix {:02}.wav", i));
  // Each unordered pair counts once: 50 exports make 1225 pairs, and a single one makes none.
  // Widening count first keeps the product from overflowing an int.
  const int64_t pairs = int64_t{count} * (count - 1) / 2;
  // Pairs are counted only once enough assets are ready. The 50 ms sleep limits how finely the
  // wall time is resolved.
  while (scalar(*opened->shared, "SELECT count(*) FROM assets WHERE status = 'ready'") < count ||
         scalar(*opened->shared, "SELECT count(*) FROM pair_scores") < pairs)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double core_cpu = vantry_test::cpu_seconds() - core_cpu_start;

  std::printf("exports: %d (%.0f s of audio), processors: %u\n", count, total_audio,
              std::max(1u, std::thread::hardware_concurrency() / 2));
  std::printf("ready and scored in %.1f s: %.1f exports per minute\n", wall, count * 60.0 / wall);
  // A ratio below 1 means the core finished the batch sooner than the one-after-another FFmpeg
  // runs.
  std::printf("sum of bare FFmpeg runs: %.1f s; ratio (core wall / bare sum): %.2f\n", bare, wall / bare);
  std::printf("cpu per export: core %.2f s, bare single pass %.2f s\n", core_cpu / count, bare_cpu / count);
  fs::remove_all(root);
  return 0;
}
