/*
 * Holds a WebSocket connection to the meeting point and reopens it with a growing delay. Each
 * attempt opens the socket, answers the server's challenge, waits for "ready", and then runs a
 * reader, a writer and a pinger together until the first of them ends. Outgoing texts arrive
 * through a channel whose sender is stored in PeerShared, with a hook that wakes the writer. That
 * sender is stored after the registrations are queued and removed when the attempt ends, so it
 * exists just while a ready connection can use it.
 */
#include "meeting.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "meeting_url.h"
#include "pairing.h"
#include "peer/crypto.h"
#include "phone_signal.h"

namespace peer {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using namespace net::experimental::awaitable_operators;

// Errors come back as values in a tuple, so a failed operation is handled where it happens instead
// of being thrown.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

constexpr uint16_t kReplacedCode = 4000;
constexpr uint16_t kRefusedKeyCode = 4001;
constexpr std::string_view kPing = R"({"t":"ping"})";
// How much of a server's "error" code and ref reaches the log.
constexpr size_t kLoggedValueLimit = 200;

const std::shared_ptr<spdlog::logger>& meeting_log() {
  static const auto log = base::log::get("peer::meeting");
  return log;
}

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Wakes the writer: rung on the strand, from a post when another thread
// queued a text.
class Doorbell {
 public:
  // The expiry is never reached, so a wait ends when ring() or a cancellation cancels it; cancel()
  // leaves the expiry in place for the next wait.
  explicit Doorbell(const net::any_io_executor& ex) : timer_(ex, net::steady_timer::time_point::max()) {}
  // The flag keeps a ring that comes while nobody waits, which cancel() alone would lose. Several
  // rings merge into one, so the woken side must look for all its work, not for one item.
  void ring() {
    rung_ = true;
    timer_.cancel();
  }
  awaitable<void> wait() {
    if (!rung_) co_await timer_.async_wait(nothrow);
    rung_ = false;
  }

 private:
  net::steady_timer timer_;
  bool rung_ = false;
};

// What the reader, the writer and the pinger of one ready connection share.
struct Live {
  // Owned through a shared_ptr so that the wake hook can hold a weak_ptr and find out that the
  // connection is gone.
  explicit Live(const net::any_io_executor& ex) : bell(std::make_shared<Doorbell>(ex)) {}
  std::shared_ptr<Doorbell> bell;
  MonotonicTime last_heard{};
  bool ping_due = false;
};

// Empties the sender slot when the attempt ends, however it ends, so the
// wake hook never outlives the connection's doorbell.
class SlotGuard {
 public:
  // An attempt that fails before "ready" never calls fill(), and then the destructor leaves the
  // slot alone.
  explicit SlotGuard(PeerShared& shared) : shared_(shared) {}
  ~SlotGuard() {
    if (filled_) shared_.set_meeting_sender(std::nullopt);
  }
  void fill(MeetingSender sender, std::function<void()> wake) {
    shared_.set_meeting_sender(std::move(sender), std::move(wake));
    filled_ = true;
  }

