// Wall and CPU time of one export's whole processing (the asset processing
// the core runs: FFmpeg, features, tempo, feature file, row) against the bare
// single-pass FFmpeg command that makes the same listening copy, loudness and
// analysis samples (its outputs on /dev/null and a scratch file), and against
// the two bare commands the processing runs at once. They alternate, so all
// see the same machine; medians and spread are printed because wall time on a
// shared machine is noisy. Pin it with taskset to see the figures on fewer
// cores.
//
//   vantry_core_bench_media_bench [repetitions=5] [seconds=200 ...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asset.h"
#include "assemble.h"
#include "media.h"
#include "support/cpu_time.h"
#include "support/single_pass.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef-1";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stereo export with a click every half second over two tones and noise,
// so the tempo analysis has beats to find.
bool make_export(const fs::path& ffmpeg, const fs::path& out, int seconds) {
  auto run = base::run_captured(
      ffmpeg, {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
               "aevalsrc=if(lt(mod(t\\,0.5)\\,0.01)\\,0.6*sin(2*PI*1000*t)\\,0)+0.1*sin(2*PI*220*t)+0.05*random(0)|"
               "0.1*sin(2*PI*330*t)+0.05*random(1):s=44100:d=" + std::to_string(seconds),
               "-c:a", "pcm_s16le", out.string()});
  return run && run->status.success();
}

// The commands at once, each with standard output and standard error on
// /dev/null; true when all of them succeed.
bool run_bare(const fs::path& ffmpeg, const std::vector<std::vector<std::string>>& commands) {
  std::string program = ffmpeg.string();
  std::vector<pid_t> pids;
  bool ok = true;
  for (const auto& args : commands) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ok = false;
      continue;
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(std::max(1, std::atoi(argv[i])));
  if (lengths.empty()) lengths = {200};

  char pattern[] = "/tmp/vantry-media-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  auto assembled = vantry_core::assemble_core({dir / "data", dir / "cache", std::nullopt}, {});
  if (!assembled) {
    std::fprintf(stderr, "%s\n", assembled.error().display().c_str());
    return 1;
  }
  vantry_core::VantryShared& shared = *assembled->shared;
  const fs::path& ffmpeg = shared.ffmpeg;
  const std::string encoder = vantry_core::probe_aac_encoder(ffmpeg);
  std::printf("ffmpeg %s, encoder %s, %d repetitions; median [min, max]\n", ffmpeg.c_str(), encoder.c_str(), reps);

  int failures = 0;
  for (int seconds : lengths) {
    const fs::path input = dir / ("export-" + std::to_string(seconds) + ".wav");
    if (!make_export(ffmpeg, input, seconds)) {
      std::fprintf(stderr, "could not make %s\n", input.c_str());
      return 1;
    }
    std::vector<double> whole, bare, ratio, whole_cpu, bare_cpu, pair, pair_cpu;
    for (int r = 0; r < reps && failures == 0; ++r) {
      double cpu = vantry_test::cpu_seconds();
      auto start = std::chrono::steady_clock::now();
      if (!run_bare(ffmpeg, {vantry_test::single_pass_args(input, dir / "bare.m4a", encoder)})) {
        std::fprintf(stderr, "bare ffmpeg failed\n");
        ++failures;
      }
      bare.push_back(seconds_since(start));
      bare_cpu.push_back(vantry_test::cpu_seconds() - cpu);

      // The two commands the processing runs, bare and at once.
      cpu = vantry_test::cpu_seconds();
      start = std::chrono::steady_clock::now();
      if (!run_bare(ffmpeg, {vantry_core::listening_copy_args(input, dir / "pair.m4a", encoder),
                             vantry_core::measure_args(input)})) {
        std::fprintf(stderr, "bare ffmpeg pair failed\n");
        ++failures;
      }
      pair.push_back(seconds_since(start));
      pair_cpu.push_back(vantry_test::cpu_seconds() - cpu);

      cpu = vantry_test::cpu_seconds();
      start = std::chrono::steady_clock::now();
      if (auto done = vantry_core::store_ready_asset(shared, input, kKey); !done) {
        std::fprintf(stderr, "processing failed: %s\n", done.error().display().c_str());
        ++failures;
      }
      whole.push_back(seconds_since(start));
      whole_cpu.push_back(vantry_test::cpu_seconds() - cpu);
      ratio.push_back(whole.back() / bare.back());
    }
    if (failures) break;
    auto print = [](const char* what, Spread s, const char* unit) {
      std::printf("  %-22s %7.3f%s [%.3f, %.3f]\n", what, s.median, unit, s.low, s.high);
    };
    std::printf("export of %d s:\n", seconds);
    print("whole processing", spread(whole), " s");
    print("bare single pass", spread(bare), " s");
    print("ratio (pairwise)", spread(ratio), "x");
    print("bare two runs at once", spread(pair), " s");
    print("whole processing cpu", spread(whole_cpu), " s");
    print("bare single pass cpu", spread(bare_cpu), " s");
    print("bare two runs cpu", spread(pair_cpu), " s");
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
