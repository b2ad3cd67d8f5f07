#pragma once
// The rtc task's UDP side: which local addresses get a socket, sending
// through a bounded per-socket queue, routing received datagrams to the
// STUN client or the first connection that takes them, and what outgoing
// datagrams tell about a connection (checks sent, the path).

#include <span>
#include <system_error>
#include <vector>

#include "rtc/rtc_state.h"

namespace peer {

// Interface addresses that may get a socket, in order, without duplicates:
// no loopback, unspecified or link-local address.
std::vector<webrtc::IpAddress> usable_local_addresses(const std::vector<webrtc::IpAddress>& enumerated);

// Refreshes `state.sockets`: drops sockets whose IP vanished (their queues
// with them), opens one for each new address (127.0.0.1 too when
// `include_loopback` is on). Failures skip the address silently.
void bind_peer_sockets(RtcState& state);

// True for would-block and for no buffer space (10055, 105 or 55): the
// datagram waits in the queue.
bool keeps_queued(const std::error_code& error);

// Sends at once when nothing is queued, else queues behind the others (at
// most kSendQueueLimit; beyond that the datagram is dropped silently).
void udp_send(PeerSocket& socket, std::span<const uint8_t> bytes, const webrtc::SocketAddress& destination);
// Sends queued datagrams front first until the queue is empty or the
// socket is full again.
void flush_send_queue(PeerSocket& socket);
// The socket bound to exactly `local` (family, address, port, flow, scope).
PeerSocket* find_socket(RtcState& state, const webrtc::SocketAddress& local);

// The STUN answer goes to the client; anything else to the first
// connection whose stack accepts it, which is then driven. Dropped silently
// otherwise.
void route_datagram(RtcState& state, const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                    std::span<const uint8_t> bytes, Instant now);

// How a destination is reached when it is not a relay address.
ConnectionPath classify_destination(const webrtc::SocketAddress& destination);

// Counts the checks sent before connecting; after, recomputes the path
// when the destination of the connection's own datagrams changes.
void note_transmit(PhoneConnection& connection, const webrtc::SocketAddress& destination,
                   std::span<const uint8_t> bytes);

}  // namespace peer
