/*
 * Owns the loop thread and carries work between it and the other threads. start() spawns run(),
 * whose first handler, begin(), builds the Link and starts the meeting client. A shell call is
 * posted to the loop while its caller blocks on a future; store writes go the other way, queued on
 * the loop, made on the pool, their outcomes coming back as turns. lock_ covers the status and the
 * stop flag, which other threads read directly. The destructor posts end(), and run() then
 * finishes the last handlers and the unmade writes before the thread is joined.
 */
#include "link/runtime.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "rtc/dtls_crypto.h"

namespace peer {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const std::shared_ptr<spdlog::logger>& runtime_log() {
  static const auto log = base::log::get("peer::runtime");
  return log;
}

constexpr const char* kStopped = "the phone link has stopped";

// How long the loop's last handlers (the meeting connection's and the
// sockets' ends) may take once the stop has run.
constexpr auto kLastHandlers = std::chrono::seconds(1);

}  // namespace

PeerRuntime::PeerRuntime(PeerConfig config, Identity identity, std::shared_ptr<LibraryProvider> provider,
                         std::shared_ptr<PeerStore> store, RuntimeSeams seams)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      provider_(std::move(provider)),
      store_(std::move(store)),
      seams_(std::move(seams)),
      loop_(io_, seams_.clock,
            LinkLoop::Outlets{[this](std::vector<PeerEvent>& events) { publish(events); },
                              [this](StoreWrite write) { queue_store_write(std::move(write)); },
                              [this](ShellReply reply) {
                                // The id is the one ask() registered. Erasing the entry keeps its
                                // promise from being set twice, which would throw, and a reply
                                // whose id is no longer held is ignored.
                                auto it = calls_.find(reply.call);
                                if (it == calls_.end()) return;
                                it->second.set_value(std::move(reply.status));
                                calls_.erase(it);
                              }}),
      pool_(kBlockingThreads, [this](LoopTask task) { loop_.post(std::move(task)); }),
      rtc_runtime_(io_.get_executor(), pool_,
                   [this](const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                          std::span<const uint8_t> bytes) {
                     loop_.turn([&](Link& link, Instant now) { link.datagram(now, local, remote, bytes); });
                   },
                   [interfaces = seams_.interfaces] {
                     auto listed = interfaces();
                     return listed ? *listed : std::vector<asio::ip::address>{};
                   }),
      stacks_(seams_.stacks ? seams_.stacks : std::make_shared<WebrtcStackFactory>(seams_.clock.wall_millis)) {}

PeerRuntime::~PeerRuntime() {
  // With no joinable thread, start() never ran or failed, so there is no loop to run end().
  if (!thread_.joinable()) return;
  // end() is posted rather than called because the Link and calls_ belong to the loop thread.
  asio::post(io_, [this] { end(); });
  thread_.join();
}

base::Status PeerRuntime::start() {
  // Without its pool the loop would have to make the store's writes itself.
  if (auto pool = pool_.started(); !pool) return base::fail(pool.error().context("starting the blocking pool"));
  auto future = started_.get_future();
  auto thread = base::spawn_named("peer-runtime", [this] { run(); });
  if (!thread) return base::fail(thread.error().context("starting the peer thread"));
  thread_ = std::move(*thread);
  base::Status started = future.get();
  if (!started) {
    // A failed start has ended its thread.
    thread_.join();
  }
  return started;
}

void PeerRuntime::run() {
  asio::post(io_, [this] { begin(); });
  io_.run();
  // The stop's handlers: the meeting connection's end, the sockets'.
  io_.restart();
  // end() has stopped the context, hence the restart. It has also released the work guard, so this
  // returns as soon as the last handlers are done; stopped() is false afterwards only when the
  // time ran out first.
  io_.run_for(kLastHandlers);
  if (!io_.stopped()) runtime_log()->warn("the phone link's loop didn't finish within 1 s");
  // The pool stops before the queue is examined, so that no job is still writing. A front write
  // whose job ran may still be queued, because its outcome is dropped once the Link is gone. With
  // A, B and C queued and A started, B and C are made below; had A not started, all three would
  // be.
  pool_.stop();
  // The writes the pool did not get to, in order, so that nothing the user
  // did is lost: the front one only when its job never ran.
  if (store_busy_ && write_started_ && *write_started_ && !store_writes_.empty()) store_writes_.pop_front();
  for (const StoreWrite& write : store_writes_) (void)apply_store_write(*store_, write.op);
  store_writes_.clear();
  subscribers_.close();
}

