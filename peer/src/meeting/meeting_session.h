#pragma once
// The meeting-point protocol of one connection, without sockets, timers or
// the rest of the phone link: what the socket delivered and the time go in;
// what the link must hear ("ready", the messages after it), the texts to
// write, the next time to be woken and how the connection ended come out.
// Used by one thread at a time (the phone link's loop). No line it makes
// holds a signature or a key.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clock.h"
#include "peer/identity.h"

namespace peer {

// The largest message read from the meeting point; a longer one is read
// and dropped.
inline constexpr size_t kMeetingMessageLimit = 1 << 20;
// The most text waiting to be written: a server that stops reading while it
// keeps sending would otherwise grow the queue without end.
inline constexpr size_t kMeetingOutgoingLimit = 4 << 20;

// How much of a server's text reaches the log or the status, the cut mark
// included.
inline constexpr size_t kLoggedValueLimit = 200;

// The fixed limits of the meeting-point client; tests shrink them. The
// silence limit is 3 x the configuration's ping_interval.
struct MeetingTimings {
  // Resolving, TCP, TLS and the WebSocket upgrade together.
  std::chrono::milliseconds connect_limit{15'000};
  // Each read of the handshake.
  std::chrono::milliseconds read_limit{15'000};
  // A connection that reached "ready" and lasted longer than this restarts the reconnect delay.
  std::chrono::milliseconds stable_after{10'000};
};

// One text for the socket, in the order next_transmit gives them.
struct MeetingTransmit {
  enum class Kind { Auth, Ping, Queued };
  Kind kind = Kind::Queued;
  std::string text;
  // Queued texts only: the phone whose pending removal the text announces.
  std::optional<std::string> removal_of;
  // Queued texts only: the link's ticket for a text it waits to see written.
  std::optional<uint64_t> ticket;
};

// "ready" arrived: the "iceServers" elements when the member is an array.
struct MeetingReady {
  std::optional<std::vector<nlohmann::json>> ice_servers;
};
// What a text tells the link: nothing, "ready", or one message the server
// sent after "ready" (any JSON value; the link dispatches it).
using MeetingHeard = std::variant<std::monostate, MeetingReady, nlohmann::json>;

class MeetingSession {
 public:
  // More than `outgoing_limit` bytes of text waiting to be written ends the
  // connection.
  MeetingSession(const Identity& me, std::chrono::milliseconds read_limit, std::chrono::milliseconds ping_interval,
                 size_t outgoing_limit = kMeetingOutgoingLimit);

  // TCP, TLS and the upgrade are done: the wait for the challenge starts.
  void opened(Instant now);
  MeetingHeard text_received(Instant now, std::string_view text);
  // A byte, ping or pong frame, or a text too long to be read.
  void frame_received(Instant now);
  // A close frame; 0 when it carries no code.
  void close_received(Instant now, uint16_t code);
  // The server ended the stream without a close frame.
  void stream_ended(Instant now);
  void transport_failed(Instant now, std::string_view why);
  // Called at deadline() or later: the handshake's wait, the ping tick and
  // the silence limit.
  void time_passed(Instant now);

  // Queues a text to write after everything queued before; false before
  // "ready" and once ended.
  bool queue(std::string text, std::optional<std::string> removal_of = std::nullopt,
             std::optional<uint64_t> ticket = std::nullopt);
  // The next text to write; each one is answered with written or
  // write_failed before the next is asked for. None once ended.
  std::optional<MeetingTransmit> next_transmit();
  void written(Instant now, const MeetingTransmit& transmit);
  void write_failed(const MeetingTransmit& transmit, std::string_view why);

  // When time_passed is next due; none once ended.
  std::optional<Instant> deadline() const;
  // How the connection ended: success when the server ended the stream
  // after "ready"; none while it runs.
  const std::optional<base::Status>& ended() const { return ended_; }
  bool ready() const { return stage_ == Stage::Ready && !ended_; }

 private:
  enum class Stage { Opening, AwaitChallenge, AwaitReady, Ready };
  void end(base::Status status);
  MeetingHeard on_handshake_text(Instant now, std::string_view text);

  const Identity& me_;
  const std::chrono::milliseconds read_limit_;
  const std::chrono::milliseconds ping_interval_;
  const size_t outgoing_limit_;
  Stage stage_ = Stage::Opening;
  std::optional<base::Status> ended_;
  Instant read_deadline_{};
  std::optional<std::string> auth_;
  // Queued, not yet given to the driver; counted in queued_bytes_.
  std::deque<MeetingTransmit> queued_;
  size_t queued_bytes_ = 0;
  Instant last_heard_{};
  Instant next_tick_{};
  bool ping_due_ = false;
};

// The reconnect delays: doubling from reconnect_initial up to reconnect_max,
// back to reconnect_initial after a connection that reached "ready" and
// lasted strictly longer than the stable time.
class MeetingBackoff {
 public:
  MeetingBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, std::chrono::milliseconds stable_after)
      : initial_(initial), max_(max), stable_after_(stable_after), delay_(initial) {}
  // The sleep after an attempt that lasted `lasted`.
  std::chrono::milliseconds after_attempt(bool reached_ready, Instant::duration lasted);

 private:
  std::chrono::milliseconds initial_, max_, stable_after_, delay_;
};

}  // namespace peer
