#pragma once
// One phone's WebRTC connection as the rtc task keeps it: its stack, its
// life (created, connected, closing with the first end reason), what it
// offered and saw, and its serving state (replies waiting for "ctl", byte
// ranges being sent). Plain data; the rtc and serve units change it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/files.h"
#include "clock.h"
#include "peer/records.h"
#include "rtc/rtc_stack.h"

namespace peer {

// A message the phone did not ask for.
enum class Push : uint8_t { None, Status, LibraryChanged };

// One message waiting for "ctl". The "head" of a byte range is marked with
// its read's id: that read's frames wait until the head has been written.
struct QueuedReply {
  QueuedReply(std::string message) : text(std::move(message)) {}
  QueuedReply(const char* message) : text(message) {}
  static QueuedReply head(std::string message, uint32_t read_id) {
    QueuedReply reply(std::move(message));
    reply.head_of = read_id;
    return reply;
  }
  static QueuedReply pushed(std::string message, Push kind) {
    QueuedReply reply(std::move(message));
    reply.push = kind;
    return reply;
  }
  std::string text;
  std::optional<uint32_t> head_of;
  Push push = Push::None;

  bool operator==(const QueuedReply&) const = default;
  // Against text alone, as tests compare a queue with the texts they expect.
  friend bool operator==(const QueuedReply& reply, const char* message) { return reply.text == message; }
  friend bool operator==(const QueuedReply& reply, const std::string& message) { return reply.text == message; }
  friend std::ostream& operator<<(std::ostream& out, const QueuedReply& reply) { return out << reply.text; }
};

// A byte range of a listening copy being sent on "bytes" (serve_assets.h).
struct ActiveRead {
  std::unique_ptr<base::RegularFile> file;  // closed when the read goes
  uint64_t position = 0;                    // the next byte to send
  uint64_t end = 0;                         // one past the last byte
  uint32_t id = 0;
  bool head_sent = false;
};

// A read whose last frame was accepted: its "done" waits until "bytes" has
// sent everything up to `threshold` bytes written.
struct PendingDone {
  uint32_t id = 0;
  uint64_t threshold = 0;
};

// The work of one expensive request: a body that runs on the blocking pool
// and returns its one reply text (it may end early once `stop` is asked
// for, its text then dropped), or a phone's rescan, which every phone
// asking at the time shares (rescans.h).
using BlockingBody = std::function<std::string(const std::stop_token& stop)>;
struct RescanAsk {
  uint32_t id = 0;
};
using BlockingWork = std::variant<BlockingBody, RescanAsk>;

struct PhoneConnection {
  uint64_t id = 0;
  std::string phone;
  std::string sid;
  std::unique_ptr<ConnectionStack> rtc;
  Instant created_at{};
  Instant timeout{};
  bool connected = false;
  std::optional<Instant> connected_at;
  bool connected_logged = false;
  std::optional<ConnectionPath> path;
  bool path_changed = false;
  std::optional<webrtc::SocketAddress> last_destination;
  std::set<webrtc::SocketAddress> relay_addresses;
  uint32_t checks_sent = 0;
  uint32_t packets_back = 0;
  std::vector<std::string> local_offered;
  std::vector<std::string> phone_offered;
  size_t local_lookups = 0;  // ".local" candidates sent to the resolver
  bool closing = false;
  std::optional<std::string_view> end_reason;  // static texts only
  std::optional<Instant> close_deadline;
  bool said_hello = false;
  std::optional<Instant> last_status_push;
  std::optional<Instant> next_status_push;
  std::optional<uint16_t> ctl_channel;
  std::optional<uint16_t> bytes_channel;
  std::deque<QueuedReply> replies;  // waiting for "ctl"
  std::deque<ActiveRead> reads;
  std::vector<PendingDone> pending_done;
  uint64_t bytes_written = 0;  // frame bytes, headers included, "bytes" accepted
  // Expensive requests of this connection: started and not yet answered,
  // and waiting their turn (serve_blocking.h).
  uint32_t blocking_in_flight = 0;
  std::deque<BlockingWork> blocking_waiting;
  // Lives as long as the record: the pool drops the connection's jobs that
  // have not started once it has gone.
  std::shared_ptr<const bool> life = std::make_shared<const bool>(true);

  // Marks the connection closing; only the first reason stays.
  void end(std::string_view reason) {
    closing = true;
    if (!end_reason) end_reason = reason;
  }
  bool live() const { return connected && !closing; }
};

PhoneConnection new_phone_connection(uint64_t id, std::string phone, std::string sid,
                                     std::unique_ptr<ConnectionStack> rtc, Instant now);

namespace end_reason {
inline constexpr std::string_view kStartedOver = "the phone started over";
inline constexpr std::string_view kTooManyAttempts = "too many attempts at once";
inline constexpr std::string_view kGaveUp = "the phone gave up";
inline constexpr std::string_view kRemoved = "the phone was removed";
inline constexpr std::string_view kNoConnection = "no connection within 30 s";
inline constexpr std::string_view kRefusedRemoved = "refused a removed phone";
inline constexpr std::string_view kReplaced = "replaced by a newer connection";
inline constexpr std::string_view kConnectionError = "connection error";
inline constexpr std::string_view kNoAnswer = "no answer to the checks";
inline constexpr std::string_view kDropped = "the connection dropped";
inline constexpr std::string_view kPhoneClosed = "the phone closed it";
inline constexpr std::string_view kWriteFailed = "a write failed";
}  // namespace end_reason

// "850 ms", "119 s", "2 min": whole milliseconds, truncated.
std::string duration_text(std::chrono::nanoseconds span);

// The outcome line of an ended connection.
std::string describe_outcome(const PhoneConnection& connection, std::string_view label, Instant now);

}  // namespace peer
