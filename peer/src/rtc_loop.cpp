/*
 * Turns inbox inputs into calls on the connection state, picking the handler by the type the
 * variant holds. Handlers run one after another on the looping thread, so the state needs no lock.
 * Timers and reaping follow a handled input as well as an expired wait, so steady traffic can't
 * hold them back.
 */
#include "rtc_loop.h"

#include "rtc_drive.h"
#include "rtc_routing.h"
#include "rtc_task.h"

namespace peer {

bool handle_rtc_input(RtcState& state, RtcInput input, Instant now) {
  if (auto* command = std::get_if<RtcCommand>(&input)) {
    if (!handle_rtc_command(state, *command, now)) return false;
  } else if (auto* resolved = std::get_if<StunServerResolved>(&input)) {
    handle_stun_server_resolved(state, resolved->server, now);
  } else if (auto* datagram = std::get_if<ReceivedDatagram>(&input)) {
    route_datagram(state, datagram->local, datagram->remote, datagram->bytes, now);
  } else if (auto* event = std::get_if<vantry_core::CoreEvent>(&input)) {
    handle_core_event(state, *event, now);
  } else if (auto* replies = std::get_if<BlockingReplies>(&input)) {
    handle_replies(state, replies->connection_id, std::move(replies->texts), now);
  }
  run_timers(state, now);
  reap_connections(state, now);
  return true;
}

void run_rtc(RtcState& state, RtcInbox& inbox, const std::function<Instant()>& clock) {
  for (;;) {
    for (auto& socket : state.sockets) flush_send_queue(socket);
    const Instant now = clock();
    // Only the difference between two times of `clock` reaches the steady clock: a deadline 40 ms
    // past `now` waits 40 ms even if `clock` counts from elsewhere.
    const auto wait_for = next_deadline(state, now) - now;
    auto input = inbox.wait(std::chrono::steady_clock::now() + wait_for);
    // Checked before the input, so one taken just as the inbox closed is dropped unhandled.
    if (inbox.closed()) break;
    if (!input) {
      const Instant woke = clock();
      run_timers(state, woke);
      reap_connections(state, woke);
      continue;
    }
    if (!handle_rtc_input(state, std::move(*input), clock())) break;
  }
  inbox.close();
}

}  // namespace peer
