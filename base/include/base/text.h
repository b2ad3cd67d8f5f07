#pragma once
// UTF-8 as it comes from outside (file names, FFmpeg's output, typed text):
// one way to step through it, repair it and trim it. No locale, no ICU.

#include <string>
#include <string_view>

namespace base::text {

// One step through UTF-8 at a byte offset.
struct Decoded {
  char32_t code_point;  // U+FFFD when !ok
  size_t length;        // bytes taken, at least 1
  bool ok;
};

// The code point starting at byte `i` (< text.size()). An ill-formed
// sequence gives ok false with the length of its maximal subpart, so
// stepping by `length` replaces each maximal subpart once, as Unicode
// recommends.
Decoded decode_utf8(std::string_view text, size_t i);

// The text with every maximal ill-formed subpart replaced by U+FFFD; valid
// text comes back unchanged.
std::string repair_utf8(std::string_view text);

// The longest start of the text of at most `max_bytes` bytes that ends
// between two steps of decode_utf8, so no character is cut in half.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without White_Space at either end. An ill-formed sequence counts
// as a character that is not white space, so it stops the trimming there.
std::string_view trim_white_space(std::string_view text);

}  // namespace base::text
