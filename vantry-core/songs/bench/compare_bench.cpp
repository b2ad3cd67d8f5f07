// Wall time of comparing four 5-minute versions of one piece: cold (no
// cached alignment: four listening copies decoded, three aligned) and cached
// (every alignment read back, nothing decoded), against the four copies'
// decodes alone run at once in the same repetition, and the aligning alone;
// also the four copies' onset envelopes computed while decoding against
// after each whole decode, four at once and one alone. Each repetition with the load average
// (/proc/loadavg) it ran at, since a busy machine slows them all. The
// versions are a reference, a copy delayed by 1.3 s, a quieter darker mix,
// and a copy with 4 s of new material inserted at 2:00. Listening copies are
// made by the core's own media runner.
//
//   vantry_core_bench_compare_bench [repetitions]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "compare.h"
#include "grouping/align.h"
#include "grouping/beats.h"
#include "vantry_core_testing/library_db.h"
#include "vantry_core_testing/media.h"

namespace fs = std::filesystem;
using namespace vantry_core;
using vantry_core_testing::decode_to_mono;
using vantry_core_testing::decode_to_mono_pieces;
using vantry_core_testing::listening_copy_decoder;
using vantry_core_testing::make_listening_copy;
using vantry_core_testing::open_library_db;
using vantry_core_testing::system_ffmpeg;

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

// Seconds for every copy's onset envelopes, each copy on a thread of its
// own, all at once: computed while the copy decodes (as a comparison does),
// or after its whole decode.
double envelopes_at_once(const fs::path& ffmpeg, const std::vector<fs::path>& copies, bool streamed,
                         std::vector<grouping::OnsetEnvelopes>* out = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<grouping::OnsetEnvelopes> envelopes(copies.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < copies.size(); ++i)
    threads.emplace_back([&ffmpeg, &copy = copies[i], &slot = envelopes[i], streamed] {
      if (streamed) {
        grouping::OnsetEnvelopeStream stream;
        (void)decode_to_mono_pieces(ffmpeg, copy, [&stream](std::span<const float> s) { stream.add(s); });
        slot = stream.finish();
      } else if (auto samples = decode_to_mono(ffmpeg, copy)) {
        slot = grouping::compute_onset_envelopes(*samples);
      }
    });
  for (auto& t : threads) t.join();
  if (out) *out = std::move(envelopes);
  return seconds_since(start);
}

// Seconds for aligning every copy after the first to it, each on a thread of its own.
double align_at_once(const std::vector<grouping::OnsetEnvelopes>& envelopes, double ref_duration_s) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < envelopes.size(); ++i)
    threads.emplace_back([&, i] { (void)grouping::align_envelopes(envelopes[0], ref_duration_s, envelopes[i]); });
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

  const fs::path ffmpeg = system_ffmpeg();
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
  const CompareContext context{conn, conn_lock, cache, listening_copy_decoder(ffmpeg, children)};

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
    auto media = make_listening_copy(ffmpeg, input, cache, key);
    if (!media) {
      std::fprintf(stderr, "%s\n", media.error().display().c_str());
      return 1;
    }
    auto q = conn.prepare(
        "INSERT INTO assets (key, status, duration_s, lufs_integrated, pcm_hash) VALUES (?1, 'ready', ?2, ?3, ?4)");
    if (!q || !q->bind(1, key)
                   .bind(2, static_cast<double>(media->samples.size()) / 22050)
                   .bind(3, media->lufs_integrated)
                   .bind(4, media->pcm_hash)
                   .run())
      return 1;
    keys.push_back(key);
    copies.push_back(media->stream_path);
  }

  // The envelopes alone, without FFmpeg: one copy's decoded samples, one thread.
  std::vector<double> envelopes_alone;
  if (auto samples = decode_to_mono(ffmpeg, copies[0]))
    for (int r = 0; r < repetitions; ++r) {
      const auto start = std::chrono::steady_clock::now();
      (void)grouping::compute_onset_envelopes(*samples);
      envelopes_alone.push_back(seconds_since(start));
    }

  base::log::Capture log;
  std::vector<double> cold, cached, decodes, streamed, whole, aligning, one_decode, one_streamed, one_whole;
  const std::vector<fs::path> one_copy{copies[0]};
  std::vector<std::string> loads;
  std::string last_line;
  for (int r = 0; r < repetitions; ++r) {
    loads.push_back(load_average());
    decodes.push_back(decode_all_at_once(ffmpeg, copies));
    std::vector<grouping::OnsetEnvelopes> envelopes;
    streamed.push_back(envelopes_at_once(ffmpeg, copies, true, &envelopes));
    whole.push_back(envelopes_at_once(ffmpeg, copies, false));
    aligning.push_back(align_at_once(envelopes, 300.0));
    // One copy alone, where the machine's other users take least from it.
    one_decode.push_back(decode_all_at_once(ffmpeg, one_copy));
    one_streamed.push_back(envelopes_at_once(ffmpeg, one_copy, true));
    one_whole.push_back(envelopes_at_once(ffmpeg, one_copy, false));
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
  std::printf("their envelopes while decoding: median %.3f s; after each whole decode: median %.3f s\n",
              median(streamed), median(whole));
  std::printf("aligning three at once: median %.3f s\n", median(aligning));
  if (!envelopes_alone.empty())
    std::printf("one copy's envelopes from its samples, one thread: median %.3f s (at load %s)\n",
                median(envelopes_alone), load_average().c_str());
  std::printf("one copy alone: decode median %.3f s; its envelopes while decoding %.3f s, after the whole decode %.3f s\n",
              median(one_decode), median(one_streamed), median(one_whole));
  std::printf("goal: cold within the decodes plus the aligning\n");
  for (size_t r = 0; r < cold.size(); ++r)
    std::printf(
        "  repetition %zu at load %s: decodes %.3f s, + aligning %.3f s = %.3f s; cold %.3f s (%.2fx the decodes, "
        "%.2fx with the aligning); envelopes while decoding %.3f s, after %.3f s; one copy: decode %.3f s, "
        "envelopes while decoding %.3f s, after %.3f s\n",
        r + 1, loads[r].c_str(), decodes[r], aligning[r], decodes[r] + aligning[r], cold[r], cold[r] / decodes[r],
        cold[r] / (decodes[r] + aligning[r]), streamed[r], whole[r], one_decode[r], one_streamed[r], one_whole[r]);
  // The goal's verdict: the median over the repetitions of cold against the
  // decodes plus the aligning of the same repetition, which saw the same load.
  std::vector<double> ratios;
  for (size_t r = 0; r < cold.size(); ++r) ratios.push_back(cold[r] / (decodes[r] + aligning[r]));
  const double ratio = median(ratios);
  std::printf("goal, a cold comparison within its decodes at once plus the aligning: cold %.3f s against %.3f s + %.3f s, "
              "%.2fx (median of the repetitions), loads %s to %s: %s\n",
              median(cold), median(decodes), median(aligning), ratio, loads.front().c_str(), loads.back().c_str(),
              ratio <= 1.0 ? "holds" : "MISSED");
  fs::remove_all(tmp);
  return 0;
}