 private:
  PeerShared& shared_;
  bool filled_ = false;
};

bool cancelled(const net::cancellation_state& state) { return state.cancelled() != net::cancellation_type::none; }

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

// Ends when `deadline` has passed; the deadline may move later meanwhile.
awaitable<void> wait_until(const std::shared_ptr<std::chrono::steady_clock::time_point>& deadline) {
  // The loop is needed because the deadline can move while the timer sleeps. With a 15 s limit and
  // a ping heard at 10 s, the timer fires at 15 s, finds the deadline at 25 s and sleeps again.
  net::steady_timer timer(co_await net::this_coro::executor);
  while (std::chrono::steady_clock::now() < *deadline) {
    timer.expires_at(*deadline);
    auto [ec] = co_await timer.async_wait(nothrow);
    if (ec) co_return;
  }
}

std::string close_text(uint16_t code) { return fmt::format("the meeting point closed the connection ({})", code); }

bool end_of_stream(const beast::error_code& ec) {
  // A TLS server that drops TCP without close_notify ends the stream too.
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated;
}

// An IPv6 address needs brackets to keep its colons apart from the port's, and the scheme's
// default port is left out: "::1" with port 8080 gives "[::1]:8080", while a TLS host on 443 gives
// the bare name.
std::string host_header(const MeetingTarget& t) {
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return t.port == (t.tls ? "443" : "80") ? host : host + ":" + t.port;
}

base::Status reach_failure(std::string_view why) { return base::fail("can't reach the meeting point ({})", why); }

// Resolves, connects, does the TLS handshake when the socket has a TLS layer, then upgrades to
// WebSocket. It sets no overall time limit itself; run_on races it against a timer.
template <class Socket>
awaitable<base::Status> open_socket(Socket& ws, const MeetingTarget& target) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, nothrow);
  if (resolve_ec) co_return reach_failure(resolve_ec.message());
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, nothrow);
  if (connect_ec) co_return reach_failure(connect_ec.message());

  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    auto& tls = ws.next_layer();
    SSL* handle = tls.native_handle();
    beast::error_code not_ip;
    // Parsed just to tell a name from an address. A name is sent as SNI and matched against the
    // certificate's names; an address is matched against its IP entries and gets no SNI. Either
    // must be set before the handshake, which does the checking.
    net::ip::make_address(target.host, not_ip);
    if (not_ip) {
      if (SSL_set_tlsext_host_name(handle, target.host.c_str()) != 1 || SSL_set1_host(handle, target.host.c_str()) != 1)
        co_return reach_failure("the host name can't be checked");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str()) != 1) {
      co_return reach_failure("the address can't be checked");
    }
    tls.set_verify_mode(net::ssl::verify_peer);
    auto [tls_ec] = co_await tls.async_handshake(net::ssl::stream_base::client, nothrow);
    if (tls_ec) {
      // The handshake's own error is general; the verify result tells which certificate check
      // failed, if one did.
      const long verify = SSL_get_verify_result(handle);
      co_return reach_failure(verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tls_ec.message());
    }
  }

  auto [upgrade_ec] = co_await ws.async_handshake(host_header(target), target.path, nothrow);
  if (upgrade_ec) co_return reach_failure(upgrade_ec.message());
  co_return base::Status{};
}

// One text message of the handshake, read under `limit`; pings and byte
// messages restart the wait.
template <class Socket>
awaitable<base::Result<nlohmann::json>> next_meeting_message(Socket& ws, std::chrono::milliseconds limit) {
  auto deadline = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + limit);
  // The callback stays on the socket after this function returns, until the next one replaces it,
  // so it shares ownership of the deadline instead of pointing into this frame.
  ws.control_callback([deadline, limit](websocket::frame_type, beast::string_view) {
    *deadline = std::chrono::steady_clock::now() + limit;
  });
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto read = [&]() -> awaitable<beast::error_code> {
      auto [ec, n] = co_await ws.async_read(buffer, nothrow);
      co_return ec;
    };
    // Whichever side finishes first cancels the other, and both have stopped before this line goes
    // on, so the buffer is no longer in use. Index 1 means that the time ran out.
    auto outcome = co_await (read() || wait_until(deadline));
    if (outcome.index() == 1) co_return base::fail("the meeting point stopped answering");
    const beast::error_code ec = std::get<0>(outcome);
    if (ec == websocket::error::closed) {
      const uint16_t code = ws.reason().code;
      if (code == kRefusedKeyCode) co_return base::fail("the meeting point refused this vantry's key");
      co_return base::fail(close_text(code));
    }
    if (end_of_stream(ec)) co_return base::fail("the meeting point closed the connection");
    if (ec) co_return base::fail("meeting point connection failed: {}", ec.message());
    if (!ws.got_text()) {
      *deadline = std::chrono::steady_clock::now() + limit;
      continue;
    }
    // During the handshake broken JSON ends the attempt; read_loop, by contrast, skips it.
    try {
      co_return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    } catch (const nlohmann::json::exception& e) {
      co_return base::fail(base::Error("bad message from the meeting point").with_cause(base::Error(e.what())));
    }
  }
}

template <class Socket>
awaitable<base::Status> read_loop(Socket& ws, PeerShared& shared, Live& live) {
  // Control frames count as signs of life, so a server that answers with pongs alone isn't taken
  // for silent.
  ws.control_callback([&](websocket::frame_type, beast::string_view) { live.last_heard = shared.clock().monotonic(); });
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    live.last_heard = shared.clock().monotonic();
    if (ec == websocket::error::closed) {
      const uint16_t code = ws.reason().code;
      if (code == kReplacedCode) co_return base::fail("another copy of this vantry connected to the meeting point");
      co_return base::fail(close_text(code));
    }
    // The stream's end after "ready" is the reader's one successful result; a close frame is
    // reported as a failure with its code.
    if (end_of_stream(ec)) co_return base::Status{};
    if (ec) co_return base::fail("meeting point connection failed: {}", ec.message());
    if (!ws.got_text()) continue;
    // Parsing without exceptions gives a discarded value for bad JSON, so one broken message
    // doesn't cost a ready connection.
    const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_discarded()) continue;
    dispatch_meeting_message(shared, message);
  }
}