void PeerRuntime::begin() {
  LinkParts parts{config_,     identity_, store_->paired(), provider_, store_, rtc_runtime_, *stacks_, pool_,
                  seams_.meeting.timings, seams_.meeting.outgoing_limit, seams_.clock.wall_millis};
  loop_.attach(std::make_unique<Link>(std::move(parts)));
  {
    // Taken from the Link itself, so status() is right before any StatusChanged has been
    // published.
    std::lock_guard guard(lock_);
    status_ = loop_.link().status();
  }
  if (seams_.on_sockets) {
    std::vector<udp::endpoint> locals;
    for (const auto& s : loop_.link().rtc().sockets) locals.push_back(to_endpoint(s.local_address));
    seams_.on_sockets(locals);
  }
  core_events_.emplace(provider_->subscribe());
  core_events_->set_notify([this] {
    // However many events arrive before the drain runs, only one drain is posted: the first
    // exchange returns false and posts, and later ones return true until the drain clears the
    // flag.
    if (!drain_posted_.exchange(true)) asio::post(io_, [this] { drain_core_events(); });
  });
  asio::co_spawn(io_, run_meeting_loop(loop_, seams_.meeting),
                 asio::bind_cancellation_slot(meeting_stop_.slot(), [](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // An aborted operation is the normal result of end() emitting the stop
                     // signal, so it isn't logged.
                     if (e.code() != asio::error::operation_aborted)
                       runtime_log()->warn("the meeting-point client ended: {}", e.what());
                   } catch (const std::exception& e) {
                     runtime_log()->warn("the meeting-point client ended: {}", e.what());
                   }
                 }));
  // start() blocks until this is set, so it reports success only with the Link attached and the
  // meeting client spawned.
  started_.set_value(base::Status{});
}

// The order matters. The flag goes up first, so no new call is posted; the core's notifications
// stop before their receiver goes; the Link's last turn can still queue store writes and answer
// calls, so the leftover calls are failed only after it. Stopping the context comes last and lets
// run() move on to its bounded finish.
void PeerRuntime::end() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  meeting_stop_.emit(asio::cancellation_type::terminal);
  if (core_events_) {
    core_events_->set_notify({});
    core_events_.reset();
  }
  // The connections' stacks close, and their sockets with them.
  loop_.close();
  for (auto& [call, promise] : calls_) promise.set_value(base::fail(kStopped));
  calls_.clear();
  work_.reset();
  io_.stop();
}

void PeerRuntime::drain_core_events() {
  // Cleared before reading, so an event arriving during the loop below posts another drain.
  // Cleared afterwards, an event landing between the last read and the clearing would wait for the
  // next one.
  drain_posted_ = false;
  // A drain posted before the stop can run after end() has dropped the receiver.
  if (!core_events_) return;
  while (auto event = core_events_->try_recv())
    loop_.turn([&](Link& link, Instant now) { link.core_event(now, *event); });
}

void PeerRuntime::publish(std::vector<PeerEvent>& events) {
  {
    // The status is stored before the events go out, so a subscriber that reacts to StatusChanged
    // by calling status() doesn't read the one before it. With several in a batch, the last wins.
    std::lock_guard guard(lock_);
    for (const PeerEvent& event : events)
      if (const auto* status = std::get_if<events::StatusChanged>(&event)) status_ = status->status;
  }
  subscribers_.publish(events);
}

void PeerRuntime::queue_store_write(StoreWrite write) {
  store_writes_.push_back(std::move(write));
  if (!store_busy_) next_store_write();
}

// Puts the front write on the pool and leaves it in the queue until its outcome is back on the
// loop. store_busy_ stays set for that time, which keeps the writes in order, one job at a time.
void PeerRuntime::next_store_write() {
  if (store_writes_.empty()) return;
  store_busy_ = true;
  // Each job gets its own flag, shared with the job, so run() can tell a write that was begun from
  // one the pool dropped.
  write_started_ = std::make_shared<std::atomic<bool>>(false);
  pool_.run(kStoreOwner, [this, write = store_writes_.front(), started = write_started_](const std::stop_token&) -> LoopTask {
    *started = true;
    auto outcome = apply_store_write(*store_, write.op);
    return [this, ticket = write.ticket, outcome = std::move(outcome)](Link& link, Instant now) mutable {
      // The next write is started before the Link hears of this one, so writes the Link makes in
      // response queue behind those already waiting.
      store_write_done();
      if (ticket) link.store_written(now, *ticket, std::move(outcome));
    };
  });
}

