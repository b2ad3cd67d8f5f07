#pragma once
// What another program's test needs to play the phone's end of a
// connection made of the stack's own parts: the desktop never opens a
// channel itself, so the public transport has no call for it.

#include <cstdint>
#include <string>

#include <base/error.h>

#include "webrtc/transport.h"

namespace webrtc_testing {

// Opens a reliable channel with this label and no protocol, as a phone
// does, and returns its stream id; the channel takes writes at once.
base::Result<uint16_t> open_channel(webrtc::Transport& transport, std::string label);

}  // namespace webrtc_testing
