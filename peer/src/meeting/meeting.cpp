/*
 * Moves data between a WebSocket to the meeting point and the Link, which makes the decisions:
 * what happens on the socket is passed on as a loop.turn() that calls one of its methods.
 * run_meeting_loop makes one connection per attempt and sleeps for as long as the Link asks. While
 * connected, a reader passes messages in and a writer sends what the Link hands out, sleeping on a
 * Doorbell when there is nothing. Both loops stop once ended() reports an end, be it the Link's
 * own or the loss of the Link.
 */
#include "meeting/meeting.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/tls_host.h"
#include "meeting/meeting_url.h"

namespace peer {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using namespace net::experimental::awaitable_operators;

// Errors arrive as tuple values, so they can be passed to the Link in a turn instead of unwinding
// the coroutine.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Wakes the writer: rung by the loop after every turn.
class Doorbell {
 public:
  explicit Doorbell(const net::any_io_executor& ex) : timer_(ex) {}
  // The flag keeps a ring made while the writer is busy with a write; the next wait() then returns
  // at once.
  void ring() {
    rung_ = true;
    timer_.cancel();
  }
  awaitable<void> wait() {
    if (!rung_) {
      timer_.expires_at(net::steady_timer::time_point::max());
      co_await timer_.async_wait(nothrow);
    }
    rung_ = false;
  }

 private:
  net::steady_timer timer_;
  bool rung_ = false;
};

// How the connection ended; none while it runs. A loop without its Link
// is stopping.
std::optional<base::Status> ended(LinkLoop& loop) {
  if (!loop.attached()) return base::Status(base::fail("closed"));
  return loop.link().meeting_ended();
}

// Read at once into the buffer; a message is read in such pieces.
constexpr size_t kReadPiece = 64 * 1024;

bool cancelled(const net::cancellation_state& state) { return state.cancelled() != net::cancellation_type::none; }

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

bool end_of_stream(const beast::error_code& ec) {
  // A TLS server that drops TCP without close_notify ends the stream too.
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated;
}

// Brackets an IPv6 address and leaves out the scheme's default port: "::1" on 443 with TLS gives
// "[::1]", on 8443 "[::1]:8443".
std::string host_header(const MeetingTarget& t) {
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return t.port == (t.tls ? "443" : "80") ? host : host + ":" + t.port;
}

base::Status reach_failure(std::string_view why) { return base::fail("can't reach the meeting point ({})", why); }

// The host's addresses, waited for without blocking the loop; a cancelled
// wait leaves the lookup to end on its own thread.
awaitable<base::Result<Addresses>> look_up(NameLookups& lookups, const std::string& host) {
  const auto lookup = lookups.start(host);
  // The answer may be there already, and then no descriptor is needed.
  if (auto answer = lookup->answer()) co_return std::move(*answer);
  net::posix::stream_descriptor ready(co_await net::this_coro::executor);
  boost::system::error_code ec;
  // The stream_descriptor closes what it owns when destroyed, so it gets a duplicate and the
  // lookup keeps its own descriptor.
  ready.assign(::dup(lookup->ready_fd()), ec);
  if (ec) co_return base::fail("{}", ec.message());
  auto [wait_ec] = co_await ready.async_wait(net::posix::stream_descriptor::wait_read, nothrow);
  if (wait_ec) co_return base::fail("{}", wait_ec.message());
  if (auto answer = lookup->answer()) co_return std::move(*answer);
  co_return base::fail("the name lookup gave no answer");
}

template <class Socket>
awaitable<base::Status> open_socket(Socket& ws, const MeetingTarget& target, NameLookups& lookups) {
  uint16_t port = 0;
  const char* const port_end = target.port.data() + target.port.size();
  // The whole text must be a number that fits 16 bits: "65536" gives an error code, and "80a"
  // stops before the end.
  if (auto [end, ec] = std::from_chars(target.port.data(), port_end, port); ec != std::errc{} || end != port_end)
    co_return reach_failure("the port is out of range");
  const auto found = co_await look_up(lookups, target.host);
  if (!found) co_return reach_failure(found.error().display());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : *found) endpoints.emplace_back(address, port);
  // Tries the addresses in order until one accepts.
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, nothrow);
  if (connect_ec) co_return reach_failure(connect_ec.message());

  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    auto& tls = ws.next_layer();
    SSL* handle = tls.native_handle();
    // Must come before the handshake, which checks the certificate against the host set here. A
    // returned value is the reason it couldn't be set.
    if (auto unchecked = base::expect_tls_host(handle, target.host)) co_return reach_failure(*unchecked);
    tls.set_verify_mode(net::ssl::verify_peer);
    auto [tls_ec] = co_await tls.async_handshake(net::ssl::stream_base::client, nothrow);
    if (tls_ec) {
      // Names the certificate check that failed, where the handshake's error would be general.
      const long verify = SSL_get_verify_result(handle);
      co_return reach_failure(verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tls_ec.message());
    }
  }

  auto [upgrade_ec] = co_await ws.async_handshake(host_header(target), target.path, nothrow);
  if (upgrade_ec) co_return reach_failure(upgrade_ec.message());
  co_return base::Status{};
}

