#pragma once
// The phone link's runtime, with the seams its tests replace: the interface
// list, the connection task and the meeting-point client's options.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "meeting.h"
#include "peer/runtime.h"
#include "shared.h"

namespace peer {

// A one-time signal between threads: fire() runs the handler given to
// on_fire() (at once when it has already fired). clear() drops the handler;
// once it returns the handler is not running and never runs.
class OneShot {
 public:
  void fire();
  void on_fire(std::function<void()> handler);
  void clear();

 private:
  std::mutex lock_;  // guards both, and is held while the handler runs
  bool fired_ = false;
  std::function<void()> handler_;
};

struct Datagram {
  boost::asio::ip::udp::endpoint local;
  boost::asio::ip::udp::endpoint from;
  std::vector<uint8_t> bytes;
};

// What the sockets received, for the connection task; holds at most
// `capacity` and drops what arrives while it is full, as a full socket
// buffer would.
class DatagramQueue {
 public:
  explicit DatagramQueue(size_t capacity) : capacity_(capacity) {}
  bool push(Datagram datagram);
  std::optional<Datagram> pop();

 private:
  const size_t capacity_;
  std::mutex lock_;  // guards items_
  std::deque<Datagram> items_;
};

// What the connection task is given.
struct RtcInputs {
  std::shared_ptr<PeerShared> shared;
  base::Receiver<RtcCommand> commands;
  base::Receiver<vantry_core::CoreEvent> core_events;
  std::shared_ptr<DatagramQueue> datagrams;
};
// Runs on its own thread "peer-rtc" and returns after rtc::Stop.
using RtcTask = std::function<void(RtcInputs)>;
// Until phones connect over WebRTC, the task only waits for Stop.
void run_rtc_until_stop(RtcInputs inputs);

// How often a quiet bridge looks whether the connection task is gone.
inline constexpr std::chrono::milliseconds kBridgePoll{100};
// Body of "peer-vantry-events": every core event, in order, to the
// connection task's channel; ends when the core drops the subscription or,
// within kBridgePoll, when the connection task's end of `out` is gone.
void bridge_core_events(base::Receiver<vantry_core::CoreEvent> subscription, base::Sender<vantry_core::CoreEvent> out);

using InterfaceLister = std::function<base::Result<std::vector<boost::asio::ip::address>>()>;
// The addresses of the local network interfaces (getifaddrs), in its order.
base::Result<std::vector<boost::asio::ip::address>> list_interface_addresses();
// The listed addresses that get a socket: duplicates, unspecified,
// loopback and link-local ones left out; 127.0.0.1 added when asked.
std::vector<boost::asio::ip::address> usable_local_addresses(const std::vector<boost::asio::ip::address>& listed,
                                                             bool bind_loopback);

struct RuntimeSeams {
  MeetingOptions meeting;
  InterfaceLister interfaces = list_interface_addresses;
  RtcTask rtc = run_rtc_until_stop;
  PeerClock clock;
  // Told the local address of every bound socket once setup is done.
  std::function<void(const std::vector<boost::asio::ip::udp::endpoint>&)> on_sockets;
};

base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider,
                                     RuntimeSeams seams);

class PeerRuntime {
 public:
  PeerRuntime(std::shared_ptr<OneShot> stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;
  // Stops the phone link and joins "peer-runtime".
  ~PeerRuntime();

 private:
  std::shared_ptr<OneShot> stop_;
  std::thread thread_;
};

}  // namespace peer
