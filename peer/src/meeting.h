#pragma once
// The desktop's client of the meeting point over Beast: one WebSocket
// connection at a time, driving a MeetingSession, reopened with a growing
// delay when it ends (MeetingAttempts). The protocol itself is in
// meeting_session.h; these drivers only move bytes and wait for time.
//
// Everything here runs on one strand of the phone link's runtime; only
// PeerShared::send_to_meeting is called from other threads.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "meeting_session.h"

namespace peer {

// The fixed limits; tests shrink them. The silence limit is 3 x config().ping_interval.
struct MeetingTimings {
  // Resolving, TCP, TLS and the WebSocket upgrade together.
  std::chrono::milliseconds connect_limit{15'000};
  // Each read of the handshake.
  std::chrono::milliseconds read_limit{15'000};
  // A connection that reached "ready" and lasted longer than this restarts the reconnect delay.
  std::chrono::milliseconds stable_after{10'000};
};

struct MeetingOptions {
  MeetingTimings timings;
  // Bytes waiting to be written before the connection is given up; tests shrink it.
  size_t outgoing_limit = kMeetingOutgoingLimit;
  // PEM certificates trusted besides the built-in roots; only tests pass any.
  std::vector<std::string> extra_roots_pem;
};

// Runs until cancelled (terminal cancellation through the coroutine's
// cancellation slot, as co_spawn with bind_cancellation_slot gives); when
// cancelled it closes its socket and timers and returns. Runs on a strand:
// the caller co_spawns it on boost::asio::make_strand(io), and emits the
// cancellation on that strand.
boost::asio::awaitable<void> run_meeting_loop(std::shared_ptr<PeerShared> shared, MeetingOptions options);

// One connection: success when the server ended the stream after "ready",
// otherwise the failure that ended it. Leaves the sender slot empty.
boost::asio::awaitable<base::Status> run_meeting_connection(PeerShared& shared, const MeetingOptions& options);

// A TLS client configuration: TLS 1.2 or 1.3, the server's certificate
// checked against the roots built into the program and `extra_roots_pem`.
// Host-name checking is set on each stream. Null when a root can't be read.
std::shared_ptr<boost::asio::ssl::context> meeting_tls_config(const MeetingOptions& options);

}  // namespace peer
