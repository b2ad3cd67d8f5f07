#pragma once
// The rtc task's loop over its inbox: per turn, flush the send queues, work
// out the deadline, take one input (or wake at the deadline), handle it,
// then the timer pass and the reaping. Ends on Stop or a closed inbox; the
// inbox is then closed (what is still queued is dropped) and the caller
// destroys the state, which closes every stack without outcome lines.

#include <functional>

#include "rtc_inbox.h"
#include "rtc_state.h"

namespace peer {

// One input, then the timer pass and the reaping. False for Stop.
bool handle_rtc_input(RtcState& state, RtcInput input, Instant now);

// `clock` is the monotonic clock the deadlines are computed on; the wait
// itself uses the steady clock.
void run_rtc(RtcState& state, RtcInbox& inbox,
             const std::function<Instant()>& clock = [] { return std::chrono::steady_clock::now(); });

}  // namespace peer