// A message longer than kMeetingMessageLimit is read to its end and
// dropped: no more of it than the limit and one piece is ever held.
template <class Socket>
awaitable<void> read_loop(Socket& ws, LinkLoop& loop) {
  beast::flat_buffer buffer;
  // Errors don't leave the loop directly: the turn below reports them, and this condition then
  // asks whether the connection has ended.
  while (!ended(loop)) {
    buffer.clear();
    uint64_t size = 0;
    bool too_long = false;
    beast::error_code ec;
    do {
      auto [piece_ec, n] = co_await ws.async_read_some(buffer, kReadPiece, nothrow);
      ec = piece_ec;
      // Counts dropped bytes too, so the Link is told the full length, and once past the limit
      // each later piece is cleared as well.
      size += n;
      if (ec) break;
      if (size > kMeetingMessageLimit) {
        too_long = true;
        buffer.clear();
      }
    } while (!ws.is_message_done());
    // Errors are looked at before too_long, so a stream that breaks in the middle of an oversized
    // message is reported as broken, not as a dropped message.
    if (ec == websocket::error::closed) {
      loop.turn([code = ws.reason().code](Link& link, Instant now) { link.meeting_closed(now, code); });
    } else if (end_of_stream(ec)) {
      loop.turn([](Link& link, Instant now) { link.meeting_stream_ended(now); });
    } else if (ec) {
      loop.turn([why = ec.message()](Link& link, Instant now) { link.meeting_failed(now, why); });
    } else if (too_long) {
      loop.turn([size](Link& link, Instant now) { link.meeting_message_dropped(now, size); });
    } else if (!ws.got_text()) {
      // A byte message isn't passed on, but still counts as a frame heard.
      loop.turn([](Link& link, Instant now) { link.meeting_frame(now); });
    } else {
      loop.turn([text = beast::buffers_to_string(buffer.data())](Link& link, Instant now) {
        link.meeting_text(now, text);
      });
    }
  }
}

template <class Socket>
awaitable<void> write_loop(Socket& ws, LinkLoop& loop, Doorbell& bell) {
  ws.text(true);
  for (;;) {
    // Checked again on each pass, because the Link can be detached while a write is awaited.
    while (loop.attached()) {
      auto next = loop.link().meeting_next_transmit();
      if (!next) break;
      auto [ec, n] = co_await ws.async_write(net::buffer(next->text), nothrow);
      if (ec)
        loop.turn([&](Link& link, Instant now) { link.meeting_write_failed(now, *next, ec.message()); });
      else
        loop.turn([&](Link& link, Instant now) { link.meeting_written(now, *next); });
    }
    // Looked at after the drain and not within it, so this loop writes what the Link still hands
    // out before it returns.
    if (ended(loop)) co_return;
    co_await bell.wait();
  }
}

