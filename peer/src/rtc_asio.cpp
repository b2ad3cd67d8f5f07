/*
 * Connects the rtc task to the network through Boost.Asio. open_socket binds a socket on a strand
 * of its own and starts a receive coroutine that copies datagrams into the shared inbox, while
 * sending goes through the returned AsioDatagramSocket. Name lookups also report back through the
 * inbox, so their results reach the consumer the same way as its other input. The completion
 * handlers hold the inbox itself and not the runtime object, so a lookup may finish after the
 * runtime is gone.
 */
#include "rtc_asio.h"

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "stun_client.h"

namespace peer {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Converts between two unrelated error types; success becomes an empty code, so callers can test
// the result as a boolean.
std::error_code to_std(const boost::system::error_code& ec) {
  if (!ec) return {};
  // Asio's system errors carry errno values; keep them comparable.
  return std::error_code(ec.value(), std::system_category());
}

// Owned by a PeerSocket; the receive task holds the socket too. Going away
// closes the socket on its strand, which ends the receive task.
class AsioDatagramSocket final : public DatagramSocket {
 public:
  AsioDatagramSocket(asio::any_io_executor strand, std::shared_ptr<udp::socket> socket)
      : strand_(std::move(strand)), socket_(std::move(socket)) {}
  ~AsioDatagramSocket() override {
    // The handler keeps its own reference, so the socket still exists when the close runs, after
    // this object is gone. Posting to the strand keeps the close from overlapping with the receive
    // task's work on the same socket.
    asio::post(strand_, [socket = socket_] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  // The socket was made non-blocking in bind_udp_socket, so when the system cannot take the
  // datagram at once this returns an error and does not wait.
  std::error_code try_send(std::span<const uint8_t> bytes, const webrtc::SocketAddress& destination) override {
    boost::system::error_code ec;
    socket_->send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(destination), 0, ec);
    return to_std(ec);
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<udp::socket> socket_;
};

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension; references could dangle after open_socket returns.
asio::awaitable<void> run_udp_receiver(std::shared_ptr<udp::socket> socket, webrtc::SocketAddress local,
                                       std::shared_ptr<RtcInbox> inbox) {
  const auto strand = co_await asio::this_coro::executor;
  // Shared because the inbox may still hold a wake-up callback, and with it the timer, after this
  // coroutine has ended.
  auto timer = std::make_shared<asio::steady_timer>(strand);
  std::array<uint8_t, 2048> buffer{};
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // The is_open test also catches a close that ran after a receive had already completed but
    // before this coroutine resumed.
    if (ec == asio::error::operation_aborted || !socket->is_open() || inbox->closed()) co_return;
    if (ec) {
      // ICMP answers and the like: pause, never end.
      timer->expires_after(std::chrono::milliseconds(5));
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The bytes are copied out because the buffer is reused by the next receive.
    ReceivedDatagram datagram{local, to_socket_address(from), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
    // Offers the same datagram until the inbox takes it. Nothing more is read from the socket
    // meanwhile, so the backlog stays in the system's receive buffer and not in this process.
    for (;;) {
      // The timer serves as a signal: with this expiry it never fires by itself, and the wait ends
      // through cancel(). It is set again on each round.
      timer->expires_at(asio::steady_timer::time_point::max());
      // The wake-up is posted to this strand, so it runs only once the
      // wait below is pending.
      auto back = inbox->try_send_datagram(std::move(datagram), [strand, timer] {
        asio::post(strand, [timer] { timer->cancel(); });
      });
      // An empty result means either queued or inbox closed; the closed() check after the loop
      // tells the two apart.
      if (!back) break;
      datagram = std::move(*back);
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      // The socket may have been closed during the wait; the datagram in hand is then dropped.
      if (!socket->is_open()) co_return;
    }
    if (inbox->closed()) co_return;
  }
}

std::vector<udp::endpoint> resolved_endpoints(const udp::resolver::results_type& results) {
  std::vector<udp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return out;
}

}  // namespace

// Only the IPv6 branch sets the family, so this relies on a default IpAddress being IPv4. An IPv4
// address fills the first four bytes.
webrtc::IpAddress to_ip_address(const asio::ip::address& address) {
  webrtc::IpAddress out;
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
  // The scope id names the interface of a link-local IPv6 address; without it, to_endpoint could
  // not rebuild an endpoint that replies can be sent to.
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
  // Has to precede bind. It keeps the IPv6 socket from also claiming IPv4 traffic, so sockets of
  // both families can use the same port number.
  if (!ec && at.address().is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
    socket->set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    socket->non_blocking(true, ec);
  }
  if (!ec) socket->bind(at, ec);
  // Each step above runs only while ec is clear, so ec still holds the first failure here. Closing
  // with a separate code keeps it from being overwritten.
  if (ec) {
    boost::system::error_code ignored;
    socket->close(ignored);
    return base::fail(base::system_error(to_std(ec)));
  }
  return socket;
}

AsioRtcRuntime::AsioRtcRuntime(asio::any_io_executor executor, std::shared_ptr<RtcInbox> inbox,
                               std::function<std::vector<asio::ip::address>()> interfaces)
    : executor_(std::move(executor)), inbox_(std::move(inbox)), interfaces_(std::move(interfaces)) {}

std::vector<webrtc::IpAddress> AsioRtcRuntime::interface_addresses() {
  std::vector<webrtc::IpAddress> out;
  for (const auto& address : interfaces_()) out.push_back(to_ip_address(address));
  return out;
}

base::Result<RtcRuntime::Bound> AsioRtcRuntime::open_socket(const webrtc::IpAddress& ip) {
  // A strand per socket runs its receive task, wake-ups and close one at a time, even if several
  // threads run the executor.
  auto strand = asio::make_strand(executor_);
  auto socket = bind_udp_socket(strand, to_endpoint(webrtc::SocketAddress{ip, 0}));
  if (!socket) return base::fail(socket.error());
  boost::system::error_code ec;
  // The bind asked for port 0, so the system picked the port; it has to be read back before it can
  // be announced.
  const auto local = (*socket)->local_endpoint(ec);
  if (ec) {
    (*socket)->close(ec);
    return base::fail(base::system_error(to_std(ec)));
  }
  const auto local_address = to_socket_address(local);
  // Datagrams may reach the inbox from here on, even before the caller has the Bound value. Each
  // is tagged with local_address, which tells the consumer the socket it came in on.
  asio::co_spawn(strand, run_udp_receiver(*socket, local_address, inbox_), asio::detached);
  return Bound{std::make_shared<AsioDatagramSocket>(strand, *socket), local_address};
}

void AsioRtcRuntime::resolve_stun_server(const std::string& host, uint16_t port) {
  auto resolver = std::make_shared<udp::resolver>(executor_);
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, inbox = inbox_](const boost::system::error_code& ec, udp::resolver::results_type r) {
                            if (ec) return;
                            std::vector<webrtc::SocketAddress> found;
                            for (const auto& e : resolved_endpoints(r)) found.push_back(to_socket_address(e));
                            if (auto server = pick_stun_server_address(found))
                              (void)inbox->send_stun_server({*server});
                          });
}

void AsioRtcRuntime::resolve_local_candidate(const std::string& candidate, const std::string& phone,
                                             const std::string& sid) {
  const auto lookup = local_candidate_lookup(candidate);
  const auto give_up = [] { rtc_logger().info("couldn't resolve a phone's .local address; waiting for its checks"); };
  if (!lookup) {
    give_up();
    return;
  }
  auto resolver = std::make_shared<udp::resolver>(executor_);
  resolver->async_resolve(
      lookup->host, std::to_string(lookup->port),
      [resolver, inbox = inbox_, candidate, phone, sid, give_up](const boost::system::error_code& ec,
                                                                 udp::resolver::results_type r) {
        std::vector<webrtc::IpAddress> found;
        // A failed lookup leaves the list empty, for which rewrite_local_candidate returns none,
        // so errors and empty answers share the give-up path below.
        if (!ec)
          for (const auto& e : resolved_endpoints(r)) found.push_back(to_ip_address(e.address()));
        auto rewritten = rewrite_local_candidate(candidate, found);
        if (!rewritten) {
          give_up();
          return;
        }
        (void)inbox->send_command(rtc::Candidate{phone, sid, std::move(*rewritten)});
      });
}

std::optional<webrtc::IpAddress> AsioRtcRuntime::routed_local_address(const webrtc::SocketAddress& server) {
  // A plain socket outside the runtime: connecting a UDP socket sends
  // nothing, it only asks the system for the route.
  asio::io_context io;
  // The io_context is never run: open, bind, connect and local_endpoint all complete
  // synchronously.
  udp::socket probe(io);
  const auto to = to_endpoint(server);
  boost::system::error_code ec;
  probe.open(to.protocol(), ec);
  if (!ec) probe.bind(udp::endpoint(to.protocol(), 0), ec);
  if (!ec) probe.connect(to, ec);
  if (ec) return std::nullopt;
  // Connecting made the system choose a source address for this destination, which replaces the
  // wildcard address from the bind. Any failure means no known route, and choose_stun_base then
  // goes by family.
  const auto local = probe.local_endpoint(ec);
  if (ec) return std::nullopt;
  return to_ip_address(local.address());
}

TransactionId AsioRtcRuntime::random_transaction_id() {
  TransactionId id{};
  // RAND_bytes reports success as exactly 1; other values are failures.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The system source failed; a run still needs an id nobody can guess
    // easily, so fall back to the C++ one.
    std::random_device device;
    // Each call yields a full unsigned int, of which the low byte is kept.
    for (auto& b : id) b = static_cast<uint8_t>(device());
  }
  return id;
}

}  // namespace peer
