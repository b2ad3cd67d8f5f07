#pragma once
// Text writers for the JSON forms the application stores and sends.
// nlohmann's own number text (4.0, 1e-07) does not match these forms.

#include <string>
#include <string_view>
#include <vector>

namespace base::json {

// A JSON string: '"' and '\' escaped, \b \t \n \f \r, other controls as
// \u00xx, every other byte (slash, 127, non-ASCII) unchanged.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// ["a","b"] with no spaces; [] when empty. The stored form of text lists.
std::string string_list(const std::vector<std::string>& items);

// The shortest digits that read back to the same value, with the decimal
// exponent of the first digit: value = d1.d2d3... x 10^exp.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
Digits shortest_digits(double v);
Digits shortest_digits(float v);

// Plain notation when lo <= exp <= hi (whole numbers get ".0"), else
// exponent notation (1e+16, 1.5e-7). Non-finite gives "null".
std::string number(double v, int lo = -5, int hi = 15);
std::string number(float v, int lo, int hi);

// A 64-bit number for the declared records: plain from 1e-5 to below 1e16.
inline std::string f64(double v) { return number(v); }
// A 32-bit number for the desktop: its own shortest digits, plain from 1e-6 to below 1e13.
inline std::string f32(float v) { return number(v, -6, 12); }

// Whole values below 9e15 in magnitude as integers (4, not 4.0; -0 as 0),
// non-finite as null, anything else as its shortest digits.
std::string integral_or_shortest(double v);

}  // namespace base::json
