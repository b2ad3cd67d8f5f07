#include "base/json_read.h"

namespace base::json {

bool nesting_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<nlohmann::json> read(std::string_view text, size_t max_depth) {
  // nlohmann takes a NUL for the end of the input, so "{}\0junk" would read
  // as "{}"; JSON text holds no raw NUL anywhere.
  if (text.find('\0') != std::string_view::npos || !nesting_within(text, max_depth)) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace base::json