void PeerRuntime::store_write_done() {
  if (!store_writes_.empty()) store_writes_.pop_front();
  store_busy_ = false;
  write_started_.reset();
  next_store_write();
}

template <class F>
auto PeerRuntime::call(F f) -> std::optional<std::invoke_result_t<F&, Link&, Instant>> {
  using R = std::invoke_result_t<F&, Link&, Instant>;
  // The handler below refers to this promise and to f on the caller's stack, which holds because
  // the caller waits for the future. Called on the loop thread, this would wait for itself
  // forever.
  std::promise<std::optional<R>> answer;
  auto future = answer.get_future();
  {
    std::lock_guard guard(lock_);
    // Checked and posted under the lock that end() takes to set stopped_, so a handler is either
    // refused here or queued before the flag goes up. One that runs after the Link has gone still
    // answers, with no value.
    if (stopped_ || !thread_.joinable()) return std::nullopt;
    asio::post(io_, [this, &f, &answer] {
      if (!loop_.attached()) return answer.set_value(std::nullopt);
      answer.set_value(loop_.turn(f));
    });
  }
  return future.get();
}

template <class F>
base::Status PeerRuntime::ask(F f) {
  std::promise<base::Status> answer;
  auto future = answer.get_future();
  {
    std::lock_guard guard(lock_);
    if (stopped_ || !thread_.joinable()) return base::fail(kStopped);
    asio::post(io_, [this, &f, &answer] {
      if (!loop_.attached()) return answer.set_value(base::fail(kStopped));
      const uint64_t id = next_call_++;
      // Registered before the turn, because the reply can come out of that same turn's effects. A
      // later reply finds the promise here too, and end() fails those that remain.
      calls_.emplace(id, std::move(answer));
      loop_.turn([&](Link& link, Instant now) { f(link, now, id); });
    });
  }
  return future.get();
}

PeerStatus PeerRuntime::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

base::Result<std::vector<PairedPhone>> PeerRuntime::phones() {
  // Two layers come back: the outer one is empty when the loop has stopped, the inner one is the
  // Link's own result.
  auto listed = call([](Link& link, Instant) { return link.phones(); });
  if (!listed) return base::fail(kStopped);
  return std::move(*listed);
}

base::Status PeerRuntime::remove_phone(const std::string& device_id) {
  return ask([&](Link& link, Instant now, uint64_t id) { link.remove_phone(now, id, device_id, true); });
}

base::Receiver<PeerEvent> PeerRuntime::subscribe() { return subscribers_.subscribe(); }

base::Result<PairingOffer> PeerRuntime::pairing_start() {
  auto offer = call([](Link& link, Instant now) { return link.pairing_start(now); });
  if (!offer) return base::fail(kStopped);
  return std::move(*offer);
}

// The input returns a dummy true because call() wraps the result in an optional, which can't hold
// void.
void PeerRuntime::pairing_cancel() {
  (void)call([](Link& link, Instant now) {
    link.pairing_cancel(now);
    return true;
  });
}

base::Status PeerRuntime::pairing_respond(const std::string& request_id, bool allow) {
  return ask([&](Link& link, Instant now, uint64_t id) { link.pairing_respond(now, id, request_id, allow); });
}

base::Result<std::vector<asio::ip::address>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::fail(base::system_error(errno));
  std::vector<asio::ip::address> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      // The scope id is kept because a link-local address is ambiguous without its interface.
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider) {
  return start_peer_thread(std::move(config), std::move(provider), RuntimeSeams{});
}

base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider,
                                     RuntimeSeams seams) {
  install_crypto_provider();
  auto identity = load_identity(config.identity_store);
  if (!identity) return base::fail(identity.error().context("loading the vantry identity"));
  // The data directory and the clock are read here, before config and seams are moved into the
  // runtime.
  auto store = VANTRY_TRY(PeerStore::open(config.data_dir / "peers.sqlite3", StoreOptions{seams.clock.wall_millis}));
  auto runtime = std::make_shared<PeerRuntime>(std::move(config), std::move(*identity), std::move(provider),
                                               std::shared_ptr<PeerStore>(std::move(store)), std::move(seams));
  VANTRY_CHECK(runtime->start());
  return Peer(std::move(runtime));
}

}  // namespace peer
