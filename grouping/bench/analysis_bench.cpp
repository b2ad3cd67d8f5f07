// Features and tempo of one 200 s export on one core, as the core analyses a
// new asset; "realtime" is seconds of audio per second of wall time. The
// anchor, in the same run on the same audio: `aubio tempo` (Debian's
// aubio-tools) reading it from a WAV file, one process per iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "grouping/beats.h"
#include "grouping/feature_cache.h"
#include "grouping/features.h"
#include "beats_detail.h"

namespace {

constexpr double kSeconds = 200.0;

// Chords changing every bar, a kick on each beat of 124 BPM and noise hats.
const std::vector<float>& export_200s() {
  static const std::vector<float> x = [] {
    const double rate = 22050, beat = 60.0 / 124.0;
    std::vector<float> out(static_cast<size_t>(kSeconds * rate));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    const int roots[] = {57, 65, 60, 67};
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const auto bar = static_cast<int>(t / (4 * beat));
      const double in_beat = std::fmod(t, beat);
      const double root = 440.0 * std::pow(2.0, (roots[bar % 4] - 69) / 12.0);
      double v = 0;
      for (double ratio : {1.0, 1.189, 1.4983, 2.0}) v += 0.07 * std::sin(2 * std::numbers::pi * root * ratio * t);
      v += 0.5 * std::exp(-in_beat * 30) * std::sin(2 * std::numbers::pi * 50 * t);
      v += 0.1 * std::exp(-std::fmod(t + beat / 2, beat) * 90) * noise(rng);
      out[i] = static_cast<float>(v);
    }
    return out;
  }();
  return x;
}

void BM_FeaturesAndTempo200s(benchmark::State& state) {
  const auto& x = export_200s();
  float bpm = 0;
  for (auto _ : state) {
    const grouping::Features f = grouping::extract_features(x);
    const auto tempo = grouping::analyze_tempo(x);
    bpm = tempo ? tempo->bpm : 0;
    benchmark::DoNotOptimize(f);
  }
  state.counters["bpm"] = bpm;
  state.counters["realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeaturesAndTempo200s)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string fmt_bpm(double bpm) {
  char text[32];
  std::snprintf(text, sizeof text, "%g BPM", bpm);
  return text;
}

// The audio as a 32-bit float mono WAV file at 22050 Hz.
void write_wav(const std::filesystem::path& path, const std::vector<float>& x) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(x.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(22050);
  u32(22050 * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(x.data()), bytes);
}

void BM_AubioTempoAnchor200s(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("analysis-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "export.wav";
  write_wav(wav, export_200s());
  const std::string command = "aubio tempo -i '" + wav.string() + "' > /dev/null 2>&1";
  // The children's processor time too: on a shared machine it is the
  // steadier figure to set beside ours (the CPU column).
  auto children_cpu = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  };
  const double cpu_before = children_cpu();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("aubio tempo failed (scripts/setup installs aubio-tools)");
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["cpu_ms"] = 1000.0 * (children_cpu() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AubioTempoAnchor200s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tempo200s(benchmark::State& state) {
  const auto& x = export_200s();
  const grouping::OnsetEnvelopes env = grouping::compute_onset_envelopes(x);
  for (auto _ : state) benchmark::DoNotOptimize(grouping::beats_detail::track_beats(env));
}
BENCHMARK(BM_Tempo200s)->Unit(benchmark::kMillisecond)->UseRealTime();

// A table of generated exports: tempi from slow to fast, a swung one, a
// waltz, noise, a bare tone, silence, and one too short for a tempo.
std::vector<std::pair<std::string, std::vector<float>>> digest_signals() {
  constexpr double rate = 22050;
  auto piece = [&](double bpm, double seconds, double swing, int beats_per_bar, unsigned seed) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1, 1);
    const double beat = 60.0 / bpm;
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double in_beat = std::fmod(t, beat);
      const auto n = static_cast<int>(t / beat);
      const double root = 220.0 * std::pow(2.0, ((n / beats_per_bar) % 5) / 12.0);
      double v = 0.08 * std::sin(2 * std::numbers::pi * root * t) + 0.05 * std::sin(2 * std::numbers::pi * root * 1.5 * t);
      const double accent = n % beats_per_bar == 0 ? 0.7 : 0.4;
      v += accent * std::exp(-in_beat * 25) * std::sin(2 * std::numbers::pi * 55 * t);
      const double off = std::fmod(t + beat * (0.5 - swing), beat);
      v += 0.12 * std::exp(-off * 80) * noise(rng);
      out[i] = static_cast<float>(v);
    }
    return out;
  };
  std::vector<std::pair<std::string, std::vector<float>>> table;
  for (double bpm : {72.0, 90.0, 104.5, 124.0, 140.0, 174.0})
    table.emplace_back(fmt_bpm(bpm), piece(bpm, 95.0, 0.0, 4, static_cast<unsigned>(bpm)));
  table.emplace_back("swung 96", piece(96.0, 80.0, 0.17, 4, 5));
  table.emplace_back("waltz 150", piece(150.0, 80.0, 0.0, 3, 6));
  table.emplace_back("200 s export", export_200s());
  {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0, 0.3f);
    std::vector<float> x(static_cast<size_t>(40 * rate));
    for (float& v : x) v = g(rng);
    table.emplace_back("noise", std::move(x));
  }
  {
    std::vector<float> x(static_cast<size_t>(30 * rate));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    table.emplace_back("tone", std::move(x));
  }
  table.emplace_back("silence", std::vector<float>(static_cast<size_t>(20 * rate), 0.0f));
  table.emplace_back("short", piece(120.0, 6.0, 0.0, 4, 3));
  return table;
}

// FNV-1a of the feature-cache bytes and the tempo estimate of every signal
// of the table: identical on two builds when they analyse identically.
int print_digests() {
  uint64_t all = 0xcbf29ce484222325ull;
  for (const auto& [name, x] : digest_signals()) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : grouping::encode_feature_cache(grouping::extract_features(x))) h = (h ^ b) * 0x100000001b3ull;
    const auto tempo = grouping::analyze_tempo(x);
    char line[200];
    if (tempo)
      std::snprintf(line, sizeof line, "%-14s features %016llx  bpm %.2f downbeat %.3f s conf %.9g", name.c_str(),
                    static_cast<unsigned long long>(h), tempo->bpm, tempo->downbeat_s, tempo->tempo_conf);
    else
      std::snprintf(line, sizeof line, "%-14s features %016llx  no tempo", name.c_str(), static_cast<unsigned long long>(h));
    std::printf("%s\n", line);
    for (const char* c = line; *c; ++c) all = (all ^ static_cast<unsigned char>(*c)) * 0x100000001b3ull;
  }
  std::printf("table digest %016llx\n", static_cast<unsigned long long>(all));
  return 0;
}

}  // namespace

// --digest prints the table's digests instead of timing.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--digest") return print_digests();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
