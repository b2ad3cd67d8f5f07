#pragma once
// Token rules shared by the SDP and ICE candidate parsers.

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace webrtc::detail {

// ASCII lower case; other bytes are kept, so UTF-8 is never split.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The whole of `s` as a decimal number of at most `max_digits` digits: no
// sign, no blanks, no overflow of T.
template <class T>
bool read_decimal(std::string_view s, size_t max_digits, T& out) {
  if (s.empty() || s.size() > max_digits) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace webrtc::detail
