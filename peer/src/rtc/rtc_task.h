#pragma once
// What the connection task does with each thing it is handed: commands
// (offers, candidates, byes, removals, STUN servers), the STUN server's
// address, core events and replies of the blocking pool; and when it next
// wakes. The phone link's loop hands them over; after every input it calls
// run_timers and then reap_connections (rtc_drive.h), and then
// flush_send_queue for every socket (rtc_routing.h).

#include <chrono>
#include <string>
#include <vector>

#include <vantry_core/status.h>

#include "peer/rtc_command.h"
#include "rtc/rtc_state.h"

namespace peer {

// Allowed per phone once a new connection is added.
inline constexpr size_t kMaxConnectionsPerPhone = 3;
// A phone whose offers were refused this many times within the span (an
// offer that doesn't parse, or that no stack takes) has its next offers
// dropped before anything is made for them (no sockets refreshed, no
// stack, no bye) until the oldest refusal is that old: what a phone can't
// get answered costs the other phones nothing but reading its signals. A
// phone that starts over after a few refusals waits out the span at most.
inline constexpr size_t kRefusedOffersAtOnce = kMaxConnectionsPerPhone;
inline constexpr auto kRefusedOfferSpan = std::chrono::seconds(10);
// Phone candidates recorded for the outcome line, per connection; the stack
// keeps no more candidates than this.
inline constexpr size_t kMaxPhoneCandidates = webrtc::kMaxRemoteCandidates;
// ".local" lookups started per connection, counted apart from the record:
// each holds a thread of the blocking pool, and a name nobody answers holds
// it for seconds. A phone offers one such name per interface.
inline constexpr size_t kMaxLocalLookups = 8;

// Whether the phone's offers are dropped unread now (kRefusedOffersAtOnce
// within kRefusedOfferSpan); forgets refusals old enough.
bool offers_refused(RtcState& state, const std::string& phone, Instant now);

// Handles one command completely.
void handle_rtc_command(RtcState& state, const RtcCommand& command, Instant now);

// The STUN server's resolved address: starts a STUN run.
void handle_stun_server_resolved(RtcState& state, const webrtc::SocketAddress& server, Instant now);

// Library changes go to every connection; a status schedules one push per
// connection that said hello, at most one per 500 ms. Then every connection
// is driven.
void handle_core_event(RtcState& state, const vantry_core::CoreEvent& event, Instant now);

// Replies of the blocking pool for connection `id`; dropped when it ended.
void handle_replies(RtcState& state, uint64_t id, std::vector<std::string> texts, Instant now);

// Sends the "bye" with reason "bad_offer".
void send_bye_bad_offer(RtcState& state, const std::string& phone, const std::string& sid);

// When the loop next wakes: within 1 s, 1 ms while a send queue is not
// empty, 20 ms while a connection is busy, else the stacks' timeouts, due
// status pushes and the STUN client's next send.
Instant next_deadline(const RtcState& state, Instant now);

}  // namespace peer
