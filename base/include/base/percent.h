#pragma once
// Percent-encoding of URL components: every byte other than A-Z a-z 0-9
// "-._~" and the caller's `also_plain` as %XX with upper-case hex digits.
// The pairing link keeps "!'()*" as well; the stream addresses don't.

#include <string>
#include <string_view>

namespace base {

std::string percent_encode(std::string_view bytes, std::string_view also_plain = {});

}  // namespace base
