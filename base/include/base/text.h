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

// The C0 and C1 controls, DEL, and the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069): shown raw in a name they forge or reorder what the user
// reads.
bool is_control_or_bidi(char32_t c);

// The text without the characters of is_control_or_bidi, wherever they
// stand. An ill-formed sequence stays as it is.
std::string without_controls(std::string_view text);

// Characters that show nothing: Unicode's Default_Ignorable_Code_Point
// (U+00AD, U+034F, U+061C, U+115F, U+1160, U+17B4, U+17B5, U+180B..U+180F,
// U+200B..U+200F, U+202A..U+202E, U+2060..U+206F, U+3164, U+FE00..U+FE0F,
// U+FEFF, U+FFA0, U+FFF0..U+FFF8, U+1BCA0..U+1BCA3, U+1D173..U+1D17A,
// U+E0000..U+E0FFF).
bool is_invisible(char32_t c);

// The text without White_Space or invisible characters at either end; an
// ill-formed sequence stops the trimming as in trim_white_space.
std::string_view trim_invisible(std::string_view text);

// Text from outside (a meeting point, a phone, a file name) as it may reach
// a log or status line: "\\" for a backslash, \n \r \t, \u00XX for every
// other C0 control, DEL and the C1 controls, \uXXXX for the invisible,
// bidirectional and line-breaking format characters (U+061C,
// U+200B..U+200F, U+2028..U+202E, U+2060..U+2064, U+2066..U+206F, U+FEFF),
// \UXXXXXXXX for the tag characters (U+E0000..U+E007F), and \xNN for each
// byte of an ill-formed sequence. The
// result is at most `max_bytes` long (at least 3): when the escaped text is
// longer, it is cut between two escapes or characters and ends in "...".
std::string for_log(std::string_view text, size_t max_bytes = 200);
// The bound for a file's path or an error that quotes one: long enough for
// deep folders, whose file name comes last.
inline constexpr size_t kLoggedPathBytes = 1000;

}  // namespace base::text