// After "ready" all writes go through this loop, pings included, because a Beast stream allows one
// outstanding write at a time. A due ping goes ahead of the next queued text.
template <class Socket>
awaitable<base::Status> write_loop(Socket& ws, PeerShared& shared, Live& live, base::Receiver<MeetingOutgoing>& queue) {
  ws.text(true);
  for (;;) {
    if (live.ping_due) {
      live.ping_due = false;
      auto [ec, n] = co_await ws.async_write(net::buffer(kPing), nothrow);
      if (ec) co_return base::fail(base::Error("pinging the meeting point").with_cause(base::Error(ec.message())));
    }
    MeetingOutgoing next;
    // A deadline of now turns this into a poll; a real wait here would block the strand and with
    // it the reader.
    switch (queue.recv_until(std::chrono::steady_clock::now(), next)) {
      case base::RecvStatus::Ok: {
        auto [ec, n] = co_await ws.async_write(net::buffer(next.text), nothrow);
        if (ec) co_return base::fail(base::Error("sending to the meeting point").with_cause(base::Error(ec.message())));
        // Reported after a successful write only, so a text whose write failed isn't counted as
        // sent.
        shared.meeting_message_written(next);
        break;
      }
      case base::RecvStatus::Closed:
        co_return base::fail("closed");
      case base::RecvStatus::Timeout:
        // A ring between the poll above and this wait is remembered by the bell, so a text queued
        // in that gap doesn't lie unsent.
        co_await live.bell->wait();
        break;
    }
  }
}

awaitable<base::Status> ping_loop(PeerShared& shared, Live& live) {
  const auto interval = shared.config().ping_interval;
  net::steady_timer timer(co_await net::this_coro::executor);
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    // Adding to the last tick instead of to the current time keeps the ticks from drifting.
    tick += interval;
    timer.expires_at(tick);
    auto [ec] = co_await timer.async_wait(nothrow);
    if (ec) co_return base::Status{};
    // Silence is looked at once per tick, so it can last almost four intervals before it is
    // noticed. With 20 s ticks and the last frame at 5 s, the tick at 60 s sees 55 s and passes;
    // the one at 80 s sees 75 s and ends the connection.
    if (shared.clock().monotonic() - live.last_heard > 3 * interval)
      co_return base::fail("the meeting point stopped answering");
    live.ping_due = true;
    live.bell->ring();
  }
}

