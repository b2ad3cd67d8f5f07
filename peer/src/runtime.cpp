#include "runtime.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <openssl/crypto.h>

#include "base/log.h"
#include "base/thread.h"
#include "dtls_crypto.h"
#include "pairing.h"

namespace peer {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
// Everything of the runtime runs on one strand, seen through the awaitable's
// executor type.
using Strand = asio::any_io_executor;

namespace {

const std::shared_ptr<spdlog::logger>& rtc_log() {
  static const auto log = base::log::get("peer::rtc");
  return log;
}
const std::shared_ptr<spdlog::logger>& runtime_log() {
  static const auto log = base::log::get("peer::runtime");
  return log;
}

// A thread peer_main joins once it has ended; one still running when
// peer_main returns (a connection task that did not stop in time, and the
// bridge feeding it) is left to finish on its own, holding only its inputs.
class ThreadEnd {
 public:
  ThreadEnd() = default;
  explicit ThreadEnd(std::thread t) : thread_(std::move(t)) {}
  ThreadEnd(ThreadEnd&&) = default;
  ThreadEnd& operator=(ThreadEnd&& o) {
    release();
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~ThreadEnd() { release(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void release() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

// What peer_main waits for; set by handlers that may outlive its frame, so
// it holds no I/O object, only the timer peer_main clears before returning.
struct Progress {
  bool stopped = false;
  bool meeting_done = false;
  bool sweep_done = false;
  bool rtc_done = false;
  int receivers = 0;
  asio::steady_timer* wake = nullptr;
  void poke() {
    if (wake) wake->cancel();
  }
};

// On the strand: until `done()` or `deadline`; true when done.
asio::awaitable<bool> wait_until(asio::steady_timer& timer, std::function<bool()> done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

bool is_link_local(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  return a.to_v6().is_link_local();                                           // fe80::/10
}

// An unconnected socket for the address with a port of the system's choice;
// the buffer sizes are a wish the system may refuse.
base::Result<std::shared_ptr<udp::socket>> bind_udp_socket(const Strand& strand, const asio::ip::address& address) {
  auto socket = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  const udp::endpoint endpoint(address, 0);
  socket->open(endpoint.protocol(), ec);
  if (!ec && address.is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
    socket->set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    socket->bind(endpoint, ec);
  }
  if (ec) return base::fail(base::system_error(std::error_code(ec.value(), std::system_category())));
  return socket;
}

asio::awaitable<void> run_udp_receiver(std::shared_ptr<udp::socket> socket, udp::endpoint local,
                                       std::shared_ptr<DatagramQueue> datagrams) {
  std::array<uint8_t, 2048> buffer;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
    if (ec == asio::error::connection_refused) continue;  // an ICMP answer to something we sent
    if (ec) {
      rtc_log()->debug("peer socket {} stopped receiving: {}", local.address().to_string(), ec.message());
      co_return;
    }
    (void)datagrams->push(Datagram{local, from, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
  }
}

// The pairing protocol's expiry: every 250 ms, the first tick at once.
asio::awaitable<void> sweep_pairing_expiry(std::shared_ptr<PeerShared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    expire_pair_requests(*shared, shared->clock().monotonic());
    next += std::chrono::milliseconds(250);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A task's end on the strand; an exception other than the abort is a fault.
template <class F>
auto on_end(const char* task, std::shared_ptr<Progress> progress, F mark) {
  return [task, progress = std::move(progress), mark](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) runtime_log()->warn("{} ended: {}", task, e.what());
      } catch (const std::exception& e) {
        runtime_log()->warn("{} ended: {}", task, e.what());
      }
    }
    mark(*progress);
    progress->poke();
  };
}

struct BoundSocket {
  udp::endpoint local;
  std::shared_ptr<udp::socket> socket;
};

asio::awaitable<void> peer_main(std::shared_ptr<std::promise<base::Status>> ready, std::shared_ptr<PeerShared> shared,
                                std::shared_ptr<base::Receiver<RtcCommand>> rtc_commands,
                                std::shared_ptr<OneShot> stop, RuntimeSeams seams) {
  const Strand strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand);
  auto progress = std::make_shared<Progress>();
  progress->wake = &timer;

  auto datagrams = std::make_shared<DatagramQueue>(1024);
  auto core_channel = base::channel<vantry_core::CoreEvent>();
  auto subscription = std::make_shared<base::Receiver<vantry_core::CoreEvent>>(shared->provider().subscribe());
  auto bridge = base::spawn_named("peer-vantry-events", [subscription, out = std::move(core_channel.first)]() mutable {
    bridge_core_events(std::move(*subscription), std::move(out));
  });
  if (!bridge) {
    ready->set_value(base::fail(bridge.error()));
    progress->wake = nullptr;
    co_return;
  }
  ThreadEnd bridge_end(std::move(*bridge));

  std::vector<BoundSocket> sockets;
  auto listed = seams.interfaces();
  for (const auto& address : usable_local_addresses(listed ? *listed : std::vector<asio::ip::address>{},
                                                    shared->config().bind_loopback)) {
    auto socket = bind_udp_socket(strand, address);
    if (!socket) continue;
    boost::system::error_code ec;
    const udp::endpoint local = (*socket)->local_endpoint(ec);
    if (ec) {
      (*socket)->close(ec);
      continue;
    }
    ++progress->receivers;
    asio::co_spawn(strand, run_udp_receiver(*socket, local, datagrams),
                   on_end("a socket's receive task", progress, [](Progress& p) { --p.receivers; }));
    rtc_log()->debug("peer socket {}:{}", local.address().to_string(), local.port());
    sockets.push_back({local, *socket});
  }
  if (seams.on_sockets) {
    std::vector<udp::endpoint> locals;
    for (const auto& s : sockets) locals.push_back(s.local);
    seams.on_sockets(locals);
  }
  ready->set_value(base::Status{});

  // The connection task blocks on its channels, so it has a thread of its own.
  auto rtc_end = std::make_shared<OneShot>();
  auto rtc_inputs = std::make_shared<RtcInputs>(
      RtcInputs{shared, std::move(*rtc_commands), std::move(core_channel.second), datagrams});
  auto rtc = base::spawn_named("peer-rtc", [task = seams.rtc, rtc_inputs, rtc_end] {
    task(std::move(*rtc_inputs));
    rtc_end->fire();
  });
  ThreadEnd rtc_end_thread;
  if (rtc) {
    rtc_end_thread = ThreadEnd(std::move(*rtc));
  } else {
    runtime_log()->warn("the connection task didn't start: {}", rtc.error().display());
    rtc_end->fire();
  }
  rtc_end->on_fire([strand, progress] {
    asio::post(strand, [progress] {
      progress->rtc_done = true;
      progress->poke();
    });
  });

  asio::cancellation_signal meeting_cancel;
  asio::co_spawn(strand, run_meeting_loop(shared, seams.meeting),
                 asio::bind_cancellation_slot(meeting_cancel.slot(), on_end("the meeting-point client", progress,
                                                                             [](Progress& p) { p.meeting_done = true; })));
  asio::cancellation_signal sweep_cancel;
  asio::co_spawn(strand, sweep_pairing_expiry(shared),
                 asio::bind_cancellation_slot(sweep_cancel.slot(), on_end("the pairing sweep", progress,
                                                                           [](Progress& p) { p.sweep_done = true; })));

  stop->on_fire([strand, progress] {
    asio::post(strand, [progress] {
      progress->stopped = true;
      progress->poke();
    });
  });
  co_await wait_until(timer, [&] { return progress->stopped; }, Clock::time_point::max());

  (void)shared->send_rtc(rtc::Stop{});
  meeting_cancel.emit(asio::cancellation_type::terminal);
  sweep_cancel.emit(asio::cancellation_type::terminal);
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s.socket->close(ec);
  }
  // These end at once on the strand; their frames must be gone before the
  // runtime is.
  co_await wait_until(
      timer, [&] { return progress->meeting_done && progress->sweep_done && progress->receivers == 0; },
      Clock::time_point::max());
  if (co_await wait_until(timer, [&] { return progress->rtc_done; }, Clock::now() + std::chrono::seconds(2))) {
    rtc_end_thread.join();
    // The bridge sees the connection task's channel close within its poll.
    bridge_end.join();
  } else {
    runtime_log()->warn("the connection task didn't stop within 2 s");
  }
  stop->clear();
  rtc_end->clear();
  progress->wake = nullptr;
}

void run_peer_runtime(std::shared_ptr<std::promise<base::Status>> ready, std::shared_ptr<PeerShared> shared,
                      std::shared_ptr<base::Receiver<RtcCommand>> rtc_commands, std::shared_ptr<OneShot> stop,
                      RuntimeSeams seams) {
  auto io = std::make_shared<asio::io_context>(2);
  auto work = asio::make_work_guard(*io);

  // The workers say when they end, so the shutdown can stop waiting after 1 s.
  struct Ended {
    std::mutex lock;  // guards count
    std::condition_variable changed;
    int count = 0;
  };
  auto ended = std::make_shared<Ended>();
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    auto worker = base::spawn_named("peer", [io, ended] {
      io->run();
      std::lock_guard guard(ended->lock);
      ++ended->count;
      ended->changed.notify_all();
    });
    if (!worker) {
      ready->set_value(base::fail(worker.error().context("starting the peer runtime")));
      work.reset();
      io->stop();
      for (auto& w : workers) w.join();
      return;
    }
    workers.push_back(std::move(*worker));
  }

  auto done = asio::co_spawn(asio::make_strand(*io),
                             peer_main(std::move(ready), std::move(shared), std::move(rtc_commands), std::move(stop),
                                       std::move(seams)),
                             asio::use_future);
  done.wait();

  work.reset();
  io->stop();
  std::unique_lock guard(ended->lock);
  const size_t total = workers.size();
  if (ended->changed.wait_for(guard, std::chrono::seconds(1), [&] { return static_cast<size_t>(ended->count) == total; })) {
    guard.unlock();
    for (auto& w : workers) w.join();
  } else {
    guard.unlock();
    runtime_log()->warn("the peer runtime didn't shut down within 1 s");
    for (auto& w : workers) w.detach();  // each keeps the runtime alive
  }
}

}  // namespace

void bridge_core_events(base::Receiver<vantry_core::CoreEvent> subscription, base::Sender<vantry_core::CoreEvent> out) {
  vantry_core::CoreEvent event;
  for (;;) {
    switch (subscription.recv_for(kBridgePoll, event)) {
      case base::RecvStatus::Ok:
        if (!out.send(std::move(event))) return;
        break;
      case base::RecvStatus::Closed: return;
      case base::RecvStatus::Timeout:
        // The core may stay quiet for hours: look whether the reader went.
        if (!out.receiver_alive()) return;
        break;
    }
  }
}

void OneShot::fire() {
  std::lock_guard guard(lock_);
  if (fired_) return;
  fired_ = true;
  if (handler_) std::exchange(handler_, nullptr)();
}

void OneShot::on_fire(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  if (fired_)
    handler();
  else
    handler_ = std::move(handler);
}

void OneShot::clear() {
  std::lock_guard guard(lock_);
  handler_ = nullptr;
}

bool DatagramQueue::push(Datagram datagram) {
  std::lock_guard guard(lock_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(datagram));
  return true;
}

std::optional<Datagram> DatagramQueue::pop() {
  std::lock_guard guard(lock_);
  if (items_.empty()) return std::nullopt;
  Datagram d = std::move(items_.front());
  items_.pop_front();
  return d;
}

void run_rtc_until_stop(RtcInputs inputs) {
  while (auto command = inputs.commands.recv())
    if (std::holds_alternative<rtc::Stop>(*command)) return;
}

base::Result<std::vector<asio::ip::address>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::fail(base::system_error(errno));
  std::vector<asio::ip::address> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<asio::ip::address> usable_local_addresses(const std::vector<asio::ip::address>& listed, bool bind_loopback) {
  std::vector<asio::ip::address> out;
  for (const auto& a : listed) {
    if (a.is_unspecified() || a.is_loopback() || is_link_local(a)) continue;
    if (std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  if (bind_loopback) {
    const auto loopback = asio::ip::address(asio::ip::address_v4::loopback());
    if (std::find(out.begin(), out.end(), loopback) == out.end()) out.push_back(loopback);
  }
  return out;
}

PeerRuntime::~PeerRuntime() {
  stop_->fire();
  if (!thread_.joinable()) return;
  // Released on the runtime's own thread: it cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider) {
  return start_peer_thread(std::move(config), std::move(provider), RuntimeSeams{});
}

base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider,
                                     RuntimeSeams seams) {
  install_crypto_provider();
  auto identity = load_identity(config.identity_store);
  if (!identity) return base::fail(identity.error().context("loading the vantry identity"));
  auto store = VANTRY_TRY(PeerStore::open(config.data_dir / "peers.sqlite3"));
  auto rtc_channel = base::channel<RtcCommand>();
  auto shared = std::make_shared<PeerShared>(std::move(config), std::move(*identity), std::move(provider),
                                             std::move(store), std::move(rtc_channel.first), seams.clock);
  auto stop = std::make_shared<OneShot>();
  // Only the thread holds the promise: if it ends without a word, the
  // future reports the broken promise.
  auto ready = std::make_shared<std::promise<base::Status>>();
  auto reported = ready->get_future();
  auto rtc_commands = std::make_shared<base::Receiver<RtcCommand>>(std::move(rtc_channel.second));
  auto thread = base::spawn_named(
      "peer-runtime", [ready = std::move(ready), shared, rtc_commands, stop, seams = std::move(seams)]() mutable {
        run_peer_runtime(std::move(ready), std::move(shared), std::move(rtc_commands), std::move(stop),
                         std::move(seams));
      });
  if (!thread) return base::fail(thread.error().context("starting the peer thread"));

  base::Status started;
  try {
    started = reported.get();
  } catch (const std::future_error&) {
    started = base::fail("the peer thread stopped");
  }
  if (!started) {
    // A failed start returns at once after its word.
    thread->join();
    return base::fail(started.error());
  }
  return Peer(std::move(shared), std::make_shared<PeerRuntime>(std::move(stop), std::move(*thread)));
}

}  // namespace peer
