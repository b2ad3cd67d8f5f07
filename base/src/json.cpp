#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace base::json {

namespace {

// What a byte below 0x80 becomes inside a JSON string: 0 for itself,
// otherwise the letter of its short escape, or 'u' for \u00xx.
constexpr auto kAsciiEscapes = [] {
  struct Table {
    char e[128] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
  t.e[static_cast<unsigned char>('\b')] = 'b';
  t.e[static_cast<unsigned char>('\t')] = 't';
  t.e[static_cast<unsigned char>('\n')] = 'n';
  t.e[static_cast<unsigned char>('\f')] = 'f';
  t.e[static_cast<unsigned char>('\r')] = 'r';
  t.e[static_cast<unsigned char>('"')] = '"';
  t.e[static_cast<unsigned char>('\\')] = '\\';
  return t;
}();

// True when none of the 8 bytes of `w` needs a look of its own: each is
// ASCII and neither a control, a quote nor a backslash.
bool plain_word(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const auto has_zero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // The longest run written as it is: plain ASCII and well-formed UTF-8.
    size_t end = i;
    for (uint64_t w; end + 8 <= s.size(); end += 8) {
      std::memcpy(&w, s.data() + end, 8);
      if (!plain_word(w)) break;
    }
    while (end < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[end]);
      if (c < 0x80) {
        if (kAsciiEscapes.e[c]) break;
        ++end;
        continue;
      }
      // JSON text is UTF-8; names from disk may hold any bytes.
      const text::Decoded d = text::decode_utf8(s, end);
      if (!d.ok) break;
      end += d.length;
    }
    out.append(s.data() + i, end - i);
    i = end;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      out.append("\xEF\xBF\xBD");
      i += text::decode_utf8(s, i).length;
      continue;
    }
    ++i;
    const char e = kAsciiEscapes.e[c];
    out.push_back('\\');
    if (e == 'u') {
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(e);
    }
  }
  out.push_back('"');
}

bool is_plain(std::string_view text) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (!plain_word(w)) return false;
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || kAsciiEscapes.e[c]) return false;
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string string_list(const std::vector<std::string>& items) {
  std::string out;
  append_list(out, items, append_quoted);
  return out;
}

namespace {

// Shortest digits without a heap allocation: at most 17 significant digits.
struct ShortDigits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exp = 0;
};

// A value that is the nearest one to a decimal with few places, as stored
// numbers rounded to 2 or 3 decimals are: those places are its shortest
// digits, without the general search. Any decimal of at most
// numeric_limits<F>::digits10 significant digits is the only one that short
// to read back as its nearest value, so the digits are those to_chars finds.
template <class F>
bool few_places(F v, ShortDigits& d) {
  constexpr int kMaxPlaces = 4;
  constexpr F kPowers[kMaxPlaces + 1] = {1, 10, 100, 1000, 10000};
  // Below this every whole number and its digits are exact.
  constexpr F kDigitsLimit = std::numeric_limits<F>::digits10 == 15 ? F(1e15) : F(1e6);
  const F a = std::fabs(v);
  if (!(a >= F(1e-4) && a < kDigitsLimit)) return false;
  for (int places = 0; places <= kMaxPlaces; ++places) {
    const F scaled = std::nearbyint(a * kPowers[places]);
    if (scaled >= kDigitsLimit) return false;
    if (scaled / kPowers[places] != a) continue;  // both exact: the quotient is correctly rounded
    const auto whole = static_cast<uint64_t>(scaled);
    const auto res = std::to_chars(d.digits, d.digits + sizeof d.digits, whole);
    d.negative = std::signbit(v);
    d.count = static_cast<int>(res.ptr - d.digits);
    d.exp = d.count - 1 - places;
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return true;
  }
  return false;
}

template <class F>
ShortDigits digits_of(F v) {
  ShortDigits d;
  if (few_places(v, d)) return d;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  if (p < res.ptr) {  // "e+07", "e-300"; "inf" and "nan" have none
    const bool negative_exp = p[1] == '-';
    for (p += 2; p < res.ptr; ++p) d.exp = d.exp * 10 + (*p - '0');
    if (negative_exp) d.exp = -d.exp;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// Plain notation with ".0" on whole numbers, or exponent notation.
void layout(std::string& out, const ShortDigits& d, int lo, int hi) {
  if (d.negative) out.push_back('-');
  const std::string_view digits(d.digits, static_cast<size_t>(d.count));
  const int n = d.count;
  if (digits == "0") {
    out.append("0.0");
    return;
  }
  if (d.exp >= lo && d.exp <= hi) {
    if (d.exp < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-d.exp - 1), '0');
      out.append(digits);
    } else if (d.exp + 1 >= n) {
      out.append(digits);
      out.append(static_cast<size_t>(d.exp + 1 - n), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, static_cast<size_t>(d.exp + 1)));
      out.push_back('.');
      out.append(digits.substr(static_cast<size_t>(d.exp + 1)));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.append(d.exp < 0 ? "e-" : "e+");
  char exp[8];
  const auto res = std::to_chars(exp, exp + sizeof exp, std::abs(d.exp));
  out.append(exp, res.ptr);
}

template <class F>
Digits public_digits(F v) {
  const ShortDigits s = digits_of(v);
  return Digits{s.negative, std::string(s.digits, static_cast<size_t>(s.count)), s.exp};
}

template <class F>
void append_any(std::string& out, F v, int lo, int hi) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  layout(out, digits_of(v), lo, hi);
}

}  // namespace

Digits shortest_digits(double v) { return public_digits(v); }
Digits shortest_digits(float v) { return public_digits(v); }

void append_number(std::string& out, double v, int lo, int hi) { append_any(out, v, lo, hi); }
void append_number(std::string& out, float v, int lo, int hi) { append_any(out, v, lo, hi); }

std::string number(double v, int lo, int hi) {
  std::string out;
  append_number(out, v, lo, hi);
  return out;
}

std::string number(float v, int lo, int hi) {
  std::string out;
  append_number(out, v, lo, hi);
  return out;
}

std::string integral_or_shortest(double v) {
  if (!std::isfinite(v)) return "null";
  if (std::fabs(v) < 9e15 && v == std::trunc(v)) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, res.ptr);
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace base::json
