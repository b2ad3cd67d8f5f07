#pragma once
// The first audio stream line of FFmpeg's output, found in time linear in the
// text. FFmpeg repeats a file's tags in what it prints, so the text is outside
// input: a backtracking matcher over it can take minutes on one crafted file.

#include <optional>
#include <string_view>

namespace vantry_core {

// The two groups of the first match of
//   Stream #0:\d+.*?: Audio: [^,]+(?:\([^)]*\))?[^,]*, (\d+) Hz, ([^,]+)
// where "." stops at CR and LF and the bracketed classes cross lines: the
// same match, groups included, that a backtracking engine finds. The views
// point into `text`.
struct StreamLine {
  std::string_view sample_rate;
  std::string_view layout;
};
std::optional<StreamLine> find_stream_line(std::string_view text);

}  // namespace vantry_core
