#pragma once
// The running phone link: its store, the one loop thread "peer-runtime"
// with the Link on it, the blocking pool and the stop. The shell's calls
// (Peer) are posted to the loop; a call that waits for the store waits for
// its answer. Seams for the tests: the interface list, the meeting-point
// client's options, the clock, the connection stacks, the name resolver.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/channel.h"
#include "link/link.h"
#include "link/loop.h"
#include "meeting/meeting.h"
#include "name_lookup.h"
#include "peer/runtime.h"
#include "rtc/rtc_asio.h"
#include "rtc/rtc_stack.h"
#include "serve/serve_blocking.h"
#include "link/subscribers.h"

namespace peer {

using InterfaceLister = std::function<base::Result<std::vector<boost::asio::ip::address>>()>;
// The addresses of the local network interfaces (getifaddrs), in its order.
base::Result<std::vector<boost::asio::ip::address>> list_interface_addresses();

struct RuntimeSeams {
  MeetingOptions meeting;
  InterfaceLister interfaces = list_interface_addresses;
  PeerClock clock;
  // The phones' WebRTC stacks; the real ones when empty.
  std::shared_ptr<StackFactory> stacks;
  // Told the local address of every bound socket once the loop runs.
  std::function<void(const std::vector<boost::asio::ip::udp::endpoint>&)> on_sockets;
  // Every name lookup (the meeting point's host, the STUN server, phones'
  // ".local" names), on threads of their own (name_lookup.h).
  NameResolver resolver = system_name_lookup;
};

base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider,
                                     RuntimeSeams seams);

// Store writes and answers from the store reach the store's owner off the
// loop: one at a time, in order, on the blocking pool.
inline const JobOwner kStoreOwner{"store", std::nullopt};

class PeerRuntime {
 public:
  PeerRuntime(PeerConfig config, Identity identity, std::shared_ptr<LibraryProvider> provider,
              std::shared_ptr<PeerStore> store, RuntimeSeams seams);
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;
  // Stops the phone link: on the loop, the pool is asked to stop (its jobs
  // not started dropped, the running ones asked to stop: a lookup waits no
  // longer, a body stops between its steps), and the meeting connection
  // (its lookup too), the core events and the Link (its connections and
  // sockets) go; then the loop's last handlers run (for at most 1 s) and
  // every thread of the pool and the loop is joined; the store writes not
  // yet made are made; every subscriber's stream ends. Lookups nobody waits
  // for any more end on their own threads, touching nothing of this.
  ~PeerRuntime();

  // Starts "peer-runtime"; blocks until the loop runs or failed.
  base::Status start();

  PeerStatus status() const;
  base::Result<std::vector<PairedPhone>> phones();
  base::Status remove_phone(const std::string& device_id);
  base::Receiver<PeerEvent> subscribe();
  base::Result<PairingOffer> pairing_start();
  void pairing_cancel();
  base::Status pairing_respond(const std::string& request_id, bool allow);

  // Tests: what runs on the loop.
  LinkLoop& loop() { return loop_; }

 private:
  // On the loop, from start.
  void begin();
  // On the loop: the ordered stop's first part.
  void end();
  void run();
  // Posts `f` to the loop and waits for its value; none once stopped.
  template <class F>
  auto call(F f) -> std::optional<std::invoke_result_t<F&, Link&, Instant>>;
  // As call, for an input that answers with a ShellReply.
  template <class F>
  base::Status ask(F f);
  void publish(std::vector<PeerEvent>& events);
  void queue_store_write(StoreWrite write);
  void next_store_write();
  void store_write_done();
  void drain_core_events();

  const PeerConfig config_;
  const Identity identity_;
  const std::shared_ptr<LibraryProvider> provider_;
  const std::shared_ptr<PeerStore> store_;
  RuntimeSeams seams_;
  const std::shared_ptr<NameLookups> lookups_;

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  LinkLoop loop_;
  BlockingPool pool_;
  AsioRtcRuntime rtc_runtime_;
  std::shared_ptr<StackFactory> stacks_;
  boost::asio::cancellation_signal meeting_stop_;

  // Loop only: the core's events, the calls waiting for their answer, the
  // store writes in order (the front one on the pool, `write_started` set
  // by its job when it runs).
  std::optional<base::Receiver<vantry_core::CoreEvent>> core_events_;
  std::atomic<bool> drain_posted_{false};
  std::map<uint64_t, std::promise<base::Status>> calls_;
  uint64_t next_call_ = 1;
  std::deque<StoreWrite> store_writes_;
  bool store_busy_ = false;
  std::shared_ptr<std::atomic<bool>> write_started_;

  mutable std::mutex lock_;  // guards stopped_ and status_
  bool stopped_ = false;
  PeerStatus status_;
  Subscribers subscribers_;

  std::promise<base::Status> started_;
  std::thread thread_;
};

}  // namespace peer
