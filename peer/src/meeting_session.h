#pragma once
// The meeting-point protocol of one connection and of the reconnect loop,
// without sockets or timers: what the socket delivered and the time go in;
// the texts to write, the next time to be woken and how the connection ended
// come out. The store work, events and status changes go to PeerShared.
//
// A MeetingSession is used from one task at a time; only the wake hook it
// puts in the sender slot is called from other threads. Log target
// "peer::meeting"; no line holds a signature or a key.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shared.h"

namespace peer {

// The largest message taken from the meeting point; a larger one ends the connection.
inline constexpr size_t kMeetingMessageLimit = 1 << 20;
// The most text waiting to be written: a server that stops reading while it
// keeps sending would otherwise grow the queue without end.
inline constexpr size_t kMeetingOutgoingLimit = 4 << 20;

// One text for the socket, in the order next_transmit gives them.
struct MeetingTransmit {
  enum class Kind { Auth, Ping, Queued };
  Kind kind = Kind::Queued;
  std::string text;
  // Queued texts only: the phone whose pending removal the text announces.
  std::optional<std::string> removal_of;
};

class MeetingSession {
 public:
  // `wake` goes into the sender slot on "ready" (see set_meeting_sender):
  // it tells the driver that next_transmit has more. More than
  // `outgoing_limit` bytes of text waiting to be written ends the connection.
  MeetingSession(PeerShared& shared, std::chrono::milliseconds read_limit, std::function<void()> wake,
                 size_t outgoing_limit = kMeetingOutgoingLimit);
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;
  // Empties the sender slot when this session filled it.
  ~MeetingSession();

  // TCP, TLS and the upgrade are done: the wait for the challenge starts.
  void opened(Instant now);
  void text_received(Instant now, std::string_view text);
  // A byte, ping or pong frame.
  void frame_received(Instant now);
  // A close frame; 0 when it carries no code.
  void close_received(Instant now, uint16_t code);
  // The server ended the stream without a close frame.
  void stream_ended(Instant now);
  void transport_failed(Instant now, std::string_view why);
  // Called at deadline() or later: the handshake's wait, the ping tick and
  // the silence limit.
  void time_passed(Instant now);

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
  bool ready() const { return stage_ == Stage::Ready; }

 private:
  enum class Stage { Opening, AwaitChallenge, AwaitReady, Ready };
  void end(base::Status status);
  void on_handshake_text(Instant now, std::string_view text);
  void become_ready(Instant now, const nlohmann::json& answer);
  // Moves what the queue holds into held_; ends the connection when more
  // than outgoing_limit_ waits.
  void take_queued();

  PeerShared& shared_;
  const std::chrono::milliseconds read_limit_;
  const std::chrono::milliseconds ping_interval_;
  const size_t outgoing_limit_;
  std::function<void()> wake_;
  Stage stage_ = Stage::Opening;
  std::optional<base::Status> ended_;
  Instant read_deadline_{};
  std::optional<std::string> auth_;
  // The receiving end of the queue whose sender is in the slot.
  std::optional<base::Receiver<MeetingOutgoing>> queue_;
  // Taken off the queue, not yet given to the driver; counted in held_bytes_.
  std::deque<MeetingOutgoing> held_;
  size_t held_bytes_ = 0;
  bool slot_filled_ = false;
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
  std::chrono::milliseconds after_attempt(bool reached_ready, std::chrono::steady_clock::duration lasted);

 private:
  std::chrono::milliseconds initial_, max_, stable_after_, delay_;
};

// The reconnect loop's bookkeeping around each attempt.
class MeetingAttempts {
 public:
  MeetingAttempts(PeerShared& shared, std::chrono::milliseconds stable_after);
  // Connecting, keeping the last error in the status.
  void begin(Instant now);
  // Empties the slot, logs the end, shows it as the status error; returns
  // the sleep before the next attempt.
  std::chrono::milliseconds end(Instant now, const base::Status& result);

 private:
  PeerShared& shared_;
  MeetingBackoff backoff_;
  Instant start_{};
};

// Acts on one message the server sent after "ready"; unusable ones are dropped.
void dispatch_meeting_message(PeerShared& shared, const nlohmann::json& message);

}  // namespace peer