template <class Socket>
awaitable<base::Status> run_on(Socket& ws, LinkLoop& loop, const MeetingOptions& options, const MeetingTarget& target) {
  // Messages are measured as they are read (read_loop).
  ws.read_message_max(0);
  websocket::stream_base::timeout limits{};
  // Beast's own limit on the upgrade and on a close the server starts; the
  // connect limit below is the one that counts, so this one is longer.
  limits.handshake_timeout = 2 * options.timings.connect_limit;
  // Beast neither pings nor times out a quiet stream here; what is heard reaches the Link as
  // turns.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);

  // A failed Status is a plain value and wins the race, so a refusal is reported without waiting
  // for the limit. options.lookups must not be null.
  auto opened = co_await (open_socket(ws, target, *options.lookups) || sleep_for(options.timings.connect_limit));
  if (opened.index() == 1) co_return base::fail("the meeting point didn't answer");
  if (auto& status = std::get<0>(opened); !status) co_return std::move(status);

  const auto ex = co_await net::this_coro::executor;
  Doorbell bell(ex);
  // The hook refers to a local, so it is taken back below before this function returns. It is set
  // before the first turn, whose ring the bell then remembers for the writer.
  loop.set_meeting_bell([&bell] { bell.ring(); });
  loop.turn([](Link& link, Instant now) { link.meeting_opened(now); });
  ws.control_callback([&](websocket::frame_type, beast::string_view) {
    loop.turn([](Link& link, Instant now) { link.meeting_frame(now); });
  });

  // The first loop to end cancels the other, and the group completes when both have stopped, so
  // nothing waits on the bell after this.
  auto [order, e0, e1] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, read_loop(ws, loop), net::deferred),
                                                      net::co_spawn(ex, write_loop(ws, loop, bell), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::deferred);
  // The socket outlives this frame, so the callback is removed with it.
  ws.control_callback();
  loop.set_meeting_bell({});
  // An end known to the Link takes precedence over an exception from either loop.
  if (auto end = ended(loop)) co_return *end;
  // Taken from the loop that finished first; an exception in the other may be no more than its
  // cancellation.
  const std::exception_ptr error = order[0] == 0 ? e0 : e1;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    co_return base::fail("meeting point connection failed: {}", e.what());
  }
  co_return base::fail("closed");
}

}  // namespace

awaitable<base::Status> run_meeting_connection(LinkLoop& loop, const MeetingOptions& options) {
  // link() is used below, so a loop that has lost its Link stops here.
  if (!loop.attached()) co_return base::fail("closed");
  auto target = meeting_target(loop.link().config().meeting_url, loop.link().identity().vantry_id);
  if (!target) co_return base::fail(std::move(target).error());
  const auto ex = co_await net::this_coro::executor;
  if (target->tls) {
    const auto tls = meeting_tls_config(options);
    if (!tls) co_return reach_failure("the trusted certificates can't be read");
    TlsSocket ws(ex, *tls);
    co_return co_await run_on(ws, loop, options, *target);
  }
  PlainSocket ws(ex);
  co_return co_await run_on(ws, loop, options, *target);
}

// The loop is held by reference and must outlive this coroutine; the options are copied into its
// frame.
awaitable<void> run_meeting_loop(LinkLoop& loop, MeetingOptions options) {
  net::steady_timer sleep(co_await net::this_coro::executor);
  try {
    for (;;) {
      loop.turn([](Link& link, Instant now) { link.meeting_attempt_begins(now); });
      const base::Status result = co_await run_meeting_connection(loop, options);
      if (cancelled(co_await net::this_coro::cancellation_state)) co_return;
      // The Link gets the result and chooses the delay, so no backoff is kept here. A cancelled
      // attempt returns above and skips this turn.
      const auto delay = loop.turn([&](Link& link, Instant now) { return link.meeting_attempt_ends(now, result); });
      sleep.expires_after(delay);
      co_await sleep.async_wait(nothrow);
      // The timer's error was ignored, so this check is what tells a cancelled sleep from a
      // finished one.
      if (cancelled(co_await net::this_coro::cancellation_state)) co_return;
    }
  } catch (const boost::system::system_error& e) {
    // An operation begun after the cancellation throws; that is the stop.
    if (e.code() != net::error::operation_aborted) throw;
  }
}

}  // namespace peer
