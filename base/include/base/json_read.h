#pragma once
// The one reader for JSON that comes from outside (the meeting point,
// phones, the page, update manifests). nlohmann parses deep input without
// recursion, but copying, dumping or comparing the value recurses, so a
// value nested some tens of thousands deep would overflow the stack later;
// such input is refused here, before anything holds it.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

// Deep enough for every message the application defines.
inline constexpr size_t kMaxDepth = 64;

// True when no array or object in `text` is nested deeper than `max_depth`
// (a top-level object is depth 1). Exact for well-formed JSON; for other
// text the answer does not matter, since parsing refuses it anyway.
bool nesting_within(std::string_view text, size_t max_depth = kMaxDepth);

// One JSON value, or none when the text is not JSON (trailing bytes, a raw
// NUL anywhere and invalid UTF-8 included) or nests deeper than
// `max_depth`. A repeated key keeps its last value.
std::optional<nlohmann::json> read(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace base::json
