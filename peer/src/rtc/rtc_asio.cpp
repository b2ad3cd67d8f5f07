/*
 * Connects the connection task to UDP sockets, name lookups and randomness. Opening a socket gives
 * it two holders: a sending object for the caller, and a receive coroutine on the loop's executor
 * that passes datagrams to the shared sink; destroying the first ends the second. Lookups wait on
 * pool threads and hand their answers back as tasks that are given the Link, so the jobs touch no
 * connection state themselves. The conversion functions carry addresses between Asio's types and
 * the WebRTC stack's.
 */
#include "rtc/rtc_asio.h"

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "link/link.h"
#include "rtc/stun_client.h"

namespace peer {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::error_code to_std(const boost::system::error_code& ec) {
  if (!ec) return {};
  // Asio's system errors carry errno values; keep them comparable.
  return std::error_code(ec.value(), std::system_category());
}

// Owned by a PeerSocket; the receive task holds the socket too. Going away
// closes the socket, which ends the receive task.
class AsioDatagramSocket final : public DatagramSocket {
 public:
  explicit AsioDatagramSocket(std::shared_ptr<udp::socket> socket) : socket_(std::move(socket)) {}
  ~AsioDatagramSocket() override {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
  std::error_code try_send(std::span<const uint8_t> bytes, const webrtc::SocketAddress& destination) override {
    boost::system::error_code ec;
    // The socket is non-blocking (bind_udp_socket), so a full send buffer comes back as an error
    // code instead of holding up the loop.
    socket_->send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(destination), 0, ec);
    return to_std(ec);
  }

 private:
  std::shared_ptr<udp::socket> socket_;
};

// Never inlined: GCC 12 at -O2 then pairs Asio's frame allocation with the
// wrong release and warns.
[[gnu::noinline]] asio::awaitable<void> run_udp_receiver(std::shared_ptr<udp::socket> socket,
                                                         webrtc::SocketAddress local,
                                                         std::shared_ptr<DatagramSink> sink) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Reused for every datagram: the span given to the sink is valid only during that call, and a
  // sink that needs the bytes later must copy them.
  std::array<uint8_t, 2048> buffer{};
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // Closing the socket aborts a waiting receive. The is_open check covers a close that falls
    // elsewhere, such as during the pause below: the next receive then fails with another error,
    // and without the check the loop would go on pausing and retrying for good.
    if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
    if (ec) {
      // ICMP answers and the like: pause, never end.
      pause.expires_after(std::chrono::milliseconds(5));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    (*sink)(local, to_socket_address(from), std::span<const uint8_t>(buffer.data(), n));
  }
}

}  // namespace

