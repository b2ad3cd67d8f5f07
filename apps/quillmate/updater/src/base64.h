#pragma once
// Standard Base64 with "=" padding, decoded strictly: no white space, no
// missing padding, no stray bits after the last byte.

#include <optional>
#include <string>
#include <string_view>

namespace quillmate_updater {

std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace quillmate_updater
