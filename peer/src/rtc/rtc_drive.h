#pragma once
// Driving each connection's stack, the timer pass over all connections,
// the removal of ended ones, and the report of a phone's live connections
// to the phone link.

#include <string>

#include "rtc/rtc_state.h"

namespace peer {

inline constexpr int kMaxDriveTurns = 4096;
inline constexpr auto kConnectLimit = std::chrono::seconds(30);

// Polls the connection's stack (transmits leave at once, events are handled
// per turn, then one sender step) until a turn brings nothing, at most
// kMaxDriveTurns turns. Returns at once for a closing connection. A stack
// error ends the connection and discards that turn's events. Afterwards a
// changed path writes the connected line once, replaces older connected
// connections of the phone and reports the phone.
void drive_connection(RtcState& state, size_t index, Instant now);

// The STUN step, then per connection: the 30 s connect limit (exactly 30 s
// does not end it), the close deadline, the status push, and a timeout
// input plus driving when the stack is due or the connection is busy.
void run_timers(RtcState& state, Instant now);

// Logs the outcome line of every closing connection, removes them (their
// stacks closed) and reports each phone that lost a connected one.
void reap_connections(RtcState& state, Instant now);

// Hands the phone's live connections (connected, not closing) and the path
// of the newest of them to the phone link.
void update_phone_link(RtcState& state, const std::string& phone);

// For log lines: the stored name, escaped and cut (base::text::for_log),
// else the first four characters of the id and "…".
std::string phone_label(RtcState& state, const std::string& phone);

}  // namespace peer
