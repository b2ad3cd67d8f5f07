/*
 * Turns bytes into base64 text and back in two forms: one uses + and / with = padding, the other -
 * and _ without it. Both directions pick their table by form, and the decoding tables are derived
 * from the alphabets at compile time, so the two can't drift apart.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kPadded[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet. A character outside it maps to -1, which is how the decoder spots bad
// input.
constexpr std::array<int8_t, 256> values_of(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kPaddedValues = values_of(kPadded);
constexpr auto kUrlValues = values_of(kUrl);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 form) {
  const char* alphabet = form == Base64::padded ? kPadded : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    // Missing bytes count as zero, so a group is 24 bits wide: the single byte 0x4D gives 0x4D0000
    // and the characters "TQ".
    for (size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    // n bytes take n + 1 characters.
    for (size_t j = 0; j <= n; ++j) out.push_back(alphabet[group >> (18 - 6 * j) & 63]);
    if (form == Base64::padded) out.append(3 - n, '=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 form) {
  if (form == Base64::padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // A third = stays in the text and is then refused by the table.
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  } else {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  // One leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& values = form == Base64::padded ? kPaddedValues : kUrlValues;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left after the last whole byte must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace base
