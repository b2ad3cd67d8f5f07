/*
 * Runs the app's page and its calls over a loopback HTTP server. HttpSession checks each request,
 * then serves an embedded page or a file in the asset scope, stores a dialog answer, or hands its
 * socket to a WsSession. That one passes JSON calls to Commands and sends replies and events back.
 * With assets_only set, only files and their preflights are served. bind() must come before
 * serve(), which starts the one thread that runs the socket handlers; other threads reach a page
 * through WsSession::send(), which posts to it.
 */
#include "quillmate_lib/test_host.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/thread.h"
#include "file_range_body.h"

namespace quillmate {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

auto log() { return base::log::get("quillmate_lib"); }

// 32 hex digits of 4 random bits each, 128 bits in all, made anew for each host.
std::string random_token() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

}  // namespace

// State shared by the host and its sessions, which hold a plain reference to it, so it must stay
// at one address and outlive them. `context` and `app` are references too and must outlive the
// host.
struct TestHost::Impl {
  const AppContext& context;
  App& app;
  Options options;
  // Declared before `io` so that it is destroyed after it: destroying the io_context frees pending
  // handlers, and the sessions they hold still count themselves down here.
  std::atomic<size_t> live{0};  // connections open now (the cap's count)
  // The acceptor and the timer are built on this, so it must come before them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};  // the pause before accepting again
  bool accept_failing = false;   // io thread only: warn once per failing stretch
  std::string token;
  uint16_t port = 0;
  // Not owned, and null until serve() sets it.
  Commands* commands = nullptr;
  std::thread thread;

  std::mutex dialog_lock;  // guards dialog_answers
  // Answers wait here in the order they were posted; open_dialog() takes them from the front.
  std::deque<json> dialog_answers;

  Impl(const AppContext& c, App& a, Options o) : context(c), app(a), options(std::move(o)), token(random_token()) {}

  std::string host_text() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host_text(); }
  std::string prefix() const { return "/" + token + "/"; }
  // The page's own socket address has to be named in the policy, and it changes with the port, so
  // the policy is built at run time.
  std::string csp() const {
    return content_security_policy("ws://" + host_text() + " " + std::string(report_endpoint()));
  }

  void accept();
  void accept_after(std::chrono::milliseconds pause);
};

namespace {

// Counts one connection against the host's cap for as long as it lives.
class Slot {
 public:
  explicit Slot(std::atomic<size_t>& live) : live_(&live) { ++*live_; }
  // The moved-from slot holds null and counts nothing down. When an HttpSession gives its slot to
  // a WsSession, the count stays at 1 for that connection and drops once, when the WsSession ends.
  Slot(Slot&& o) noexcept : live_(std::exchange(o.live_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (live_) --*live_;
  }

 private:
  std::atomic<size_t>* live_;
};

// One page's WebSocket. Pending reads and writes hold shared pointers to the session, so it ends
// when the last of them finishes with an error. Callbacks given to others hold weak pointers and
// find it gone.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, TestHost::Impl& host, Slot slot)
      : ws_(std::move(socket)), host_(host), slot_(std::move(slot)) {}

