/*
 * Percent-encodes bytes for URLs: letters, digits, - . _ ~ and the characters in also_plain stay,
 * and other bytes become % and two hex digits, a space giving %20.
 */
#include "base/percent.h"

namespace base {

std::string percent_encode(std::string_view bytes, std::string_view also_plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case.
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || also_plain.find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace base
