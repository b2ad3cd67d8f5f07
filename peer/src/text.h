#pragma once
// Small text checks of the phone link.

#include <cstddef>
#include <optional>
#include <string_view>

namespace peer {

// The byte offset of the first byte that does not begin a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included),
// or none when the whole text is UTF-8.
std::optional<size_t> first_invalid_utf8(std::string_view text);

}  // namespace peer