  void start(http::request<http::string_body> req) {
    // The page's socket may stay quiet for long; a peer that stops
    // answering pings is let go.
    websocket::stream_base::timeout timeout;
    // With pings on, Beast pings a quiet peer before the idle time runs out, and the pong counts
    // as activity. So request_timeout ends dead connections here, not quiet ones.
    timeout.handshake_timeout = host_.options.request_timeout;
    timeout.idle_timeout = host_.options.request_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    auto self = shared_from_this();
    std::weak_ptr<WsSession> weak = self;
    // The callback holds a weak pointer because session_ belongs to this object: a strong one
    // would form a cycle, and neither would ever be freed.
    session_ = std::make_shared<EventSession>(
        [weak](const std::string& name, const std::string& payload, const EventSession::Failed& failed) {
          auto s = weak.lock();
          if (!s) {
            if (failed) failed("the page's connection is closed");
            return;
          }
          // The payload goes in as it is and must already be JSON; the name is quoted here. Event
          // "saved" with payload {"n":1} becomes {"event":"saved","payload":{"n":1}}.
          s->send("{\"event\":" + base::json::quote(name) + ",\"payload\":" + payload + "}", failed);
        });
    // The hub keeps a weak reference; session_ is what keeps the event session alive. It starts
    // without listeners, so events are dropped until one is added.
    host_.app.events->attach(session_);
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

  // From any thread; `failed` (when set) hears why the text was not sent.
  void send(std::string text, EventSession::Failed failed = {}) {
    // Posting puts every use of queue_ on the io thread, so the queue needs no lock.
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), failed = std::move(failed)]() mutable {
      self->queue_.push_back({std::move(text), std::move(failed)});
      // A WebSocket stream allows one write at a time. Size 1 means that none was running; with 2
      // or more, the running write's handler sends the next text.
      if (self->queue_.size() == 1) self->write();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // closed
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Without this the next message would be appended to this one.
      self->buffer_.consume(self->buffer_.size());
      self->handle(text);
      // The next read starts once invoke() has returned, so calls are started in the order they
      // arrive, though their replies may come in another.
      self->read();
    });
  }

  void handle(const std::string& text) {
    auto read = base::json::read(text);
    // A message that isn't a proper call is answered with id null, and the socket stays open.
    if (!read || !read->is_object() || !read->contains("cmd") || !(*read)["cmd"].is_string())
      return send(R"({"id":null,"err":"a call is an object with \"id\", \"cmd\" and \"args\""})");
    json& msg = *read;
    // Kept as JSON text so that it goes back just as it came: 7 returns as 7 and "a" as "a",
    // quotes included. A missing id becomes null.
    std::string id = msg.contains("id") ? msg["id"].dump() : "null";
    json args = msg.contains("args") ? msg["args"] : json::object();
    std::weak_ptr<WsSession> weak = shared_from_this();
    // The reply may come late and from another thread. The weak pointer keeps a slow command from
    // holding a closed connection, whose reply is then dropped. A good value is inserted as JSON,
    // while an error is quoted as text.
    host_.commands->invoke(msg["cmd"].get<std::string>(), args, Caller{"main", true, session_},
                           [weak, id](Reply r) {
                             auto s = weak.lock();
                             if (!s) return;
                             s->send(r.ok ? "{\"id\":" + id + ",\"ok\":" + r.value + "}"
                                          : "{\"id\":" + id + ",\"err\":" + base::json::quote(r.value) + "}");
                           });
  }

  void write() {
    ws_.text(true);
    // The buffer points into the front entry, so that entry stays queued until the write ends.
    // Adding to the back of a deque leaves it in place.
    ws_.async_write(asio::buffer(queue_.front().text), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // The socket is done: nothing queued will reach the page.
        for (auto& q : self->queue_)
          if (q.failed) q.failed(ec.message());
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  struct Outgoing {
    std::string text;
    EventSession::Failed failed;
  };

  websocket::stream<tcp::socket> ws_;
  TestHost::Impl& host_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  std::shared_ptr<EventSession> session_;
  Slot slot_;
};

// One HTTP connection, answering one request at a time: read(), route(), write(), then read()
// again if it is kept alive. The pending operation's handler holds the session, so it is freed
// when no new operation is started.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, TestHost::Impl& host)
      : stream_(std::move(socket)), host_(host), slot_(host.live) {}
  void start() { read(); }

 private:
  // A request, or the next one on a kept-alive connection, must arrive whole
  // in time: neither idle nor half-sent requests hold a connection.
  void read() {
    // A Beast parser handles a single message, so each request gets a new one, while buffer_ keeps
    // bytes that arrived early.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    stream_.expires_after(host_.options.request_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->route(self->parser_->release());
    });
  }

  // The serializer refers to `res`, so `res` is declared first and the pair is kept behind a
  // shared pointer instead of being moved.
  template <class Body>
  struct Outgoing {
    explicit Outgoing(http::response<Body>&& r) : res(std::move(r)) {}
    http::response<Body> res;
    http::response_serializer<Body> serializer{res};
  };

  template <class Body>
  void finish(http::response<Body>&& res, bool keep_alive) {
    res.keep_alive(keep_alive);
    write(std::make_shared<Outgoing<Body>>(std::move(res)), keep_alive);
  }

  // Piece by piece, each with its own deadline: a long listening copy may take
  // its time, a reader that stops reading is let go.
  template <class Body>
  void write(std::shared_ptr<Outgoing<Body>> out, bool keep_alive) {
    stream_.expires_after(host_.options.request_timeout);
    // The handler holds `out`, which keeps the response and its serializer in place until the last
    // piece is sent.
    http::async_write_some(stream_, out->serializer,
                           [self = shared_from_this(), out, keep_alive](beast::error_code ec, size_t) {
                             if (!ec && !out->serializer.is_done()) return self->write(out, keep_alive);
                             // Closing the sending side tells the client that the answer is over.
                             // No new operation starts, so the session is freed after this.
                             if (ec || !keep_alive) {
                               beast::error_code ignored;
                               self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                               return;
                             }
                             self->read();
                           });
  }

  void plain(http::status status, std::string body, const http::request<http::string_body>& req) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    allow_cors(res);
    res.body() = std::move(body);
    res.prepare_payload();
    finish(std::move(res), req.keep_alive());
  }

  // Decides by host, origin, token and then path, in that order, so requests that fail an early
  // check learn nothing from the later ones. Each branch must start an answer or pass the socket
  // on, or the connection ends when this returns.
  void route(http::request<http::string_body> req) {
    if (req[http::field::host] != host_.host_text()) return plain(http::status::bad_request, "wrong host", req);
    auto origin = req[http::field::origin];
    const std::string allowed = host_.options.assets_only ? host_.options.cors_origin : host_.origin();
    // A request without an Origin header passes here; "ipc" below is stricter.
    if (!origin.empty() && origin != allowed) return plain(http::status::forbidden, "wrong origin", req);

    std::string_view target = req.target();
    // Drops the query: "/", the token and "/asset/a?x=1" leave "asset/a" in `rest`. Both are views
    // into `req`, which has to stay alive while they are used.
    target = target.substr(0, target.find('?'));
    const std::string prefix = host_.prefix();
    if (!target.starts_with(prefix)) return plain(http::status::not_found, "not found", req);
    std::string_view rest = target.substr(prefix.size());

    if (host_.options.assets_only) {
      if (!rest.starts_with("asset/")) return plain(http::status::not_found, "not found", req);
      // Preflights come with OPTIONS, so they have to be answered before the check for GET.
      if (req.method() == http::verb::options) return preflight(req);
      if (req.method() != http::verb::get) return plain(http::status::method_not_allowed, "GET only", req);
      return asset(rest.substr(6), req);
    }
    if (rest == "ipc") {
      // Here a missing Origin is refused as well, since it doesn't equal the host's own.
      if (!websocket::is_upgrade(req) || origin != host_.origin())
        return plain(http::status::forbidden, "not a page of this host", req);
      stream_.expires_never();  // the socket keeps its own time from here
      // The slot moves with the socket, so the connection stays counted. This session has nothing
      // pending afterwards and is freed when the handler returns.
      std::make_shared<WsSession>(stream_.release_socket(), host_, std::move(slot_))->start(std::move(req));
      return;
    }
    if (rest == "test/dialog") {
      if (req.method() != http::verb::post) return plain(http::status::method_not_allowed, "POST only", req);
      auto answer = base::json::read(req.body());
      if (!answer) return plain(http::status::bad_request, "not JSON", req);
      {
        // open_dialog() may run on another thread, hence the lock. It is released before the
        // answer is written.
        std::lock_guard guard(host_.dialog_lock);
        host_.dialog_answers.push_back(std::move(*answer));
      }
      return plain(http::status::no_content, "", req);
    }
    if (req.method() != http::verb::get) return plain(http::status::method_not_allowed, "GET only", req);
    // Tested before the embedded pages, so paths under "asset/" are always looked up in the asset
    // scope. The 6 is the length of "asset/".
    if (rest.starts_with("asset/")) return asset(rest.substr(6), req);
    // An empty rest is what base_url() itself leads to, so it opens index.html.
    page(rest.empty() ? "index.html" : std::string(rest), req);
  }

  // The window's page reads ranges of listening copies with fetch.
  void preflight(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::no_content, req.version()};
    allow_cors(res);
    res.set(http::field::access_control_allow_methods, "GET");
    res.set(http::field::access_control_allow_headers, "Range");
    res.set(http::field::access_control_max_age, "600");
    res.prepare_payload();
    finish(std::move(res), req.keep_alive());
  }

  template <class Body>
  void allow_cors(http::response<Body>& res) {
    if (!host_.options.assets_only) return;  // the test host sends no CORS headers
    res.set(http::field::access_control_allow_origin, host_.options.cors_origin);
    res.set(http::field::access_control_expose_headers, "Content-Range, Content-Length, Accept-Ranges");
    res.set(http::field::vary, "Origin");
  }

  // Serves a file built into the program, found by its exact path. The security policy goes on
  // each of these, whatever its type.
  void page(const std::string& path, const http::request<http::string_body>& req) {
    const EmbeddedAsset* a = host_.context.asset(path);
    if (!a) return plain(http::status::not_found, "not found", req);
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type_for(path));
    res.set("Content-Security-Policy", host_.csp());
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(a->bytes);
    res.prepare_payload();
    finish(std::move(res), req.keep_alive());
  }

  void asset(std::string_view encoded, const http::request<http::string_body>& req) {
    auto decoded = percent_decode(encoded);
    // A path that can't be decoded is treated like one outside the scope: both get 403.
    auto file = decoded ? host_.app.scope.resolve(*decoded) : std::nullopt;
    if (!file) return plain(http::status::forbidden, "outside the asset scope", req);
    FileRangeBody::value_type body;
    body.fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (body.fd < 0 || ::fstat(body.fd, &st) != 0) return plain(http::status::not_found, "not found", req);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    auto range_header = req[http::field::range];
    // An absent Range header is passed on as nullopt, not as empty text.
    auto range = answer_range(range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header), size);
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
      http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      res.set(http::field::accept_ranges, "bytes");
      allow_cors(res);
      res.prepare_payload();
      return finish(std::move(res), req.keep_alive());
    }
    body.offset = range.start;
    body.remaining = range.length;
    bool partial = range.kind == RangeAnswer::Kind::Partial;
    http::response<FileRangeBody> res{partial ? http::status::partial_content : http::status::ok, req.version()};
    res.set(http::field::content_type, content_type_for(*file));
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::cache_control, "no-store");
    // The last byte is inclusive: start 0 and length 100 in a 250-byte file give "bytes 0-99/250".
    if (partial)
      res.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                              std::to_string(range.start + range.length - 1) + "/" +
                                              std::to_string(size));
    allow_cors(res);
    res.body() = std::move(body);
    res.prepare_payload();
    finish(std::move(res), req.keep_alive());
  }

  beast::tcp_stream stream_;
  TestHost::Impl& host_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Slot slot_;
};

}  // namespace

