// Wall time of comparing four 5-minute versions of one piece: cold (no
// cached alignment: four listening copies decoded, three aligned) and cached
// (every alignment read back, nothing decoded), against the four copies'
// decodes alone run at once in the same repetition; each with the load
// average (/proc/loadavg) it ran at, since a busy machine slows all three. The versions are a reference,
// a copy delayed by 1.3 s, a quieter darker mix, and a copy with 4 s of new
// material inserted at 2:00. Listening copies are made by the core's own
// media runner.
//
//   vantry_core_bench_compare_bench [repetitions]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "compare.h"
#include "db.h"
#include "media.h"

namespace fs = std::filesystem;
using namespace vantry_core;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The 1-minute load average and the running/all tasks.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen, tasks;
  in >> one >> five >> fifteen >> tasks;
  return one + " (" + tasks + ")";
}

// Seconds for decoding every copy at once, each on a thread of its own, as a comparison does.
double decode_all_at_once(const fs::path& ffmpeg, const std::vector<fs::path>& copies) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const auto& copy : copies) threads.emplace_back([&ffmpeg, copy] { (void)decode_to_mono(ffmpeg, copy); });
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string tmpl = (fs::temp_directory_path() / "vantry-compare-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path tmp = tmpl;

  const fs::path ffmpeg = locate_ffmpeg(std::nullopt);
  const CachePaths cache(tmp);
  fs::create_directories(cache.listen());
  auto opened = open_library_db(tmp / "data");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  base::sql::Connection conn = std::move(*opened);
  std::mutex conn_lock;
  base::ChildGroup children;
  const CompareContext context{conn, conn_lock, cache, ffmpeg, children};

  const std::string ff = fmt::format("'{}' -nostdin -v error -y", ffmpeg.string());
  const fs::path piece = tmp / "piece.wav";
  const std::string source =
      "anoisesrc=d=300:c=pink:r=44100:a=0.5:seed=3,"
      "volume='if(lt(mod(t*t*0.037+t*1.3,1),0.15),1,0.03)':eval=frame";
  const std::vector<std::string> variants{
      "",
      "-af adelay=1300:all=1",
      "-af volume=0.5,lowpass=f=3000",
      "-filter_complex \"[0:a]asplit=2[x][y];[x]atrim=0:120[a];[y]atrim=120,asetpts=PTS-STARTPTS[c];"
      "anoisesrc=d=4:c=white:r=44100:a=0.3:seed=9[b];[a][b][c]concat=n=3:v=0:a=1\"",
  };
  std::fprintf(stderr, "making four listening copies...\n");
  if (!run(fmt::format("{} -f lavfi -i \"{}\" '{}'", ff, source, piece.string()))) return 1;

  std::vector<std::string> keys;
  std::vector<fs::path> copies;
  for (size_t i = 0; i < variants.size(); ++i) {
    const fs::path input = tmp / fmt::format("v{}.wav", i);
    if (!run(fmt::format("{} -i '{}' {} '{}'", ff, piece.string(), variants[i], input.string()))) return 1;
    const std::string key = fmt::format("{:032x}-{}", i + 1, 1000 + i);
    auto media = process_media(ffmpeg, input, cache, key);
    if (!media) {
      std::fprintf(stderr, "%s\n", media.error().display().c_str());
      return 1;
    }
    auto q = conn.prepare(
        "INSERT INTO assets (key, status, duration_s, lufs_integrated, pcm_hash) VALUES (?1, 'ready', ?2, ?3, ?4)");
    if (!q || !q->bind(1, key)
                   .bind(2, static_cast<double>(media->samples.size()) / 22050)
                   .bind(3, media->loudness.lufs_integrated)
                   .bind(4, media->pcm_hash)
                   .run())
      return 1;
    keys.push_back(key);
    copies.push_back(media->stream_path);
  }

  base::log::Capture log;
  std::vector<double> cold, cached, decodes;
  std::vector<std::string> loads;
  std::string last_line;
  for (int r = 0; r < repetitions; ++r) {
    loads.push_back(load_average());
    decodes.push_back(decode_all_at_once(ffmpeg, copies));
    if (!conn.exec("DELETE FROM alignments")) return 1;
    auto start = std::chrono::steady_clock::now();
    auto result = compare_versions(context, keys);
    cold.push_back(seconds_since(start));
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      return 1;
    }
    if (r == 0) std::printf("%s\n", to_json(*result).c_str());

    start = std::chrono::steady_clock::now();
    auto again = compare_versions(context, keys);
    cached.push_back(seconds_since(start));
    if (!again || !(*again == *result)) return 1;
  }
  for (const auto& line : log.messages("vantry_core::compare")) std::printf("log: %s\n", line.c_str());
  std::printf("four 5-minute versions, %d repetitions\n", repetitions);
  std::printf("cold:   median %.3f s, best %.3f s\n", median(cold), *std::min_element(cold.begin(), cold.end()));
  std::printf("cached: median %.3f ms, best %.3f ms\n", median(cached) * 1e3,
              *std::min_element(cached.begin(), cached.end()) * 1e3);
  std::printf("the four decodes alone, at once: median %.3f s, best %.3f s\n", median(decodes),
              *std::min_element(decodes.begin(), decodes.end()));
  for (size_t r = 0; r < cold.size(); ++r)
    std::printf("  repetition %zu at load %s: decodes %.3f s, cold %.3f s (%.2fx)\n", r + 1, loads[r].c_str(), decodes[r],
                cold[r], cold[r] / decodes[r]);
  fs::remove_all(tmp);
  return 0;
}
