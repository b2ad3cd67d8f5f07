#include "runtime.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>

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
#include <openssl/crypto.h>

#include "base/log.h"
#include "base/thread.h"
#include "dtls_crypto.h"
#include "pairing.h"
#include "rtc_asio.h"
#include "rtc_bridge.h"
#include "rtc_routing.h"
#include "rtc_stack.h"
#include "serve_assets.h"
#include "serve_blocking.h"
#include "serve_channel.h"

namespace peer {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
// Everything of the runtime runs on one strand, seen through the awaitable's
// executor type.
using Strand = asio::any_io_executor;

namespace {

const std::shared_ptr<spdlog::logger>& runtime_log() {
  static const auto log = base::log::get("peer::runtime");
  return log;
}

// The connection task's thread: joined once the task has ended. One still
// running when peer_main returns (it missed its 2 s) is left to finish on
// its own: it holds only what it owns (RtcParts), and nothing waits for it.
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

// The threads that feed the connection task's inbox. Each sees the inbox
// closed within its poll, so they are always joined, whether or not the task
// itself stopped in time.
class InboxFeeders {
 public:
  explicit InboxFeeders(std::shared_ptr<RtcInbox> inbox) : inbox_(std::move(inbox)) {}
  InboxFeeders(const InboxFeeders&) = delete;
  InboxFeeders& operator=(const InboxFeeders&) = delete;
  ~InboxFeeders() { close_and_join(); }
  void add(std::thread thread) { threads_.push_back(std::move(thread)); }
  void close_and_join() {
    inbox_->close();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::shared_ptr<RtcInbox> inbox_;
  std::vector<std::thread> threads_;
};

// What peer_main waits for; set by handlers that may outlive its frame, so
// it holds no I/O object, only the timer peer_main clears before returning.
struct Progress {
  bool stopped = false;
  bool meeting_done = false;
  bool sweep_done = false;
  bool rtc_done = false;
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

// What the connection task owns, kept together so that a task that did not
// stop in time keeps all of it alive, the I/O context its sockets close on
// included (it goes last).
struct RtcParts {
  std::shared_ptr<asio::io_context> io;
  std::shared_ptr<RtcInbox> inbox = std::make_shared<RtcInbox>();
  // Answers of the expensive requests come back through the inbox; the pool
  // goes before it, waiting for its running bodies.
  BlockingPool pool{kBlockingThreads, [inbox = inbox](BlockingReplies r) { return inbox->send_replies(std::move(r)); }};
  std::unique_ptr<SharedPeerPort> link;
  std::unique_ptr<AsioRtcRuntime> runtime;
  WebrtcStackFactory stacks;
  std::unique_ptr<PhoneServing> serving;
  std::unique_ptr<RtcState> state;
};

asio::awaitable<void> peer_main(std::shared_ptr<asio::io_context> io, std::shared_ptr<std::promise<base::Status>> ready,
                                std::shared_ptr<PeerShared> shared,
                                std::shared_ptr<base::Receiver<RtcCommand>> rtc_commands,
                                std::shared_ptr<OneShot> stop, RuntimeSeams seams) {
  const Strand strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand);
  auto progress = std::make_shared<Progress>();
  progress->wake = &timer;

  auto parts = std::make_shared<RtcParts>();
  parts->io = std::move(io);
  parts->link = std::make_unique<SharedPeerPort>(shared);
  parts->runtime = std::make_unique<AsioRtcRuntime>(parts->io->get_executor(), parts->inbox,
                                                    [interfaces = seams.interfaces] {
                                                      auto listed = interfaces();
                                                      return listed ? *listed : std::vector<asio::ip::address>{};
                                                    });
  // The provider shares the phone link's ownership: jobs on the pool hold it.
  const std::shared_ptr<LibraryProvider> provider(shared, &shared->provider());
  parts->serving = std::make_unique<PhoneServing>(
      ServingParts{*parts->link, provider, std::shared_ptr<PeerStore>(shared, &shared->store()),
                   shared->identity().vantry_id, shared->config().vantry_name, parts->pool});
  parts->state = std::make_unique<RtcState>(*parts->link, *parts->runtime, parts->stacks, *parts->serving,
                                            shared->config().bind_loopback);
  bind_peer_sockets(*parts->state);
  if (seams.on_sockets) {
    std::vector<udp::endpoint> locals;
    for (const auto& s : parts->state->sockets) locals.push_back(to_endpoint(s.local_address));
    seams.on_sockets(locals);
  }

