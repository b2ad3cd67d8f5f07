#pragma once
// The rtc task's state: the phones' WebRTC connections, the UDP sockets and
// the STUN client, owned by the task alone (no lock). Everything that
// touches the outside goes through the small interfaces below, which the
// runtime binds to the phone link's shared state and to its sockets, and
// which tests fake. Time comes in as an argument to every entry point.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "base/files.h"

#include "peer/records.h"
#include "rtc_stack.h"
#include "stun_client.h"

namespace peer {

using webrtc::Instant;

// The phone link as the rtc task reaches it.
class PeerPort {
 public:
  virtual ~PeerPort() = default;
  // The stored phone's name; none when it is not paired or the store fails.
  virtual std::optional<std::string> phone_name(const std::string& device_id) = 0;
  // Seals and relays a signal to a stored phone; no result, never retried.
  virtual void send_signal(const std::string& device_id, const nlohmann::json& message) = 0;
  virtual void set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                              std::optional<ConnectionPath> path) = 0;
  // Milliseconds since 1970 UTC, for the signals' "ts".
  virtual int64_t wall_millis() = 0;
};

// One bound local UDP socket, shared with its receive task (which only
// receives). Destroying the last share ends that task.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // One attempt without waiting; an empty code when it was sent.
  virtual std::error_code try_send(std::span<const uint8_t> bytes, const webrtc::SocketAddress& destination) = 0;
};

// The runtime around the task: interfaces, sockets, name lookups.
class RtcRuntime {
 public:
  virtual ~RtcRuntime() = default;
  // The machine's interface addresses as enumerated (unfiltered); empty on
  // an enumeration error.
  virtual std::vector<webrtc::IpAddress> interface_addresses() = 0;
  // A socket bound to (ip, port 0) with its receive task running, and the
  // local address it got; an error when any step fails.
  struct Bound {
    std::shared_ptr<DatagramSocket> socket;
    webrtc::SocketAddress local_address;
  };
  virtual base::Result<Bound> open_socket(const webrtc::IpAddress& ip) = 0;
  // Starts a lookup that answers with StunServerResolved; not waited for.
  virtual void resolve_stun_server(const std::string& host, uint16_t port) = 0;
  // Starts a lookup of a phone's ".local" candidate that answers with a
  // rewritten candidate command; not waited for.
  virtual void resolve_local_candidate(const std::string& candidate, const std::string& phone,
                                       const std::string& sid) = 0;
  // The local IP the system routes to `server`; none on any failure.
  virtual std::optional<webrtc::IpAddress> routed_local_address(const webrtc::SocketAddress& server) = 0;
  virtual TransactionId random_transaction_id() = 0;
};

struct QueuedDatagram {
  std::vector<uint8_t> bytes;
  webrtc::SocketAddress destination;
};

struct PeerSocket {
  std::deque<QueuedDatagram> send_queue;  // at most kSendQueueLimit
  webrtc::SocketAddress local_address;
  std::shared_ptr<DatagramSocket> socket;
};

inline constexpr size_t kSendQueueLimit = 4096;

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
  // Blocking bodies of this connection: running on the pool, and waiting
  // their turn (serve_blocking.h).
  uint32_t blocking_in_flight = 0;
  std::deque<std::function<std::string()>> blocking_waiting;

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

struct RtcState;

// What a connection does with its stack's events and its data channels.
// The serving layer implements it; ConnectionLife covers only the events
// that start and end a connection.
class ConnectionServing {
 public:
  virtual ~ConnectionServing() = default;
  virtual void handle_event(PhoneConnection& connection, webrtc::RtcEvent event, Instant now) = 0;
  // One sender step; true when it made progress.
  virtual bool run_sender(PhoneConnection& connection, Instant now) = 0;
  virtual void push_status(PhoneConnection& connection, Instant now) = 0;
  virtual void push_library_changed(PhoneConnection& connection) = 0;
  // What one blocking body of this connection answered.
  virtual void take_replies(PhoneConnection& connection, std::vector<std::string> texts) = 0;
  // Queued replies, active reads or finished reads waiting for "done".
  virtual bool busy(const PhoneConnection& connection) const = 0;
};

// Connected, ICE disconnected, and "ctl" or "bytes" opened and closed: what
// every serving layer does with those events.
void note_life_event(PhoneConnection& connection, const webrtc::RtcEvent& event, Instant now);

// Only the events that start and end a connection.
class ConnectionLife : public ConnectionServing {
 public:
  void handle_event(PhoneConnection& connection, webrtc::RtcEvent event, Instant now) override;
  bool run_sender(PhoneConnection&, Instant) override { return false; }
  // Nothing to send without the data-channel protocol; a due push is only
  // recorded, so the spacing holds.
  void push_status(PhoneConnection& connection, Instant now) override;
  void push_library_changed(PhoneConnection&) override {}
  void take_replies(PhoneConnection& connection, std::vector<std::string> texts) override {
    for (auto& text : texts) connection.replies.push_back(std::move(text));
  }
  bool busy(const PhoneConnection& connection) const override { return !connection.replies.empty(); }
};

struct RtcState {
  RtcState(PeerPort& link, RtcRuntime& runtime, StackFactory& stacks, ConnectionServing& serving,
           bool include_loopback)
      : link(link), runtime(runtime), stacks(stacks), serving(serving), include_loopback(include_loopback) {}
  RtcState(const RtcState&) = delete;
  RtcState& operator=(const RtcState&) = delete;
  // Closes every connection's stack; no outcome lines, nothing sent.
  ~RtcState();

  PeerPort& link;
  RtcRuntime& runtime;
  StackFactory& stacks;
  ConnectionServing& serving;
  const bool include_loopback;

  std::vector<PeerSocket> sockets;
  std::vector<PhoneConnection> connections;  // creation order
  StunClient stun;
  std::optional<webrtc::SocketAddress> learned_srflx;
  std::optional<webrtc::SocketAddress> learned_base;
  uint64_t next_connection_id = 1;
};

// The rtc task's log target, "peer::rtc".
spdlog::logger& rtc_logger();

// "{kind} {address}", e.g. "host [2001:db8::1]:50000".
std::string describe_candidate(webrtc::CandidateType kind, const webrtc::SocketAddress& address);
// "host {local address}" per socket, in list order.
std::vector<std::string> local_candidate_texts(const std::vector<PeerSocket>& sockets);

// "850 ms", "119 s", "2 min": whole milliseconds, truncated.
std::string duration_text(std::chrono::nanoseconds span);

// The outcome line of an ended connection.
std::string describe_outcome(const PhoneConnection& connection, std::string_view label, Instant now);

}  // namespace peer
