#include "stream_line.h"

#include <random>
#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

namespace vantry_core {
namespace {

// The pattern run by PCRE2's backtracking matcher, as the reference.
class Reference {
 public:
  Reference() {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    int error;
    PCRE2_SIZE at;
    code_ = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(R"(Stream #0:\d+.*?: Audio: [^,]+(?:\([^)]*\))?[^,]*, (\d+) Hz, ([^,]+))"),
        PCRE2_ZERO_TERMINATED, 0, &error, &at, context);
    pcre2_compile_context_free(context);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Reference() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }

  std::optional<std::pair<std::string, std::string>> match(std::string_view text) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, nullptr);
    EXPECT_TRUE(rc > 0 || rc == PCRE2_ERROR_NOMATCH) << rc;
    if (rc <= 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    return std::pair{std::string(text.substr(ov[2], ov[3] - ov[2])), std::string(text.substr(ov[4], ov[5] - ov[4]))};
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

std::optional<std::pair<std::string, std::string>> ours(std::string_view text) {
  auto found = find_stream_line(text);
  if (!found) return std::nullopt;
  return std::pair{std::string(found->sample_rate), std::string(found->layout)};
}

TEST(StreamLineTest, FindsWhatTheBacktrackingMatcherFinds) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> groups;
  };
  using P = std::pair<std::string, std::string>;
  std::vector<Case> cases{
      {"  Stream #0:0: Audio: flac, 44100 Hz, stereo, s16\n", P{"44100", "stereo"}},
      // A tag line that cannot finish runs over the line end to the next comma.
      {"title : Stream #0:0: Audio: aaa\n  Duration: 00:00:01.00, start: 0\n"
       "  Stream #0:0: Audio: flac, 48000 Hz, mono, s16\n",
       P{"48000", "mono"}},
      {"Stream #0:0: Audio: x\nmono, 22050 Hz, 5.1\n", P{"22050", "5.1\n"}},
      // The codec's parentheses may hold commas.
      {"Stream #0:1(und): Audio: aac (LC, x) (mp4a / 0x6134706D), 48000 Hz, 5.1(side), fltp", P{"48000", "5.1(side)"}},
      {"Stream #0:0: Audio: a (b, x) d, 8000 Hz, quad", P{"8000", "quad"}},
      {"Stream #0:0: Audio: a (b, 44100 Hz, c) d, 8000 Hz, quad", P{"44100", "c) d"}},
      // A "(" closed before the comma does not reach past it.
      {"Stream #0:0: Audio: a (b) c, x, 8000 Hz, quad", std::nullopt},
      // "." stops at CR as well as LF.
      {"Stream #0:0\r: Audio: a, 1 Hz, m", std::nullopt},
      {"Stream #0:: Audio: a, 1 Hz, m", std::nullopt},
      {"Stream #0:0: Audio: , 1 Hz, m", std::nullopt},
      {"Stream #0:0: Audio: a, 1 Hz, ,", std::nullopt},
      {"Stream #0:0: Audio: a, 1 Hz, ", std::nullopt},
      {"Stream #0:0: Video: a, 1 Hz, m : Audio: b, 2 Hz, n", P{"2", "n"}},
      {"", std::nullopt},
  };
  Reference reference;
  for (const Case& c : cases) {
    EXPECT_EQ(ours(c.text), c.groups) << c.text;
    EXPECT_EQ(reference.match(c.text), c.groups) << c.text;
  }
}

// Texts built from the pattern's own pieces reach the corners of its
// backtracking: parentheses across commas and lines, several starts and
// ": Audio: " places per line, digits that do or do not end in " Hz, ".
TEST(StreamLineTest, AgreesWithTheBacktrackingMatcherOnPiecesOfThePattern) {
  const std::vector<std::string> pieces{"Stream #0:", "0", "12", ": Audio: ", "Audio: ", ": ", "(", ")", ",", ", ",
                                        " Hz, ", " Hz", "44100", "a", "stereo", " ", "\n", "\r", "Stream #0:0: Audio: ",
                                        "Stream #0:1: Audio: ", ", 8 Hz, ", ", 44100 Hz, "};
  Reference reference;
  std::mt19937 random(20261216);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(1, 18);
  int matched = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    for (size_t n = length(random); n > 0; --n) text += pieces[piece(random)];
    auto expected = reference.match(text);
    matched += expected.has_value();
    ASSERT_EQ(ours(text), expected) << "text: " << text;
  }
  // The cases must reach the match, not only its failures.
  EXPECT_GT(matched, 2000);
}

}  // namespace
}  // namespace vantry_core
