#pragma once
// The rtc task's state: the phones' WebRTC connections, the UDP sockets and
// the STUN client, owned by the task alone (no lock). Everything that
// touches the outside goes through the ports of rtc_ports.h. Time comes in
// as an argument to every entry point.

#include "log_budget.h"
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "clock.h"
#include "rtc/phone_connection.h"
#include "rtc/rtc_ports.h"
#include "rtc/rtc_stack.h"
#include "rtc/stun_client.h"

namespace peer {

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

// What a connection does with its stack's events and its data channels:
// the serving layer.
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
  // What phones and the meeting point can make the connections log again
  // and again, under "peer::rtc".
  BudgetedLog log{"peer::rtc"};
};

// The rtc task's log target, "peer::rtc".
spdlog::logger& rtc_logger();

// "{kind} {address}", e.g. "host [2001:db8::1]:50000".
std::string describe_candidate(webrtc::CandidateType kind, const webrtc::SocketAddress& address);
// "host {local address}" per socket, in list order.
std::vector<std::string> local_candidate_texts(const std::vector<PeerSocket>& sockets);

}  // namespace peer
