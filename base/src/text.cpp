/*
 * Decodes UTF-8 and builds on that to repair, shorten, trim, filter and escape text. The functions
 * that walk a text call decode_utf8 at an offset and advance by the length it returns, which is at
 * least 1 even for bad bytes, so the loops end. They differ in what they do with an ill-formed
 * sequence: repair replaces it, the log form escapes it, and the others keep it.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>

namespace base::text {

// Reads one character at i, which must be below s.size(). E2 82 AC builds 0x02, 0x82, then 0x20AC,
// with length 3. On bad input the length covers the bytes that were still a valid beginning: E2 82
// at the end of the text gives length 2.
Decoded decode_utf8(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    // A smaller second byte would be an overlong form of something below U+0800; the F0 case below
    // does the same for U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, the overlong leads C0 and C1, and F5 upwards can't start a
    // character.
    return {0xFFFD, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned char b = byte(i + k);
    // The offending byte is not consumed, since it may start the next character.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_utf8(s, i);
    if (d.ok)
      out.append(s.substr(i, d.length));
    else
      out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t next = end + decode_utf8(text, end).length;
    // Stops before the character that would cross the limit, so the result may be shorter than
    // max_bytes.
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_or_bidi(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!(d.ok && is_control_or_bidi(d.code_point))) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

bool is_invisible(char32_t c) {
  if (c < 0x2000) return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
                         c == 0x17B5 || (c >= 0x180B && c <= 0x180F);
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

namespace {

// The text without the characters `drop` holds for at either end; an
// ill-formed sequence is kept, and stops the trimming.
template <class Drop>
std::string_view trim_where(std::string_view text, Drop drop) {
  // A begin equal to the size means nothing was kept yet. For " a b " begin becomes 1, end moves
  // to 2 and then 4, and "a b" is left; the inner space stays because end only moves at kept
  // characters.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!(d.ok && drop(d.code_point))) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_where(text, is_white_space); }

std::string_view trim_invisible(std::string_view text) {
  return trim_where(text, [](char32_t c) { return is_white_space(c) || is_invisible(c); });
}

namespace {

// Characters that can reorder or break a line in a viewer, or hide text in
// it: the zero-width ones, the invisible operators, the deprecated format
// characters, the byte-order mark and the tag characters.
bool is_format_control(char32_t c) {
  // U+2028 and U+2029 are here because a viewer may break the line at them.
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

// Escapes text for one log line of at most max_bytes. With "abcdefg" and 6, last_fit stops at 3
// while out grows to 7, so the result is "abc...".
std::string for_log(std::string_view text, size_t max_bytes) {
  // Below 3 the mark itself would not fit, and max_bytes - 3 would wrap around.
  max_bytes = std::max<size_t>(max_bytes, 3);
  std::string out;
  size_t last_fit = 0;  // the end of the last step that leaves room for "..."
  // The longest escape, such as \U000e0041, takes 10 characters and the NUL.
  char escape[12];
  for (size_t i = 0; i < text.size() && out.size() <= max_bytes;) {
    const Decoded d = decode_utf8(text, i);
    const char32_t c = d.code_point;
    if (!d.ok) {
      for (size_t k = 0; k < d.length; ++k) {
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i + k]));
        out += escape;
      }
    } else if (c == '\\') {
      // Doubled, so a backslash and an "n" in the text can't be taken for an escaped newline.
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_format_control(c)) {
      std::snprintf(escape, sizeof escape, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
    if (out.size() <= max_bytes - 3) last_fit = out.size();
  }
  if (out.size() <= max_bytes) return out;
  out.resize(last_fit);
  return out + "...";
}

}  // namespace base::text
