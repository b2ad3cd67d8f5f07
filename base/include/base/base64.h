#pragma once
// Base64 in the two forms the program meets: the standard alphabet with "="
// padding (update signatures and keys) and the URL-safe alphabet without
// padding (the phone link's keys, MACs and sealed signals).

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64 {
  padded,  // "+/", "=" to a multiple of four
  url,     // "-_", no "="
};

std::string base64_encode(std::string_view bytes, Base64 form);

// Strict in both forms: a character outside the alphabet (an inner "="
// included), a lone last character, or non-zero bits after the data fail.
// padded: the length must be a multiple of four, with at most two "=" at
// the end. url: every "=" at the end is dropped first.
std::optional<std::string> base64_decode(std::string_view text, Base64 form);

}  // namespace base
