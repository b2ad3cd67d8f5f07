/*
 * Stands in for the real window in browser tests by serving the page, the files and the command
 * channel over loopback HTTP. The server hands each request to Impl::route, which answers it
 * directly or turns the connection into a WsSession. A WsSession feeds page calls to Commands and
 * writes replies and events back through one queue. Dialog answers are posted ahead of time by the
 * test and taken by open_dialog. serve must be called before any request is answered, and stop
 * ends the server before Impl is destroyed.
 */
#include "quillmate_testing/test_host.h"

#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/json_read.h"

namespace quillmate {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

}  // namespace

// Holds references to the context and the app, so both must outlive the host.
struct TestHost::Impl {
  Impl(const AppContext& c, App& a, std::unique_ptr<loopback::Server> s)
      : context(c), app(a), server(std::move(s)) {}

  const AppContext& context;
  App& app;
  std::unique_ptr<loopback::Server> server;
  // Null until serve sets it, which it does before starting the server, so request handlers can
  // use it without a check.
  Commands* commands = nullptr;

  std::mutex dialog_lock;  // guards dialog_answers
  std::deque<json> dialog_answers;

  // Adds the host's own WebSocket address to the policy, so that the page may connect to its ipc
  // path.
  std::string csp() const {
    return content_security_policy("ws://" + server->host_text() + " " + std::string(report_endpoint()));
  }
  void route(loopback::Connection& c, std::string_view rest, loopback::Request& req);
  void page(loopback::Connection& c, const std::string& path, const loopback::Request& req);
};

namespace {

// One page connection. Pending socket operations hold shared references and so keep it alive;
// event senders and command replies hold weak ones, so late work does not keep a closed connection
// around.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, TestHost::Impl& host, loopback::Slot slot)
      : ws_(std::move(socket)), host_(host), slot_(std::move(slot)) {}

  void start(http::request<http::string_body> req) {
    // The page's socket may stay quiet for long; a peer that stops
    // answering pings is let go.
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = host_.server->options().request_timeout;
    timeout.idle_timeout = host_.server->options().request_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    auto self = shared_from_this();
    // session_ is a member of this object, so a strong reference in its callback would form a
    // cycle and neither would ever be freed.
    std::weak_ptr<WsSession> weak = self;
    session_ = std::make_shared<EventSession>(
        [weak](const std::string& name, const std::string& payload, const EventSession::Failed& failed) {
          auto s = weak.lock();
          if (!s) {
            if (failed) failed("the page's connection is closed");
            return;
          }
          // The payload is already JSON and goes in as it is, while the name is plain text and
          // needs quoting.
          s->send("{\"event\":" + base::json::quote(name) + ",\"payload\":" + payload + "}", failed);
        });
    host_.app.events->attach(session_);
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

  // From any thread; `failed` (when set) hears why the text was not sent.
  void send(std::string text, EventSession::Failed failed = {}) {
    // Moves to the socket's executor, where queue_ is used without a lock. A text stays in the
    // queue while it is being written, so a size of 1 after the push means that no write is
    // running and one must be started; a larger size means the running write will get to it.
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), failed = std::move(failed)]() mutable {
      self->queue_.push_back({std::move(text), std::move(failed)});
      if (self->queue_.size() == 1) self->write();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // No further read is started, so this handler's reference to the session ends here.
      if (ec) return;  // closed
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->handle(text);
      // The next read starts only after this message has been handed on, so calls reach Commands
      // in the order the page sent them.
      self->read();
    });
  }

  void handle(const std::string& text) {
    auto read = base::json::read(text);
    if (!read || !read->is_object() || !read->contains("cmd") || !(*read)["cmd"].is_string())
      return send(R"({"id":null,"err":"a call is an object with \"id\", \"cmd\" and \"args\""})");
    json& msg = *read;
    // The id is returned as the JSON it came in: 7 stays 7 and "a" stays "a" with its quotes. A
    // call without one is answered with null.
    std::string id = msg.contains("id") ? msg["id"].dump() : "null";
    json args = msg.contains("args") ? msg["args"] : json::object();
    std::weak_ptr<WsSession> weak = shared_from_this();
    // The caller counts as our own page because route has already compared the Origin header. The
    // reply may come on any thread, which send allows, and is dropped if the page has gone.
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
    // The buffer only points at the text, so the entry must stay at the front until the write has
    // ended. Pushing to the back of a deque does not move it. Only one write may run at a time, so
    // the next starts from this handler.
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
  loopback::Slot slot_;
};

}  // namespace