webrtc::IpAddress to_ip_address(const asio::ip::address& address) {
  webrtc::IpAddress out;
  // IPv4 fills only the first four bytes and leaves the family at its default; to_endpoint reads
  // the same four back.
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.family = webrtc::Family::V6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

webrtc::SocketAddress to_socket_address(const udp::endpoint& endpoint) {
  webrtc::SocketAddress out{to_ip_address(endpoint.address()), endpoint.port()};
  // A link-local IPv6 address is ambiguous without its interface, so the scope id is kept here and
  // put back by to_endpoint when a reply is sent.
  if (endpoint.address().is_v6()) out.scope_id = static_cast<uint32_t>(endpoint.address().to_v6().scope_id());
  return out;
}

udp::endpoint to_endpoint(const webrtc::SocketAddress& address) {
  if (address.ip.family == webrtc::Family::V4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.ip.bytes.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.ip.bytes.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

base::Result<std::shared_ptr<udp::socket>> bind_udp_socket(const asio::any_io_executor& executor,
                                                           const udp::endpoint& at) {
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(at.protocol(), ec);
  // Has to come between open and bind: the option needs a socket and can't be changed once it is
  // bound. With it, an IPv6 socket takes no IPv4 traffic.
  if (!ec && at.address().is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    // A separate code, so that a system that refuses the large buffers doesn't make the whole bind
    // fail.
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
    socket->set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    // try_send relies on this to return at once.
    socket->non_blocking(true, ec);
  }
  if (!ec) socket->bind(at, ec);
  if (ec) {
    // Closing gets its own code too, so the caller sees the error of the step that failed.
    boost::system::error_code ignored;
    socket->close(ignored);
    return base::fail(base::system_error(to_std(ec)));
  }
  return socket;
}

// Each receive task holds a share of the sink, so the sink stays callable for a task that outlasts
// the runtime. The pool is held by reference and must outlive this object.
AsioRtcRuntime::AsioRtcRuntime(asio::any_io_executor executor, WorkPool& pool, std::shared_ptr<NameLookups> lookups,
                               DatagramSink sink, std::function<std::vector<asio::ip::address>()> interfaces)
    : executor_(std::move(executor)),
      pool_(pool),
      lookups_(std::move(lookups)),
      sink_(std::make_shared<DatagramSink>(std::move(sink))),
      interfaces_(std::move(interfaces)) {}

std::vector<webrtc::IpAddress> AsioRtcRuntime::interface_addresses() {
  std::vector<webrtc::IpAddress> out;
  for (const auto& address : interfaces_()) out.push_back(to_ip_address(address));
  return out;
}

base::Result<RtcRuntime::Bound> AsioRtcRuntime::open_socket(const webrtc::IpAddress& ip) {
  // Port 0 lets the system pick a free port; local_endpoint below reads back which one it was.
  auto socket = bind_udp_socket(executor_, to_endpoint(webrtc::SocketAddress{ip, 0}));
  if (!socket) return base::fail(socket.error());
  boost::system::error_code ec;
  const auto local = (*socket)->local_endpoint(ec);
  if (ec) {
    (*socket)->close(ec);
    return base::fail(base::system_error(to_std(ec)));
  }
  const auto local_address = to_socket_address(local);
  // The task gets its own share of the socket and the bound address, which it reports as the local
  // side of every datagram. It ends once the AsioDatagramSocket returned below is destroyed.
  asio::co_spawn(executor_, run_udp_receiver(*socket, local_address, sink_), asio::detached);
  return Bound{std::make_shared<AsioDatagramSocket>(*socket), local_address};
}

std::optional<webrtc::SocketAddress> stun_server_found(const base::Result<Addresses>& found, uint16_t port) {
  if (!found) return std::nullopt;
  std::vector<webrtc::SocketAddress> addresses;
  // Name lookups give bare addresses, so the server's port is added to each before one is picked.
  // The pick may also come back empty.
  for (const auto& address : *found) addresses.push_back(to_socket_address(udp::endpoint(address, port)));
  return pick_stun_server_address(addresses);
}

std::optional<std::string> local_candidate_found(const base::Result<Addresses>& found, std::string_view candidate) {
  if (!found) return std::nullopt;
  std::vector<webrtc::IpAddress> addresses;
  for (const auto& address : *found) addresses.push_back(to_ip_address(address));
  return rewrite_local_candidate(candidate, addresses);
}

// A stopped pool waits no longer: the lookup ends on its own thread, and
// its answer is dropped.
void AsioRtcRuntime::resolve_stun_server(const std::string& host, uint16_t port) {
  // The job captures copies and a share of the lookups, never `this`, because it runs on a pool
  // thread and may still be waiting when the runtime goes.
  pool_.run(kDesktopOwner, [lookups = lookups_, host, port](const std::stop_token& stop) -> LoopTask {
    const auto found = lookups->start(host)->wait(stop);
    // Two layers of failure: an empty optional means the pool stopped before an answer came, while
    // a lookup that failed is an error inside it. For the STUN server both end in an empty task,
    // so the link hears only of an address it can use.
    if (!found) return {};
    const auto server = stun_server_found(*found, port);
    if (!server) return {};
    return [server = *server](Link& link, Instant now) { link.stun_server_resolved(now, server); };
  });
}

void AsioRtcRuntime::resolve_local_candidate(JobOwner owner, const std::string& candidate, const std::string& phone,
                                             const std::string& sid) {
  // A candidate that yields no host name to look up starts no job, and the link isn't called back
  // for it.
  auto lookup = local_candidate_lookup(candidate);
  if (!lookup) {
    rtc_logger().info("couldn't resolve a phone's .local address; waiting for its checks");
    return;
  }
  // The job belongs to the connection's owner, so the pool can drop it unstarted once the
  // connection has gone.
  pool_.run(std::move(owner), [lookups = lookups_, host = std::move(lookup->host), candidate, phone,
                               sid](const std::stop_token& stop) -> LoopTask {
    const auto found = lookups->start(host)->wait(stop);
    if (!found) return {};
    // Unlike the STUN lookup, a failed one is still reported, with no candidate, so the link
    // learns that this lookup is over. The phone and sid travel along because the connection may
    // have gone by then; the rewritten text is moved out, so the task is good for one run.
    return [rewritten = local_candidate_found(*found, candidate), phone, sid](Link& link, Instant now) mutable {
      link.local_candidate_resolved(now, phone, sid, std::move(rewritten));
    };
  });
}

std::optional<webrtc::IpAddress> AsioRtcRuntime::routed_local_address(const webrtc::SocketAddress& server) {
  // A plain socket outside the runtime: connecting a UDP socket sends
  // nothing, it only asks the system for the route.
  asio::io_context io;
  udp::socket probe(io);
  const auto to = to_endpoint(server);
  boost::system::error_code ec;
  probe.open(to.protocol(), ec);
  // Bound to the wildcard address, so the local address stays open until connect makes the system
  // choose one for the route. Only that IP is returned; the probe's port means nothing to the
  // caller.
  if (!ec) probe.bind(udp::endpoint(to.protocol(), 0), ec);
  if (!ec) probe.connect(to, ec);
  if (ec) return std::nullopt;
  const auto local = probe.local_endpoint(ec);
  if (ec) return std::nullopt;
  return to_ip_address(local.address());
}

TransactionId AsioRtcRuntime::random_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The system source failed; a run still needs an id nobody can guess
    // easily, so fall back to the C++ one.
    std::random_device device;
    // One draw per byte, keeping its low eight bits: a draw of 0x1234 gives 0x34.
    for (auto& b : id) b = static_cast<uint8_t>(device());
  }
  return id;
}

}  // namespace peer
