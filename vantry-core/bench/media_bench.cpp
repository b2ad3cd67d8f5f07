// Wall time of the media runner against the bare FFmpeg command with the same
// arguments and outputs (analysis samples to /dev/null instead of our pipe),
// on generated exports of 30 s to 10 min. CPU time (this process and its
// children) is printed too: wall time on a loaded machine is noisy.
//
//   vantry_core_bench_media_bench [repetitions]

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

#include "media.h"

extern char** environ;

namespace fs = std::filesystem;
using vantry_core::locate_ffmpeg;
using vantry_core::process_media;
using vantry_core::process_media_args;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef-1";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds used so far by this process and its reaped children.
double cpu_seconds() {
  auto sum = [](int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return sum(RUSAGE_SELF) + sum(RUSAGE_CHILDREN);
}

bool make_export(const fs::path& ffmpeg, const fs::path& out, int seconds) {
  std::string d = std::to_string(seconds);
  auto run = base::run_captured(
      ffmpeg, {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d, "-f", "lavfi",
               "-i", "anoisesrc=d=" + d + ":c=pink:r=44100:a=0.1", "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]",
               "-map", "[a]", "-c:a", "pcm_s16le", out.string()});
  return run && run->status.success();
}

// The same command with standard output and standard error on /dev/null.
bool run_bare(const fs::path& ffmpeg, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string program = ffmpeg.string();
  argv.push_back(program.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fs::path ffmpeg = locate_ffmpeg(std::nullopt);
  char pattern[] = "/tmp/vantry-media-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path dir = pattern;

  auto probe_start = std::chrono::steady_clock::now();
  std::string encoder = vantry_core::probe_aac_encoder(ffmpeg);
  std::printf("ffmpeg %s, encoder %s (first probe %.3f s, then cached)\n", ffmpeg.c_str(), encoder.c_str(),
              seconds_since(probe_start));
  std::printf("%8s %10s %10s %7s %12s %12s %7s %10s\n", "export", "runner s", "bare s", "ratio", "runner cpu s",
              "bare cpu s", "ratio", "samples");

  int failures = 0;
  for (int seconds : {30, 120, 600}) {
    fs::path input = dir / ("export-" + std::to_string(seconds) + ".wav");
    if (!make_export(ffmpeg, input, seconds)) {
      std::fprintf(stderr, "could not make %s\n", input.c_str());
      ++failures;
      continue;
    }
    // Best of the repetitions, alternating the two so both see the same cache state.
    double runner = 1e9, bare = 1e9, runner_cpu = 1e9, bare_cpu = 1e9;
    size_t samples = 0;
    for (int r = 0; r < reps; ++r) {
      double cpu = cpu_seconds();
      auto start = std::chrono::steady_clock::now();
      auto media = process_media(ffmpeg, input, vantry_core::CachePaths(dir), kKey);
      double t = seconds_since(start);
      runner_cpu = std::min(runner_cpu, cpu_seconds() - cpu);
      if (!media) {
        std::fprintf(stderr, "runner failed: %s\n", media.error().display().c_str());
        ++failures;
        break;
      }
      samples = media->samples.size();
      runner = std::min(runner, t);

      cpu = cpu_seconds();
      start = std::chrono::steady_clock::now();
      bool ok = run_bare(ffmpeg, process_media_args(input, dir / "bare.tmp.m4a", encoder));
      t = seconds_since(start);
      bare_cpu = std::min(bare_cpu, cpu_seconds() - cpu);
      if (!ok) {
        std::fprintf(stderr, "bare ffmpeg failed\n");
        ++failures;
        break;
      }
      bare = std::min(bare, t);
    }
    std::printf("%7ds %10.3f %10.3f %7.3f %12.3f %12.3f %7.3f %10zu\n", seconds, runner, bare, runner / bare,
                runner_cpu, bare_cpu, runner_cpu / bare_cpu, samples);
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