// Picks the handler from the path after the token. The two special paths come before the GET check
// because one of them takes POST.
void TestHost::Impl::route(loopback::Connection& c, std::string_view rest, loopback::Request& req) {
  if (rest == "ipc") {
    // Browsers let any site open a WebSocket to any host, so the Origin header is compared here. A
    // request without the header is refused too.
    if (!websocket::is_upgrade(req) || req[http::field::origin] != server->origin())
      return c.plain(http::status::forbidden, "not a page of this host", req);
    // From here the socket belongs to the session and `c` must not be used for an answer.
    auto [socket, slot] = c.release();
    std::make_shared<WsSession>(std::move(socket), *this, std::move(slot))->start(std::move(req));
    return;
  }
  if (rest == "test/dialog") {
    if (req.method() != http::verb::post) return c.plain(http::status::method_not_allowed, "POST only", req);
    auto answer = base::json::read(req.body());
    if (!answer) return c.plain(http::status::bad_request, "not JSON", req);
    {
      // The server thread adds answers while open_dialog may take them on another thread.
      std::lock_guard guard(dialog_lock);
      dialog_answers.push_back(std::move(*answer));
    }
    return c.plain(http::status::no_content, "", req);
  }
  if (req.method() != http::verb::get) return c.plain(http::status::method_not_allowed, "GET only", req);
  if (rest.starts_with("asset/")) return c.asset(rest.substr(6), req, app.scope);
  page(c, rest.empty() ? "index.html" : std::string(rest), req);
}

void TestHost::Impl::page(loopback::Connection& c, const std::string& path, const loopback::Request& req) {
  const EmbeddedAsset* a = context.asset(path);
  if (!a) return c.plain(http::status::not_found, "not found", req);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, content_type_for(path));
  res.set("Content-Security-Policy", csp());
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(a->bytes);
  res.prepare_payload();
  c.finish(std::move(res), req.keep_alive());
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestHost::~TestHost() { stop(); }

base::Result<std::unique_ptr<TestHost>> TestHost::bind(const AppContext& context, App& app, Options options) {
  options.cors_origin.clear();  // its own pages only
  auto server = VANTRY_TRY(loopback::Server::bind(std::move(options)));
  auto impl = std::make_unique<Impl>(context, app, std::move(server));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

std::string TestHost::base_url() const { return impl_->server->base_url(); }

void TestHost::serve(Commands* commands) {
  impl_->commands = commands;
  // The handler keeps a plain pointer to Impl. It stays valid because the destructor calls stop,
  // which joins the server thread, before impl_ is freed.
  impl_->server->serve([impl = impl_.get()](loopback::Connection& c, std::string_view rest,
                                            loopback::Request& req) { impl->route(c, rest, req); },
                       "test-host");
}

void TestHost::stop() {
  if (impl_) impl_->server->stop();
}

// Takes the oldest posted answer whatever the options say. With none waiting the reply is null,
// the same as a cancelled dialog in the real window. The lock is released before `done` runs, so
// the responder may take any time.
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

// There is no window to ask, so title and size come from the settings of "main", or are empty and
// zero without them. Every other query, is_maximized included, gets false.
void TestHost::window_query(std::string_view query, Responder done) {
  const WindowSettings* w = impl_->context.window("main");
  if (query == "title") return done(Reply::json(base::json::quote(w ? w->title : "")));
  if (query == "inner_size")
    return done(Reply::json(json{{"width", w ? w->width : 0}, {"height", w ? w->height : 0}}.dump()));
  done(Reply::json("false"));
}

}  // namespace quillmate
