#pragma once
// The phone link's runtime, with the seams its tests replace: the interface
// list, the connection task and the meeting-point client's options.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "meeting.h"
#include "rtc_inbox.h"
#include "rtc_loop.h"
#include "rtc_state.h"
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

// Runs on its own thread "peer-rtc" and returns after Stop or once the
// inbox is closed; the sockets are bound in `state` before it starts.
using RtcTask = std::function<void(RtcState&, RtcInbox&)>;
inline void run_rtc_task(RtcState& state, RtcInbox& inbox) { run_rtc(state, inbox); }

// How often a quiet bridge looks whether the connection task is gone.
inline constexpr std::chrono::milliseconds kBridgePoll{100};
// Body of "peer-vantry-events": every core event, in order, into the
// connection task's inbox; ends when the core drops the subscription or,
// within kBridgePoll, once the inbox is closed.
void bridge_core_events(base::Receiver<vantry_core::CoreEvent> subscription, RtcInbox& inbox);

using InterfaceLister = std::function<base::Result<std::vector<boost::asio::ip::address>>()>;
// The addresses of the local network interfaces (getifaddrs), in its order.
base::Result<std::vector<boost::asio::ip::address>> list_interface_addresses();

struct RuntimeSeams {
  MeetingOptions meeting;
  InterfaceLister interfaces = list_interface_addresses;
  RtcTask rtc = run_rtc_task;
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
