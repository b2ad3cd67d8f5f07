#pragma once
// What tests reach beyond the public transport: opening a channel the way a
// phone does (the desktop itself never opens one).

#include <cstdint>

#include <base/error.h>

#include "dcep.h"
#include "webrtc/transport.h"

namespace webrtc {

// Sends DATA_CHANNEL_OPEN on the next free stream of our parity (even for
// the DTLS client, odd for the server) and returns its id. The channel takes
// writes at once; the peer's ACK is awaited without an event.
base::Result<uint16_t> open_channel(Transport& transport, const dcep::Open& open);

// Sends one message as given, whatever its stream and PPID: what a
// misbehaving peer could send.
base::Status send_raw(Transport& transport, uint16_t stream, uint32_t ppid, std::span<const uint8_t> message);

// Starts SCTP's graceful SHUTDOWN, as a peer may end a connection (the
// desktop itself aborts).
base::Status send_shutdown(Transport& transport);

}  // namespace webrtc
