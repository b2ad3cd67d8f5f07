#include "support/meeting_standin.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace peer_test {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;

// Awaiting with this token gives the error code as the first part of a tuple instead of throwing,
// so a closed socket is an ordinary result that the coroutines check.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// High half of each byte first, in lower case: 0xa3 gives "a3". The id check compares this text
// exactly, so the case matters.
std::string hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Strict and unpadded: the standard alphabet's '+' and '/' and a '=' are refused, so a client that
// sends plain base64 fails here.
std::optional<std::string> from_base64url(const std::string& text) {
  std::string b64 = text;
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // The missing padding follows from the length: 87 characters leave 3 over and need 1, 86 leave 2
  // and need 2. One character left over would need 3, which no encoding gives, so it is refused.
  const size_t pad = (4 - b64.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes, so they are cut off here: 87 characters
  // padded to 88 decode to 66 bytes, less 1 gives the 65 of a public point.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string random_nonce() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

// One thing for a connection's writer to do, in order.
struct Out {
  enum Kind { Text, Binary, Ping, Close, Drop };
  // `data` counts for Text and Binary only and `code` for Close only; a Close without a code sends
  // a close frame that carries none.
  Out(Kind k, std::string d = {}, std::optional<uint16_t> c = std::nullopt) : kind(k), data(std::move(d)), code(c) {}
  Kind kind;
  std::string data;
  std::optional<uint16_t> code;
};

// A timer used as a signal between coroutines of one connection.
class Signal {
 public:
  // The expiry is never reached, so a wait ends only when notify cancels it.
  explicit Signal(const net::any_io_executor& ex) : timer_(ex, net::steady_timer::time_point::max()) {}
  // Wakes only a wait already in progress; nothing is remembered for a later one. Each waiter
  // therefore tests its condition in a loop before it waits, and as all run on one thread nothing
  // can change between the test and the wait.
  void notify() { timer_.cancel(); }
  awaitable<void> wait() { co_await timer_.async_wait(nothrow); }

 private:
  net::steady_timer timer_;
};

}  // namespace

std::vector<nlohmann::json> DesktopRecord::messages() const {
  std::vector<nlohmann::json> out;
  for (const auto& t : texts) {
    // Parsing without exceptions: a text that is not JSON is left out, so positions here can
    // differ from those in `texts`.
    auto j = nlohmann::json::parse(t, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Checks a log-in in three steps: the key and signature have the right form, the id belongs to the
// key, and the signature over id and nonce verifies. The nonce ties the answer to one challenge.
bool standin_auth_valid(const std::string& id, const std::string& pub, const std::string& sig, const std::string& nonce) {
  const auto point = from_base64url(pub);
  const auto signature = from_base64url(sig);
  // The point must be uncompressed P-256: the byte 0x04, then 32 bytes each of x and y, 65 in all.
  // The signature is r and s as 32 bytes each, 64 in all.
  if (!point || point->size() != 65 || (*point)[0] != 0x04 || !signature || signature->size() != 64) return false;
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(point->data()), point->size(), digest);
  // An id is the first 16 bytes of the SHA-256 of the point, as 32 hex digits, so nobody can log
  // in under an id with another key.
  if (hex(digest, 16) != id) return false;

  bool valid = false;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* key_ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // A point that OpenSSL does not accept as a key on the curve fails here; `valid` stays false and
  // the frees below still run.
  if (key_ctx && EVP_PKEY_fromdata_init(key_ctx) == 1 &&
      EVP_PKEY_fromdata(key_ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    ECDSA_SIG* ecdsa = ECDSA_SIG_new();
    const auto* raw = reinterpret_cast<const unsigned char*>(signature->data());
    // The signature object takes over both numbers, so ECDSA_SIG_free below releases them too;
    // freeing them separately would be a double free.
    ECDSA_SIG_set0(ecdsa, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // EVP_DigestVerify wants the signature in DER, not as raw r and s. With a null `der` OpenSSL
    // allocates the buffer, hence the OPENSSL_free.
    const int der_len = i2d_ECDSA_SIG(ecdsa, &der);
    const std::string message = "vt-meet-login\n" + id + "\n" + nonce;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    valid = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(ecdsa);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(key_ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return valid;
}

// Everything below runs on the stand-in's one thread, except what is
// guarded by `lock`.
struct MeetingStandin::Impl {
  struct Conn {
    virtual ~Conn() = default;
    virtual void send(Out out) = 0;
    virtual void kill() = 0;
  };
  template <class Ws>
  struct Session;

  net::io_context io;  // first: the sockets and timers below go before it
  // Keeps the thread running while nothing listens (away).
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  StandinOptions options;
  std::optional<net::ssl::context> tls;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  // Stand-in thread only.
  std::vector<std::weak_ptr<Conn>> conns;
  // Indices only grow, so walking this map backwards meets the newest desktop first. Entries stay
  // after a connection ends; the weak pointer then gives nothing.
  std::map<size_t, std::weak_ptr<Conn>> desktop_conns;  // by record index
  std::map<size_t, std::string> ready_desktops;         // record index -> vantry id
  // One connection for each device id: a phone that connects again replaces its older entry.
  std::map<std::string, std::weak_ptr<Conn>> phones;
  std::vector<tcp::socket> held;  // never upgraded

  mutable std::mutex lock;  // guards the members below
  mutable std::condition_variable changed;
  std::vector<DesktopRecord> records;
  std::deque<standin::Script> scripts;
  standin::Script default_script{standin::Challenge{}, standin::Auth{}, standin::Ready{}};
  std::function<void(const nlohmann::json&)> event;

  void emit(const nlohmann::json& e) {
    std::function<void(const nlohmann::json&)> callback;
    {
      std::lock_guard guard(lock);
      callback = event;
    }
    if (callback) callback(e);
  }

  // Queued scripts are used up one for each desktop connection, oldest first; once they run out
  // the default is copied for each further one.
  standin::Script next_script() {
    std::lock_guard guard(lock);
    if (scripts.empty()) return default_script;
    auto s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  void listen() {
    // The port is 0 the first time, so the system picks a free one. It is stored below, and a
    // later listen binds the same port again, which keeps the URL a client already holds good.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    // Lets the same port be bound again although connections from before may still linger in the
    // system.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(io, accept_loop(this), net::detached);
  }

  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(nothrow);
      // Closing the acceptor in stop_all ends the loop here; the next listen starts a new one.
      if (ec) co_return;
      if (self->options.never_upgrade) {
        // Keeping the socket open but never reading it lets the client connect and then wait for
        // an upgrade answer that does not come.
        self->held.push_back(std::move(socket));
        continue;
      }
      self->start(std::move(socket));
    }
  }

  void start(tcp::socket socket);

  // Goes to the desktops that are ready at this moment; one that becomes ready later is not told
  // of phones already connected.
  void presence(const std::string& device_id, bool online) {
    const std::string text = nlohmann::json{{"t", "presence"}, {"id", device_id}, {"online", online}}.dump();
    for (const auto& [index, vantry] : ready_desktops)
      if (auto c = desktop_conns[index].lock()) c->send({Out::Text, text});
  }

  // Only `kind` and `body` are passed on, as null when missing. `from` is the id in the sender's
  // path, so a message cannot name another sender.
  static nlohmann::json relayed(const std::string& from, const nlohmann::json& send) {
    return {{"t", "msg"}, {"from", from}, {"kind", send.value("kind", nlohmann::json())},
            {"body", send.value("body", nlohmann::json())}};
  }

  // A phone's "send" goes to the newest ready desktop of that vantry id.
  void from_phone(const std::string& device_id, const nlohmann::json& message) {
    // Text that was not JSON arrives as a discarded value, which is not an object, and is dropped
    // here as well.
    if (!message.is_object() || message.value("t", nlohmann::json()) != "send") return;
    const auto to = message.value("to", nlohmann::json());
    for (auto it = ready_desktops.rbegin(); it != ready_desktops.rend(); ++it) {
      if (it->second != to) continue;
      if (auto c = desktop_conns[it->first].lock()) c->send({Out::Text, relayed(device_id, message).dump()});
      // The search stops at the newest match even if its connection is gone; the message is then
      // dropped, not given to an older desktop. With records 0 and 2 ready under one id, only 2 is
      // tried.
      return;
    }
  }

  // The caller has already found `t` to be "send", so the message is an object, as value()
  // requires. Without such a phone connected the message is dropped silently.
  void from_desktop(const std::string& vantry_id, const nlohmann::json& message) {
    const auto to = message.value("to", nlohmann::json());
    if (!to.is_string()) return;
    if (auto it = phones.find(to.get<std::string>()); it != phones.end())
      if (auto c = it->second.lock()) c->send({Out::Text, relayed(vantry_id, message).dump()});
  }

  // Records, scripts and the port are kept, so after a restart the record indices go on from where
  // they were. The sessions clear their own map entries when their reads fail.
  void stop_all() {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : conns)
      if (auto c = weak.lock()) c->kill();
    conns.clear();
    for (auto& s : held) s.close(ignored);
    held.clear();
  }

  std::shared_ptr<Conn> newest_desktop() {
    for (auto it = desktop_conns.rbegin(); it != desktop_conns.rend(); ++it)
      if (auto c = it->second.lock()) return c;
    return nullptr;
  }

  // Runs `f` on the stand-in's thread and waits for it.
  template <class F>
  auto on_thread(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    net::post(io, [&task] { task(); });
    return result.get();
  }
};

template <class Ws>
struct MeetingStandin::Impl::Session : Conn, std::enable_shared_from_this<Session<Ws>> {
  // The further arguments build the WebSocket stream: the socket, and for TLS the context as well.
  // `impl` is declared before the signals because they take its executor.
  template <class... Args>
  explicit Session(Impl* owner, Args&&... args)
      : impl(owner), ws(std::forward<Args>(args)...), wake(impl->io.get_executor()),
        auth_arrived(impl->io.get_executor()) {}

  Impl* impl;
  Ws ws;
  std::deque<Out> queue;
  Signal wake;
  Signal auth_arrived;
  bool closed = false;
  bool is_desktop = false;
  std::string id;      // vantry id or device id, from the path
  size_t record = 0;   // desktop only
  std::string nonce;
  std::optional<nlohmann::json> auth;

  // Only queues, as Beast allows one write at a time on a stream; write_loop is the one place that
  // writes messages. After the end of the connection what is sent is dropped.
  void send(Out out) override {
    if (closed) return;
    queue.push_back(std::move(out));
    wake.notify();
  }
  void kill() override {
    // Set before the signals below, so that the writer and the script find it set when they wake
    // and finish. The socket goes without a close frame, as on a lost connection.
    closed = true;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    wake.notify();
    auth_arrived.notify();
  }

  // The coroutine holds the shared pointer, and that keeps the session alive; Impl has only weak
  // ones.
  static awaitable<void> run(std::shared_ptr<Session> self) {
    auto& lowest = beast::get_lowest_layer(self->ws);
    // Limits the TLS handshake and the reading of the request together to ten seconds, so a silent
    // client does not hold a session for good.
    lowest.expires_after(std::chrono::seconds(10));
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto [ec] = co_await self->ws.next_layer().async_handshake(net::ssl::stream_base::server, nothrow);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read as plain HTTP first, because its path decides who is calling and whether
    // to upgrade at all; it is then handed to async_accept.
    if (auto [ec, n] = co_await http::async_read(self->ws.next_layer(), buffer, request, nothrow); ec) co_return;
    const std::string target(request.target());
    const auto id_in = [&](std::string_view prefix) -> std::optional<std::string> {
      constexpr std::string_view suffix = "/connect";
      // The length test demands an id of at least one character and keeps prefix and suffix from
      // overlapping: "/v1/vantrys/ab/connect" gives "ab", "/v1/vantrys//connect" gives nothing. A
      // query after the path fails the suffix test.
      if (target.size() <= prefix.size() + suffix.size() || target.rfind(prefix, 0) != 0 ||
          target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
      std::string id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
      if (id.find('/') != std::string::npos) return std::nullopt;
      return id;
    };
    if (auto v = id_in("/v1/vantrys/")) {
      self->is_desktop = true;
      self->id = *v;
    } else if (auto p = id_in("/v1/phones/")) {
      self->id = *p;
    } else {
      http::response<http::string_body> missing{http::status::not_found, request.version()};
      missing.prepare_payload();
      co_await http::async_write(self->ws.next_layer(), missing, nothrow);
      co_return;
    }
    // The WebSocket stream keeps its own timeouts from here on; the TCP stream's deadline left
    // running would cut the connection ten seconds after it began.
    lowest.expires_never();
    // Five seconds for the handshake, no idle limit and no pings of its own, so the pings a client
    // sees come from the script.
    self->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    self->ws.read_message_max(64 << 20);
    self->ws.auto_fragment(false);  // a message is one frame, its size in the first bytes
    if (auto [ec] = co_await self->ws.async_accept(request, nothrow); ec) co_return;

    Impl& impl = *self->impl;
    impl.conns.push_back(self);
    if (self->is_desktop) {
      std::lock_guard guard(impl.lock);
      self->record = impl.records.size();
      impl.records.push_back(DesktopRecord{self->id, std::nullopt, {}, true});
      impl.desktop_conns[self->record] = self;
      impl.changed.notify_all();
    } else {
      impl.phones[self->id] = self;
      impl.presence(self->id, true);
    }
    net::co_spawn(impl.io, write_loop(self), net::detached);
    if (self->is_desktop) net::co_spawn(impl.io, run_script(self, impl.next_script()), net::detached);
    // Returns when the connection is over, whichever side ended it; the clean-up after it is
    // therefore the one place where a session leaves the maps.
    co_await read_loop(self);

    self->closed = true;
    // Without these two the writer or a script waiting for the log-in would sleep on and keep the
    // session alive.
    self->wake.notify();
    self->auth_arrived.notify();
    if (self->is_desktop) {
      impl.ready_desktops.erase(self->record);
      std::lock_guard guard(impl.lock);
      impl.records[self->record].open = false;
      impl.changed.notify_all();
    } else if (auto it = impl.phones.find(self->id); it != impl.phones.end() && it->second.lock() == self) {
      // Reached only if the entry is still this session. When the phone has already connected
      // again, the end of the old connection must neither remove the new one nor report the phone
      // offline.
      impl.phones.erase(it);
      impl.presence(self->id, false);
    }
  }

  static awaitable<void> read_loop(std::shared_ptr<Session> self) {
    Impl& impl = *self->impl;
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await self->ws.async_read(buffer, nothrow);
      if (ec) co_return;
      // Binary messages are read and ignored, from phones and desktops alike.
      if (!self->ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      const auto message = nlohmann::json::parse(text, nullptr, false);
      if (!self->is_desktop) {
        impl.from_phone(self->id, message);
        continue;
      }
      {
        std::lock_guard guard(impl.lock);
        // The raw text is kept before it is judged, so a test can also see texts that are not
        // JSON.
        impl.records[self->record].texts.push_back(text);
        impl.changed.notify_all();
      }
      if (message.is_discarded()) continue;
      const auto type = message.is_object() ? message.value("t", nlohmann::json()) : nlohmann::json();
      // Only the first "auth" goes to the script, and it is kept even if the script has not
      // reached its Auth step. A later one is reported as an event like other messages.
      if (type == "auth" && !self->auth) {
        self->auth = message;
        self->auth_arrived.notify();
        continue;
      }
      if (type != "ping") impl.emit({{"event", "desktop"}, {"message", message}});
      // A "send" before the Ready step is still recorded and reported, but reaches no phone.
      if (type == "send" && impl.ready_desktops.count(self->record)) impl.from_desktop(self->id, message);
    }
  }

  static awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->closed) {
      if (self->queue.empty()) {
        co_await self->wake.wait();
        continue;
      }
      // Moved into a local that lives across the write, because net::buffer only points at the
      // data and the queue may change meanwhile.
      Out out = std::move(self->queue.front());
      self->queue.pop_front();
      beast::error_code ec;
      switch (out.kind) {
        case Out::Text:
        case Out::Binary: {
          self->ws.text(out.kind == Out::Text);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(net::buffer(out.data), nothrow);
          break;
        }
        case Out::Ping:
          std::tie(ec) = co_await self->ws.async_ping({}, nothrow);
          break;
        case Out::Close: {
          websocket::close_reason reason;
          if (out.code) reason.code = *out.code;
          std::tie(ec) = co_await self->ws.async_close(reason, nothrow);
          break;
        }
        case Out::Drop: {
          beast::error_code ignored;
          // Ends the sending side with no close frame, so the client sees the stream stop short.
          // The read loop goes on until the client closes too.
          beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
      }
      if (ec) co_return;
    }
  }

  // Plays the steps in order and looks for the end of the connection before each. Sending steps
  // only queue, so the script can run ahead of what is on the wire.
  static awaitable<void> run_script(std::shared_ptr<Session> self, standin::Script script) {
    Impl& impl = *self->impl;
    net::steady_timer timer(impl.io);
    for (const auto& step : script) {
      if (self->closed) co_return;
      if (std::holds_alternative<standin::Challenge>(step)) {
        // A further Challenge step replaces the nonce, and the log-in is checked against the
        // latest one.
        self->nonce = random_nonce();
        self->send({Out::Text, nlohmann::json{{"t", "challenge"}, {"nonce", self->nonce}}.dump()});
      } else if (auto* text = std::get_if<standin::Text>(&step)) {
        self->send({Out::Text, text->text});
      } else if (auto* bytes = std::get_if<standin::Binary>(&step)) {
        self->send({Out::Binary, bytes->bytes});
      } else if (auto* pings = std::get_if<standin::Pings>(&step)) {
        for (int i = 0; i < pings->count && !self->closed; ++i) {
          // The first ping goes at once and the pause comes between pings: 3 pings every 100 ms go
          // at about 0, 100 and 200 ms.
          if (i > 0) {
            timer.expires_after(pings->every);
            co_await timer.async_wait(nothrow);
          }
          self->send({Out::Ping, {}});
        }
      } else if (std::holds_alternative<standin::Auth>(step)) {
        while (!self->auth && !self->closed) co_await self->auth_arrived.wait();
        // The wait also ends when the connection does; without a log-in there is nothing to judge,
        // and the record's `auth_valid` stays unset.
        if (!self->auth) co_return;
        const nlohmann::json& a = *self->auth;
        // A field that is missing or not a string reads as empty, so a malformed log-in fails the
        // check instead of throwing.
        const auto text = [&](const char* key) { return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : ""; };
        // The id must also be the one in the path; a valid log-in for another id is refused.
        const bool valid = text("role") == "vantry" && text("id") == self->id &&
                           standin_auth_valid(text("id"), text("pub"), text("sig"), self->nonce);
        {
          std::lock_guard guard(impl.lock);
          impl.records[self->record].auth_valid = valid;
          impl.changed.notify_all();
        }
        impl.emit({{"event", "auth"}, {"id", self->id}, {"valid", valid}});
        if (!valid) {
          // The refusal ends the script, so the steps after it, Ready among them, are not played.
          self->send({Out::Close, {}, 4001});
          co_return;
        }
      } else if (auto* ready = std::get_if<standin::Ready>(&step)) {
        nlohmann::json message = {{"t", "ready"}};
        if (!ready->ice_servers.is_null()) message["iceServers"] = ready->ice_servers;
        self->send({Out::Text, message.dump()});
        // From here on phones' messages and presence reach this desktop; they queue behind the
        // "ready" just sent. No log-in is required: a script without an Auth step gets here too.
        impl.ready_desktops[self->record] = self->id;
      } else if (auto* close = std::get_if<standin::Close>(&step)) {
        self->send({Out::Close, {}, close->code});
      } else if (std::holds_alternative<standin::Drop>(step)) {
        self->send({Out::Drop, {}});
      } else if (auto* wait = std::get_if<standin::Wait>(&step)) {
        timer.expires_after(wait->time);
        co_await timer.async_wait(nothrow);
      }
    }
  }
};

// The stream type differs with and without TLS, so each branch builds its own Session; both are
// reached later through Conn.
void MeetingStandin::Impl::start(tcp::socket socket) {
  if (tls) {
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto s = std::make_shared<Session<Ws>>(this, std::move(socket), *tls);
    net::co_spawn(io, Session<Ws>::run(s), net::detached);
  } else {
    using Ws = websocket::stream<beast::tcp_stream>;
    auto s = std::make_shared<Session<Ws>>(this, std::move(socket));
    net::co_spawn(io, Session<Ws>::run(s), net::detached);
  }
}

MeetingStandin::MeetingStandin(StandinOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // An empty certificate means plain ws; otherwise the key is needed as well.
  if (!impl_->options.cert_pem.empty()) {
    auto& ctx = impl_->tls.emplace(net::ssl::context::tls_server);
    ctx.use_certificate_chain(net::buffer(impl_->options.cert_pem));
    ctx.use_private_key(net::buffer(impl_->options.key_pem), net::ssl::context::pem);
  }
  // Done before the thread starts, so the port is known and connections can be made as soon as the
  // constructor returns.
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

MeetingStandin::~MeetingStandin() {
  // The thread must still be running for this. The stop that follows is needed because the work
  // guard would otherwise keep run() from returning, and join would hang.
  impl_->on_thread([&] { impl_->stop_all(); });
  impl_->io.stop();
  impl_->thread.join();
  // Coroutines still waiting go with the io_context, the Impl's last member to go.
}

uint16_t MeetingStandin::port() const { return impl_->port; }

std::string MeetingStandin::url(const std::string& host) const {
  return fmt::format("{}://{}:{}", impl_->tls ? "wss" : "ws", host, impl_->port);
}

// Takes effect for a desktop that connects later; one already connected keeps the script it took.
void MeetingStandin::push_script(standin::Script script) {
  std::lock_guard guard(impl_->lock);
  impl_->scripts.push_back(std::move(script));
}

void MeetingStandin::set_default_script(standin::Script script) {
  std::lock_guard guard(impl_->lock);
  impl_->default_script = std::move(script);
}

void MeetingStandin::on_event(std::function<void(const nlohmann::json&)> callback) {
  std::lock_guard guard(impl_->lock);
  impl_->event = std::move(callback);
}

std::vector<DesktopRecord> MeetingStandin::desktops() const {
  std::lock_guard guard(impl_->lock);
  return impl_->records;
}

// Returns at once if the condition already holds, otherwise tests it after each change to the
// records; false means it did not hold by the timeout. `ready` runs with the lock held, so it must
// not call desktops() or another method that takes it.
bool MeetingStandin::wait_for(const std::function<bool(const std::vector<DesktopRecord>&)>& ready,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, timeout, [&] { return ready(impl_->records); });
}

bool MeetingStandin::push(const nlohmann::json& message) { return push_text(message.dump()); }

// True means that a desktop session was there to take the text, not that the text has been
// written.
bool MeetingStandin::push_text(std::string text) {
  return impl_->on_thread([&] {
    auto c = impl_->newest_desktop();
    if (c) c->send({Out::Text, std::move(text)});
    return c != nullptr;
  });
}

// The close waits its turn in the queue, so texts pushed earlier go out first.
bool MeetingStandin::close_desktop(std::optional<uint16_t> code) {
  return impl_->on_thread([&] {
    auto c = impl_->newest_desktop();
    if (c) c->send({Out::Close, {}, code});
    return c != nullptr;
  });
}

void MeetingStandin::away() {
  impl_->on_thread([&] { impl_->stop_all(); });
}

// Needs an away() before it: opening an acceptor that is already open throws, and the error comes
// back to the caller.
void MeetingStandin::back() {
  impl_->on_thread([&] { impl_->listen(); });
}

}  // namespace peer_test
