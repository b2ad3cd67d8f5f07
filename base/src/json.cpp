#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace base::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8; names from disk may hold any bytes.
      const text::Decoded d = text::decode_utf8(s, i);
      if (d.ok) out.append(s.substr(i, d.length));
      else out.append("\xEF\xBF\xBD");
      i += d.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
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

template <class F>
Digits digits_of(F v) {
  Digits d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string layout(const Digits& d, int lo, int hi, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") return out + (point_zero ? "0.0" : "0");
  if (d.exp >= lo && d.exp <= hi) {
    if (d.exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-d.exp - 1), '0');
      out += d.digits;
    } else if (d.exp + 1 >= n) {
      out += d.digits;
      out.append(static_cast<size_t>(d.exp + 1 - n), '0');
      if (point_zero) out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<size_t>(d.exp + 1));
      out += '.';
      out += d.digits.substr(static_cast<size_t>(d.exp + 1));
    }
    return out;
  }
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exp < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(d.exp));
  return out;
}

}  // namespace

Digits shortest_digits(double v) { return digits_of(v); }
Digits shortest_digits(float v) { return digits_of(v); }

std::string number(double v, int lo, int hi) {
  if (!std::isfinite(v)) return "null";
  return layout(digits_of(v), lo, hi, true);
}

std::string number(float v, int lo, int hi) {
  if (!std::isfinite(v)) return "null";
  return layout(digits_of(v), lo, hi, true);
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
