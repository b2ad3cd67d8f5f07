/*
 * Moves datagrams between the UDP sockets and the connections' stacks. Received bytes enter
 * through route_datagram; outgoing ones leave through udp_send, and flush_send_queue later empties
 * what a full socket left waiting. note_transmit watches the outgoing side and uses
 * classify_destination to settle a connection's path. bind_peer_sockets changes the socket vector,
 * so a pointer from find_socket must not be kept across a call to it.
 */
#include "rtc/rtc_routing.h"

#include <algorithm>

#include "rtc/rtc_drive.h"
#include "rtc/rtc_stun.h"

namespace peer {

namespace {

bool same_ip_is_bound(const std::vector<PeerSocket>& sockets, const webrtc::IpAddress& ip) {
  return std::any_of(sockets.begin(), sockets.end(), [&](const PeerSocket& s) { return s.local_address.ip == ip; });
}

bool is_ipv4_lan(const std::array<uint8_t, 16>& b, size_t at) {
  const uint8_t a = b[at], c = b[at + 1];
  return a == 10 || a == 127 || (a == 172 && c >= 16 && c <= 31) || (a == 192 && c == 168) ||
         (a == 169 && c == 254);
}

// Bytes 4 to 7 must hold the STUN magic cookie, as the first byte alone would prove little. A true
// result also guarantees 8 bytes, which is why note_transmit may then read bytes[1].
bool is_stun_message(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && (bytes[0] == 0x00 || bytes[0] == 0x01) && bytes[4] == 0x21 && bytes[5] == 0x12 &&
         bytes[6] == 0xA4 && bytes[7] == 0x42;
}

}  // namespace

std::vector<webrtc::IpAddress> usable_local_addresses(const std::vector<webrtc::IpAddress>& enumerated) {
  std::vector<webrtc::IpAddress> out;
  for (const auto& ip : enumerated) {
    if (ip.is_unspecified() || ip.is_loopback() || ip.is_link_local()) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

void bind_peer_sockets(RtcState& state) {
  auto addresses = usable_local_addresses(state.runtime.interface_addresses());
  const auto loopback = webrtc::IpAddress::v4(127, 0, 0, 1);
  if (state.include_loopback && std::find(addresses.begin(), addresses.end(), loopback) == addresses.end())
    addresses.push_back(loopback);

  // Loopback is already in the list when it is wanted, so its socket survives the refresh. A
  // socket whose IP is still present stays untouched, with its port and its queue, so candidates
  // offered for it keep their address.
  std::erase_if(state.sockets, [&](const PeerSocket& s) {
    return std::find(addresses.begin(), addresses.end(), s.local_address.ip) == addresses.end();
  });
  for (const auto& ip : addresses) {
    if (same_ip_is_bound(state.sockets, ip)) continue;
    auto bound = state.runtime.open_socket(ip);
    if (!bound) continue;
    rtc_logger().debug("peer socket {}", bound->local_address.to_string());
    state.sockets.push_back(PeerSocket{{}, bound->local_address, std::move(bound->socket)});
  }
}

// Compares the raw numbers whatever the error's category. Success gives false too, and
// flush_send_queue relies on that to remove a datagram that was sent.
bool keeps_queued(const std::error_code& error) {
  if (error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again) return true;
  const int code = error.value();
  return code == 10055 || code == 105 || code == 55;
}

void udp_send(PeerSocket& socket, std::span<const uint8_t> bytes, const webrtc::SocketAddress& destination) {
  // Copies the bytes: the span belongs to the caller, and a queued datagram outlives this call.
  const auto queue = [&] { socket.send_queue.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), destination}); };
  // No direct send is tried while others wait, or the new datagram would overtake them. With 4095
  // waiting it still fits; with 4096 it is dropped.
  if (!socket.send_queue.empty()) {
    if (socket.send_queue.size() < kSendQueueLimit) queue();
    return;
  }
  const std::error_code error = socket.socket->try_send(bytes, destination);
  if (!error) return;
  if (keeps_queued(error)) {
    queue();
    return;
  }
  rtc_logger().debug("udp send to {}: {}", destination.to_string(), error.message());
}

