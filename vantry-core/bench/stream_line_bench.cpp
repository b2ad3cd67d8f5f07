// Finding the stream line in FFmpeg's output when a file's tags mimic the
// start of one: a title of n lines "Stream #0:0: Audio: aaa..." without a
// comma, as FFmpeg prints it, then the real lines. The linear search against
// PCRE2's backtracking run of the same pattern; the fitted complexity shows
// the growth (the backtracking run only at small n: it grows with the cube).
//
//   vantry_core_bench_stream_line_bench

#include <string>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include "stream_line.h"

namespace {

std::string crafted_output(int lines) {
  std::string text = "Input #0, flac, from 'crafted.flac':\n  Metadata:\n";
  for (int i = 0; i < lines; ++i) {
    text += i ? "                    : " : "    title           : ";
    text += "Stream #0:0: Audio: " + std::string(40, 'a') + "\n";
  }
  text += "  Duration: 00:00:01.00, start: 0.000000, bitrate: 650 kb/s\n"
          "  Stream #0:0: Audio: flac, 44100 Hz, stereo, s16\n"
          "Stream mapping:\n  Stream #0:0 -> #0:0 (flac (native) -> aac (native))\n";
  return text;
}

void BM_LinearSearch(benchmark::State& state) {
  const std::string text = crafted_output(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = vantry_core::find_stream_line(text);
    if (!found || found->sample_rate != "44100") state.SkipWithError("wrong match");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinearSearch)->RangeMultiplier(4)->Range(1000, 256000)->Complexity(benchmark::oN);

void BM_BacktrackingPattern(benchmark::State& state) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  int error;
  PCRE2_SIZE at;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(R"(Stream #0:\d+.*?: Audio: [^,]+(?:\([^)]*\))?[^,]*, (\d+) Hz, ([^,]+))"),
      PCRE2_ZERO_TERMINATED, 0, &error, &at, context);
  pcre2_compile_context_free(context);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* limits = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(limits, UINT32_MAX);
  const std::string text = crafted_output(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, limits);
    if (rc != 3) state.SkipWithError("no match");
  }
  state.SetComplexityN(state.range(0));
  pcre2_match_context_free(limits);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
}
BENCHMARK(BM_BacktrackingPattern)->RangeMultiplier(2)->Range(16, 128)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
