#include "text.h"

#include <cstdint>

namespace peer {

namespace {

// Decodes one sequence at `pos`; 0 length when it is not well-formed.
struct Decoded {
  char32_t code = 0;
  size_t length = 0;
};

Decoded decode_at(std::string_view s, size_t pos) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = b(pos);
  if (lead < 0x80) return {lead, 1};
  size_t n;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (pos + n > s.size()) return {};
  for (size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.length == 0) return pos;
    pos += d.length;
  }
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (d.length == 0 || !is_white_space(d.code)) break;
    start += d.length;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80) --lead;
    const Decoded d = decode_at(text, lead);
    if (d.length != end - lead || !is_white_space(d.code)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace peer
