#pragma once
// The STUN client's steps inside the rtc task: starting a run once the
// server's address is known, its timer step, and taking its answer.

#include <span>

#include "rtc/rtc_state.h"

namespace peer {

// Refreshes the sockets, chooses the base socket (the one the system routes
// to the server, else the first non-loopback one of its family) and starts
// a run whose first request leaves in the next timer step. Without a usable
// socket nothing changes.
void start_stun(RtcState& state, const webrtc::SocketAddress& server, Instant now);

// Sends the due request from the base socket (when it still exists), or
// gives up with an info line after the fifth.
void stun_timer_step(RtcState& state, Instant now);

// The answer to the outstanding request: a mapped address other than the
// base becomes `learned_srflx`. The run ends whatever the answer holds.
void take_stun_response(RtcState& state, std::span<const uint8_t> bytes);

}  // namespace peer