// The pointer refers into `message` and is good only while that value lives unchanged. A missing
// key and a value that isn't a string both give null.
const std::string* text_at(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The registrations every "ready" rebuilds from the store: each stored
// phone, then each removal the meeting point has yet to hear of.
base::Status queue_registrations(PeerStore& store, const MeetingSender& queue) {
  for (const PhoneRecord& phone : VANTRY_TRY(store.list_phones()))
    queue.send({compact({{"t", "pairing.add"}, {"phone", phone.device_id}, {"pub", phone.pub}}), std::nullopt});
  // The members of a braced list are evaluated left to right, so the text is built from `id`
  // before `id` is moved away.
  for (std::string& id : VANTRY_TRY(store.pending_removals()))
    queue.send({compact({{"t", "pairing.remove"}, {"phone", id}}), std::move(id)});
  return {};
}

base::Status first_to_end(const std::array<std::size_t, 3>& order, const std::array<std::exception_ptr, 3>& errors,
                          std::array<base::Status, 3>& results) {
  // order[0] is the index of the loop that finished first. The others ended because they were then
  // cancelled, so their results say nothing about the cause. With order {1, 0, 2} the writer's
  // status is returned.
  const std::size_t first = order[0];
  if (!errors[first]) return std::move(results[first]);
  try {
    std::rethrow_exception(errors[first]);
  } catch (const std::exception& e) {
    return base::fail("meeting point connection failed: {}", e.what());
  }
}

// The "auth" answer to a challenge; none when the message isn't one.
std::optional<std::string> auth_answer(const Identity& me, const nlohmann::json& challenge) {
  // value() throws on anything but an object, hence the check before it. With a JSON default it
  // returns "t" whatever its type, so a number there compares unequal instead of throwing.
  if (!challenge.is_object() || challenge.value("t", nlohmann::json()) != "challenge") return std::nullopt;
  const std::string* nonce = text_at(challenge, "nonce");
  if (!nonce) return std::nullopt;
  // The signed text covers both the id and the server's nonce, so a signature answers one
  // challenge for one identity.
  const auto signature = sign_with_identity(me.private_key, auth_text(me.vantry_id, *nonce));
  return compact(
      {{"t", "auth"}, {"role", "vantry"}, {"id", me.vantry_id}, {"pub", me.public_key}, {"sig", encode_base64url(signature)}});
}

// The answer to "auth": "ready", or the failure that ends the attempt.
base::Status check_ready(const nlohmann::json& answer) {
  // An answer that isn't an object becomes null here and fails as "expected ready".
  const nlohmann::json type = answer.is_object() ? answer.value("t", nlohmann::json()) : nlohmann::json();
  if (type == "error") {
    const std::string* code = text_at(answer, "code");
    return base::fail("the meeting point refused this vantry ({})", code ? *code : "error");
  }
  if (type != "ready") return base::fail("expected ready from the meeting point");
  return {};
}

template <class Socket>
awaitable<base::Status> run_on(Socket& ws, PeerShared& shared, const MeetingOptions& options,
                               const MeetingTarget& target, SlotGuard& slot) {
  // A longer message makes the read fail, which ends the connection.
  ws.read_message_max(kMeetingMessageLimit);
  websocket::stream_base::timeout limits{};
  // Beast's own limit on the upgrade and on a close the server starts; the
  // connect limit below is the one that counts, so this one is longer.
  limits.handshake_timeout = 2 * options.timings.connect_limit;
  // Beast's idle timeout and pings are off because ping_loop watches for silence and sends its own
  // JSON pings.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);

  // A failed Status is still a returned value, not an exception, so it wins the race: a refused
  // connection is reported at once instead of after the full limit.
  auto opened = co_await (open_socket(ws, target) || sleep_for(options.timings.connect_limit));
  if (opened.index() == 1) co_return base::fail("the meeting point didn't answer");
  if (auto& status = std::get<0>(opened); !status) co_return std::move(status);

  auto challenge = co_await next_meeting_message(ws, options.timings.read_limit);
  if (!challenge) co_return base::fail(std::move(challenge).error());
  const auto auth = auth_answer(shared.identity(), *challenge);
  if (!auth) co_return base::fail("expected a challenge");
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(net::buffer(*auth), nothrow); ec) co_return base::fail(ec.message());

  auto answer = co_await next_meeting_message(ws, options.timings.read_limit);
  if (!answer) co_return base::fail(std::move(answer).error());
  if (auto accepted = check_ready(*answer); !accepted) co_return accepted;

  // "ready": registrations first, then the slot, so they go out before
  // anything else the phone link sends.
  auto [sender, queue] = base::channel<MeetingOutgoing>();
  if (auto queued = queue_registrations(shared.store(), sender); !queued) co_return queued;
  const auto ex = co_await net::this_coro::executor;
  Live live(ex);
  live.bell->ring();
  // The hook may run on another thread, and Doorbell has no lock, so the ring is posted to the
  // strand. A post that arrives after the connection has ended finds the weak_ptr empty and does
  // nothing.
  slot.fill(std::move(sender), [ex, bell = std::weak_ptr<Doorbell>(live.bell)] {
    net::post(ex, [bell] {
      if (auto b = bell.lock()) b->ring();
    });
  });
  // run_meeting_loop later reads this state to learn whether the attempt got as far as "ready".
  shared.set_meeting_state(MeetingState::Connected, std::nullopt);
  if (const auto ice = answer->find("iceServers"); ice != answer->end() && ice->is_array())
    (void)shared.send_rtc(rtc::IceServers{std::vector<nlohmann::json>(ice->begin(), ice->end())});
  // Without this a quiet server would be measured from the default time at the first tick and
  // could look silent for far too long.
  live.last_heard = shared.clock().monotonic();

  // The first loop to end cancels the other two, and the group completes when all three have
  // stopped. That is what lets them hold references to `live`, `queue` and `ws`. Each yields an
  // exception pointer and a status.
  auto [order, e0, r0, e1, r1, e2, r2] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, read_loop(ws, shared, live), net::deferred),
                                                      net::co_spawn(ex, write_loop(ws, shared, live, queue), net::deferred),
                                                      net::co_spawn(ex, ping_loop(shared, live), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::deferred);
  std::array<base::Status, 3> results{std::move(r0), std::move(r1), std::move(r2)};
  co_return first_to_end(order, {e0, e1, e2}, results);
}