  auto subscription = std::make_shared<base::Receiver<vantry_core::CoreEvent>>(shared->provider().subscribe());
  InboxFeeders feeders(parts->inbox);
  auto bridge = base::spawn_named("peer-vantry-events", [subscription, parts] {
    bridge_core_events(std::move(*subscription), *parts->inbox);
  });
  if (!bridge) {
    ready->set_value(base::fail(bridge.error()));
    progress->wake = nullptr;
    co_return;
  }
  feeders.add(std::move(*bridge));
  auto forwarder = base::spawn_named("peer-rtc-commands", [rtc_commands, parts] {
    forward_rtc_commands(std::move(*rtc_commands), *parts->inbox);
  });
  if (!forwarder) {
    ready->set_value(base::fail(forwarder.error()));
    progress->wake = nullptr;
    co_return;
  }
  feeders.add(std::move(*forwarder));
  ready->set_value(base::Status{});

  // The connection task blocks on its inbox, so it has a thread of its own;
  // its state, sockets included, goes on that thread once the task ends.
  auto rtc_end = std::make_shared<OneShot>();
  auto rtc = base::spawn_named("peer-rtc", [task = seams.rtc, parts, rtc_end] {
    task(*parts->state, *parts->inbox);
    parts->inbox->close();
    parts->state.reset();
    rtc_end->fire();
  });
  ThreadEnd rtc_thread;
  if (rtc) {
    rtc_thread = ThreadEnd(std::move(*rtc));
  } else {
    runtime_log()->warn("the connection task didn't start: {}", rtc.error().display());
    parts->inbox->close();
    parts->state.reset();
    rtc_end->fire();
  }
  parts.reset();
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
  // These end at once on the strand; their frames must be gone before the
  // runtime is.
  co_await wait_until(
      timer, [&] { return progress->meeting_done && progress->sweep_done; },
      Clock::time_point::max());
  if (co_await wait_until(timer, [&] { return progress->rtc_done; }, Clock::now() + std::chrono::seconds(2)))
    rtc_thread.join();
  else
    runtime_log()->warn("the connection task didn't stop within 2 s");
  // A task that missed its limit finds its inbox closed when it next looks.
  feeders.close_and_join();
  // A task left running still holds the shared state: the shell's event
  // forwarding must not wait for it.
  shared->close_events();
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
                             peer_main(io, std::move(ready), std::move(shared), std::move(rtc_commands), std::move(stop),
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
    // A handler that blocks past the limit must not hold up the stop; each
    // worker holds the runtime it runs, so leaving it is safe.
    for (auto& w : workers) w.detach();
  }
}

}  // namespace

void bridge_core_events(base::Receiver<vantry_core::CoreEvent> subscription, RtcInbox& inbox) {
  vantry_core::CoreEvent event;
  for (;;) {
    switch (subscription.recv_for(kBridgePoll, event)) {
      case base::RecvStatus::Ok:
        if (!inbox.send_core_event(std::move(event))) return;
        break;
      case base::RecvStatus::Closed: return;
      case base::RecvStatus::Timeout:
        // The core may stay quiet for hours: look whether the task went.
        if (inbox.closed()) return;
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

PeerRuntime::~PeerRuntime() {
  stop_->fire();
  if (!thread_.joinable()) return;
  // A thread cannot join itself: released on "peer-runtime" (nothing there
  // holds a Peer today), the thread ends right after on its own.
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