void flush_send_queue(PeerSocket& socket) {
  while (!socket.send_queue.empty()) {
    const QueuedDatagram& front = socket.send_queue.front();
    // The entry stays in front until the socket takes it. Any error other than a full socket
    // removes it just as success does, so one bad destination can't hold up those behind it.
    if (keeps_queued(socket.socket->try_send(front.bytes, front.destination))) return;
    socket.send_queue.pop_front();
  }
}

PeerSocket* find_socket(RtcState& state, const webrtc::SocketAddress& local) {
  for (auto& socket : state.sockets)
    if (socket.local_address == local) return &socket;
  return nullptr;
}

void route_datagram(RtcState& state, const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                    std::span<const uint8_t> bytes, Instant now) {
  // The client's answer arrives on the same sockets as the connections' traffic, so it is picked
  // out before any stack sees it.
  if (state.stun.is_answer(bytes)) {
    take_stun_response(state, bytes);
    return;
  }
  if (webrtc::classify(bytes) == webrtc::DatagramKind::Other) return;
  const webrtc::Input input{now, remote, local, bytes};
  for (size_t i = 0; i < state.connections.size(); ++i) {
    PhoneConnection& connection = state.connections[i];
    if (!connection.rtc->accepts(input)) continue;
    ++connection.packets_back;
    // A failed input ends the connection, which is still driven once below. The return after that
    // keeps a datagram from reaching a second connection.
    if (auto status = connection.rtc->handle_input(input); !status) {
      state.log.info("connection error", now, fmt::format("connection error: {}", status.error().display()));
      connection.end(end_reason::kConnectionError);
    }
    drive_connection(state, i, now);
    return;
  }
}

ConnectionPath classify_destination(const webrtc::SocketAddress& destination) {
  const auto& b = destination.ip.bytes;
  if (destination.ip.family == webrtc::Family::V4)
    return is_ipv4_lan(b, 0) ? ConnectionPath::Lan : ConnectionPath::Internet;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                      b[11] == 0xFF;
  if (mapped) return is_ipv4_lan(b, 12) ? ConnectionPath::Lan : ConnectionPath::Internet;
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // The masks cover whole prefixes: FD & FE gives FC, so fd00:: is unique local as well as fc00::.
  // For link-local, FE BF passes (BF & C0 is 80) and FE C0 does not.
  const bool unique_local = (b[0] & 0xFE) == 0xFC;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return loopback || unique_local || link_local ? ConnectionPath::Lan : ConnectionPath::Internet;
}

void note_transmit(PhoneConnection& connection, const webrtc::SocketAddress& destination,
                   std::span<const uint8_t> bytes) {
  const bool stun = is_stun_message(bytes);
  if (!connection.connected) {
    // Only Binding requests (00 01) count as checks; responses to the phone's own checks don't.
    if (stun && bytes[0] == 0x00 && bytes[1] == 0x01) ++connection.checks_sent;
    return;
  }
  // STUN is ignored once connected because checks may go to addresses that carry no data, which
  // would make the path flicker.
  if (stun || connection.last_destination == destination) return;
  connection.last_destination = destination;
  webrtc::SocketAddress plain = destination;
  plain.flow_info = plain.scope_id = 0;
  // The second lookup clears flow and scope, so a destination that differs from the phone's relay
  // candidate only in these still counts as a relay.
  const bool relay = connection.relay_addresses.contains(destination) || connection.relay_addresses.contains(plain);
  const ConnectionPath path = relay ? ConnectionPath::Relay : classify_destination(destination);
  if (connection.path != path) {
    connection.path = path;
    connection.path_changed = true;
  }
}

}  // namespace peer
