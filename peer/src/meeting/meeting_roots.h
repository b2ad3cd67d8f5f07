#pragma once
// The public web root authorities the meeting point's certificate is checked
// against: Debian's CA bundle as it was when the program was built, never
// the system's store at run time.

#include <string_view>

namespace peer {

extern const std::string_view kMeetingRootsPem;

}  // namespace peer
