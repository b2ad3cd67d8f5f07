#pragma once
// Small Unicode text operations shared by the units that handle typed text.

#include <string_view>

namespace vantry_core {

// The text without Unicode White_Space at either end. Invalid UTF-8 at an
// end stops the trimming there.
std::string_view trim_white_space(std::string_view text);

}  // namespace vantry_core
