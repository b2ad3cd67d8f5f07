#pragma once
// The desktop's client of the meeting point over Beast: one WebSocket
// connection at a time, reopened after the delay the Link gives when it
// ends. The protocol is the Link's (its MeetingSession); these drivers only
// move bytes between the socket and the Link, on the phone link's loop
// thread: what they read goes in as an input, and the writer sends the
// Link's texts whenever the loop rings it after a turn. The session's
// deadlines are the loop's timer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "link/loop.h"
#include "meeting/meeting_session.h"
#include "name_lookup.h"

namespace peer {

struct MeetingOptions {
  // The Link takes the read limit and the stable time; the driver the
  // connect limit.
  MeetingTimings timings;
  // Bytes waiting to be written before the connection is given up; tests shrink it.
  size_t outgoing_limit = kMeetingOutgoingLimit;
  // PEM certificates trusted besides the built-in roots; only tests pass any.
  std::vector<std::string> extra_roots_pem;
  // The meeting point's host is looked up here, waited for on the loop; a
  // cancelled connection waits no longer (Asio's own resolver would hold
  // the loop's end until its lookup returned).
  std::shared_ptr<NameLookups> lookups = std::make_shared<NameLookups>(system_name_lookup);
};

// Runs until cancelled (terminal cancellation through the coroutine's
// cancellation slot, as co_spawn with bind_cancellation_slot gives); when
// cancelled it closes its socket and timers and returns. The caller
// co_spawns it on the loop's I/O context, and emits the cancellation there.
boost::asio::awaitable<void> run_meeting_loop(LinkLoop& loop, MeetingOptions options);

// One connection: success when the server ended the stream after "ready",
// otherwise the failure that ended it. The Link's attempt has begun.
boost::asio::awaitable<base::Status> run_meeting_connection(LinkLoop& loop, const MeetingOptions& options);

// A TLS client configuration: TLS 1.2 or 1.3, the server's certificate
// checked against the roots built into the program and `extra_roots_pem`.
// Host-name checking is set on each stream. Null when a root can't be read.
std::shared_ptr<boost::asio::ssl::context> meeting_tls_config(const MeetingOptions& options);

}  // namespace peer
