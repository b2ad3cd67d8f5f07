/*
 * Runs the STUN client against the task's state: choosing a base socket, sending requests through
 * udp_send and storing the learned address for later offers. The answer comes in through
 * route_datagram.
 */
#include "rtc/rtc_stun.h"

#include "rtc/rtc_routing.h"

namespace peer {

void start_stun(RtcState& state, const webrtc::SocketAddress& server, Instant now) {
  bind_peer_sockets(state);
  std::vector<webrtc::SocketAddress> locals;
  for (const auto& socket : state.sockets) locals.push_back(socket.local_address);
  const auto base = choose_stun_base(locals, server, state.runtime.routed_local_address(server));
  // Returning before start leaves an earlier run as it was.
  if (!base) return;
  state.stun.start(server, *base, state.runtime.random_transaction_id(), now);
}

void stun_timer_step(RtcState& state, Instant now) {
  switch (state.stun.step(now)) {
    case StunClient::Step::Idle:
      return;
    case StunClient::Step::GiveUp:
      state.log.info("no STUN answer", now, "no answer from the STUN server; offering host candidates only");
      return;
    case StunClient::Step::Send:
      if (PeerSocket* socket = find_socket(state, state.stun.base))
        udp_send(*socket, build_binding_request(state.stun.transaction_id), state.stun.server);
      return;
  }
}

void take_stun_response(RtcState& state, std::span<const uint8_t> bytes) {
  const auto mapped = parse_stun_response(bytes, state.stun.transaction_id);
  // Cleared before the result is looked at, so an unreadable answer also stops the resends and
  // next_deadline no longer wakes for them.
  state.stun.next_send.reset();
  if (!mapped) return;
  rtc_logger().info("server-reflexive address learned");
  // A mapped address equal to the base would only repeat the host candidate.
  if (*mapped == state.stun.base) return;
  // Both are set together; handle_offer checks only learned_srflx before it reads learned_base.
  state.learned_srflx = *mapped;
  state.learned_base = state.stun.base;
}

}  // namespace peer
