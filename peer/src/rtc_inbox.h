#pragma once
// Everything the rtc task is handed, in one place it can wait on: commands
// (unbounded), the STUN server's address, received datagrams (bounded:
// receive tasks wait for room, nothing is dropped), core events and the
// blocking pool's replies. One wait covers all of them and the deadline,
// and starts its look at a random source so none is starved.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <vantry_core/status.h>
#include <webrtc/address.h>
#include <webrtc/ice.h>

#include "peer/rtc_command.h"

namespace peer {

inline constexpr size_t kDatagramChannelSize = 1024;

struct ReceivedDatagram {
  webrtc::SocketAddress local;
  webrtc::SocketAddress remote;
  std::vector<uint8_t> bytes;
};

struct StunServerResolved {
  webrtc::SocketAddress server;
};

// Replies of the blocking pool for one connection.
struct BlockingReplies {
  uint64_t connection_id = 0;
  std::vector<std::string> texts;
};

using RtcInput = std::variant<RtcCommand, StunServerResolved, ReceivedDatagram, vantry_core::CoreEvent,
                              BlockingReplies>;

// Thread-safe; one receiver (the rtc task), any number of senders.
class RtcInbox {
 public:
  explicit RtcInbox(size_t datagram_capacity = kDatagramChannelSize) : capacity_(datagram_capacity) {}

  // False once the inbox is closed (the task has ended); the input is dropped.
  bool send_command(RtcCommand command);
  bool send_stun_server(StunServerResolved resolved);
  bool send_core_event(vantry_core::CoreEvent event);
  bool send_replies(BlockingReplies replies);
  // Takes the datagram when there is room. When the channel is full it is
  // handed back and `on_room` runs once (on the receiving thread, without
  // the inbox's lock) as soon as a datagram has been taken out; a closed
  // inbox drops it and returns none without calling `on_room`.
  std::optional<ReceivedDatagram> try_send_datagram(ReceivedDatagram datagram, std::function<void()> on_room);

  // Waits until `deadline` for one input; none at the deadline. Sources are
  // looked at from a randomly chosen one on. Commands and the STUN server's
  // address count as one source.
  std::optional<RtcInput> wait(std::chrono::steady_clock::time_point deadline);

  // Refuses every later send, drops what is queued and wakes waiting
  // receive tasks (their datagrams are dropped).
  void close();
  bool closed() const;

 private:
  bool push(auto& queue, auto value);

  const size_t capacity_;
  mutable std::mutex lock_;  // guards everything below
  std::condition_variable ready_;
  bool closed_ = false;
  std::deque<RtcInput> commands_;  // RtcCommand and StunServerResolved, in arrival order
  std::deque<ReceivedDatagram> datagrams_;
  std::deque<vantry_core::CoreEvent> core_events_;
  std::deque<BlockingReplies> replies_;
  std::vector<std::function<void()>> room_waiters_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace peer