// The JSON text of a server-given value, cut short for the log.
std::string logged_value(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  std::string text = compact(it == message.end() ? nlohmann::json() : *it);
  if (text.size() <= kLoggedValueLimit) return text;
  // Steps back from a UTF-8 continuation byte so that no character is split. If a three-byte
  // character fills bytes 199 to 201, byte 200 is a continuation and the cut moves to 199. The
  // loop reads text[200], which exists because the text is longer than the limit.
  size_t cut = kLoggedValueLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace

// Returns the current delay and doubles it for the next time, up to the maximum: from 1 s with a
// maximum of 30 s it gives 1, 2, 4, 8, 16, 30, 30. Being ready isn't enough for a reset, so a
// server that accepts and soon drops each connection still meets growing delays.
std::chrono::milliseconds MeetingBackoff::after_attempt(bool reached_ready, std::chrono::steady_clock::duration lasted) {
  if (reached_ready && lasted > stable_after_) delay_ = initial_;
  const auto delay = delay_;
  delay_ = std::min(2 * delay_, max_);
  return delay;
}

// Messages of an unknown type or with a missing or mistyped field are dropped without ending the
// connection.
void dispatch_meeting_message(PeerShared& shared, const nlohmann::json& message) {
  if (!message.is_object()) return;
  const std::string* type = text_at(message, "t");
  if (!type) return;
  if (*type == "error") {
    meeting_log()->info("meeting point error {} (ref {})", logged_value(message, "code"), logged_value(message, "ref"));
  } else if (*type == "presence") {
    const std::string* id = text_at(message, "id");
    if (!id) return;
    // Two checks: the store may fail, or it may hold no phone with this id. Either way the message
    // is ignored.
    auto phone = shared.store().get_phone(*id);
    if (!phone || !*phone) return;
    const auto seen = message.find("lastSeenAt");
    const std::string at = presence_seen_at(seen == message.end() ? nlohmann::json() : *seen, shared.clock().wall_millis());
    if (auto changed = shared.store().touch_last_seen(*id, at); changed && *changed)
      shared.send_event(events::PhonesChanged{});
  } else if (*type == "msg") {
    const std::string* from = text_at(message, "from");
    const std::string* kind = text_at(message, "kind");
    const std::string* body = text_at(message, "body");
    if (!from || !kind || !body) return;
    if (*kind == "signal") {
      handle_phone_signal(shared, *from, *body);
    } else if (*kind == "pair") {
      handle_pair_message(shared, *from, *body);
    }
  }
}

awaitable<base::Status> run_meeting_connection(PeerShared& shared, const MeetingOptions& options) {
  auto target = meeting_target(shared.config().meeting_url, shared.identity().vantry_id);
  if (!target) co_return base::fail(std::move(target).error());
  const auto ex = co_await net::this_coro::executor;
  // Declared before the socket and so destroyed after it; the slot is emptied on each way out,
  // exceptions included.
  SlotGuard slot(shared);
  if (target->tls) {
    const auto tls = meeting_tls_config(options);
    if (!tls) co_return reach_failure("the trusted certificates can't be read");
    TlsSocket ws(ex, *tls);
    co_return co_await run_on(ws, shared, options, *target, slot);
  }
  PlainSocket ws(ex);
  co_return co_await run_on(ws, shared, options, *target, slot);
}

awaitable<void> run_meeting_loop(std::shared_ptr<PeerShared> shared, MeetingOptions options) {
  const PeerConfig& config = shared->config();
  MeetingBackoff backoff(config.reconnect_initial, config.reconnect_max, options.timings.stable_after);
  net::steady_timer sleep(co_await net::this_coro::executor);
  try {
    for (;;) {
      // Passes the previous error on, so it stays visible while the next attempt runs.
      shared->set_meeting_state(MeetingState::Connecting, shared->status().error);
      const MonotonicTime start = shared->clock().monotonic();
      const base::Status result = co_await run_meeting_connection(*shared, options);
      // A cancelled attempt returns here too, and must not be logged or shown as a lost
      // connection.
      if (cancelled(co_await net::this_coro::cancellation_state)) co_return;
      const std::string end = result ? "the meeting point closed the connection" : result.error().display();
      shared->set_meeting_sender(std::nullopt);
      // Has to be read before the state becomes Offline below, which would erase the answer.
      const bool reached_ready = shared->status().meeting == MeetingState::Connected;
      meeting_log()->info("meeting point: {}", end);
      shared->set_meeting_state(MeetingState::Offline, end);
      // The time is counted from the start of the attempt, so connecting and the handshake are
      // part of it.
      sleep.expires_after(backoff.after_attempt(reached_ready, shared->clock().monotonic() - start));
      co_await sleep.async_wait(nothrow);
      if (cancelled(co_await net::this_coro::cancellation_state)) co_return;
    }
  } catch (const boost::system::system_error& e) {
    // An operation begun after the cancellation throws; that is the stop.
    if (e.code() != net::error::operation_aborted) throw;
  }
}

}  // namespace peer
