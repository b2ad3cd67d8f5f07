/*
 * Finds where a text stops being UTF-8 by decoding it one sequence at a time.
 */
#include "text.h"

#include "base/text.h"

namespace peer {

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const base::text::Decoded d = base::text::decode_utf8(text, pos);
    if (!d.ok) return pos;
    pos += d.length;
  }
  return std::nullopt;
}

}  // namespace peer