// Beyond the cap, new connections wait in the listen backlog, where they
// cost this process no descriptor.
void TestHost::Impl::accept() {
  // Upgraded sockets count too, since they carry their slot along. The count is looked at again
  // after each pause.
  if (live >= options.max_connections) return accept_after(options.accept_pause);
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;  // closed
    if (ec) {
      // Running out of descriptors passes; the listener must outlive it.
      if (!accept_failing) log()->warn("the loopback server couldn't accept a connection ({}); trying again", ec.message());
      accept_failing = true;
      return accept_after(options.accept_pause);
    }
    accept_failing = false;
    std::make_shared<HttpSession>(std::move(socket), *this)->start();
    // One accept is pending at a time; the next is asked for once this connection has started its
    // first read.
    accept();
  });
}

void TestHost::Impl::accept_after(std::chrono::milliseconds pause) {
  retry.expires_after(pause);
  retry.async_wait([this](beast::error_code ec) {
    // When the wait is cancelled the handler still runs, with an error, and must not accept again.
    if (!ec && acceptor.is_open()) accept();
  });
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestHost::~TestHost() { stop(); }

// Port 0 has the system choose a free port, read back after listen() succeeds. A failed step skips
// the rest, so `ec` reports the first failure. Clients can already connect, but wait in the
// backlog until serve().
base::Result<std::unique_ptr<TestHost>> TestHost::bind(const AppContext& context, App& app, Options options) {
  auto impl = std::make_unique<Impl>(context, app, std::move(options));
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error(ec.message()).context("listening on 127.0.0.1"));
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

// Contains the token, without which requests get 404, so a client has to be given this address.
std::string TestHost::base_url() const { return impl_->origin() + impl_->prefix(); }

// `commands` is set before the thread starts and must stay valid until stop() has joined it.
// accept() comes before run(), which would return at once if no work were pending.
void TestHost::serve(Commands* commands) {
  impl_->commands = commands;
  impl_->accept();
  auto t = base::spawn_named("test-host", [this] { impl_->io.run(); });
  if (t) impl_->thread = std::move(*t);
}

// Can be called more than once: after the join the thread is no longer joinable. It must not run
// on the host's own thread, which can't join itself.
void TestHost::stop() {
  if (!impl_) return;
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Opens nothing: takes the oldest answer posted to "test/dialog", or null when none is waiting. A
// test therefore has to post its answer before the dialog is asked for. `done` runs after the lock
// is released, so it may open another dialog.
void TestHost::open_dialog(const nlohmann::json&, Responder done) {
  json answer = nullptr;
  {
    std::lock_guard guard(impl_->dialog_lock);
    if (!impl_->dialog_answers.empty()) {
      answer = std::move(impl_->dialog_answers.front());
      impl_->dialog_answers.pop_front();
    }
  }
  done(Reply::json(answer.dump()));
}

// Answers from the configured settings of the window "main", not from a real window: without such
// settings the title is empty and the size 0 by 0. Queries other than these two get false.
void TestHost::window_query(std::string_view query, Responder done) {
  const WindowSettings* w = impl_->context.window("main");
  if (query == "title") return done(Reply::json(base::json::quote(w ? w->title : "")));
  if (query == "inner_size")
    return done(Reply::json(json{{"width", w ? w->width : 0}, {"height", w ? w->height : 0}}.dump()));
  done(Reply::json("false"));
}

}  // namespace quillmate
