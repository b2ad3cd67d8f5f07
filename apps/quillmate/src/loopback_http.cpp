#include "quillmate_lib/loopback_http.h"

#include <random>

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "file_range_body.h"

namespace quillmate::loopback {
namespace {

auto log() { return base::log::get("quillmate_lib"); }

// 32 hex digits of 4 random bits each, 128 bits in all. Masking with 15 keeps the digits evenly
// spread.
std::string random_token() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

}  // namespace

// A response with its serializer, which refers to `res`: `res` must be declared first, and the
// pair must stay in place until the last byte is written, hence the shared pointer in send().
template <class Body>
struct Connection::Outgoing {
  explicit Outgoing(http::response<Body>&& r) : res(std::move(r)) {}
  http::response<Body> res;
  http::response_serializer<Body> serializer{res};
};

Connection::Connection(tcp::socket socket, Server& server)
    : stream_(std::move(socket)), server_(server), slot_(server.live()) {}

void Connection::start() { read(); }

// A request, or the next one on a kept-alive connection, must arrive whole
// in time: neither idle nor half-sent requests hold a connection.
void Connection::read() {
  // A Beast parser handles a single message, so each request gets a new one. buffer_ stays, as it
  // may already hold the start of the next request.
  parser_.emplace();
  parser_->body_limit(1 << 20);
  stream_.expires_after(server_.options().request_timeout);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    // Timeout, disconnect or bad request: returning drops the last reference, which closes the
    // socket.
    if (ec) return;
    Request req = self->parser_->release();
    // The route must start an answer or release the socket before it returns, or the connection
    // ends with this handler.
    self->server_.route(*self, req);
  });
}

template <class Body>
void Connection::send(http::response<Body>&& res, bool keep_alive) {
  res.keep_alive(keep_alive);
  write(std::make_shared<Outgoing<Body>>(std::move(res)), keep_alive);
}

void Connection::finish(http::response<http::string_body>&& res, bool keep_alive) {
  send(std::move(res), keep_alive);
}

// Piece by piece, each with its own deadline: a long listening copy may take
// its time, a reader that stops reading is let go.
template <class Body>
void Connection::write(std::shared_ptr<Outgoing<Body>> out, bool keep_alive) {
  stream_.expires_after(server_.options().request_timeout);
  // `out` in the handler keeps the response, and the file a body may hold, alive between pieces.
  http::async_write_some(stream_, out->serializer,
                         [self = shared_from_this(), out, keep_alive](beast::error_code ec, size_t) {
                           if (!ec && !out->serializer.is_done()) return self->write(out, keep_alive);
                           if (ec || !keep_alive) {
                             beast::error_code ignored;
                             self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                             return;
                           }
                           self->read();
                         });
}

// With no cors_origin set, no CORS headers are sent. The exposed names let the page's script read
// the range headers of a cross-origin answer.
template <class Body>
void Connection::allow_cors(http::response<Body>& res) const {
  const std::string& origin = server_.options().cors_origin;
  if (origin.empty()) return;
  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::access_control_expose_headers, "Content-Range, Content-Length, Accept-Ranges");
  res.set(http::field::vary, "Origin");
}

void Connection::plain(http::status status, std::string body, const Request& req) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  allow_cors(res);
  res.body() = std::move(body);
  res.prepare_payload();
  finish(std::move(res), req.keep_alive());
}

// The window's page reads ranges of listening copies with fetch.
void Connection::preflight(const Request& req) {
  http::response<http::string_body> res{http::status::no_content, req.version()};
  allow_cors(res);
  res.set(http::field::access_control_allow_methods, "GET");
  res.set(http::field::access_control_allow_headers, "Range");
  res.set(http::field::access_control_max_age, "600");
  res.prepare_payload();
  finish(std::move(res), req.keep_alive());
}

void Connection::asset(std::string_view encoded, const Request& req, const AssetScope& scope) {
  auto decoded = percent_decode(encoded);
  auto file = decoded ? scope.resolve(*decoded) : std::nullopt;
  // Bad percent-encoding and a path outside the scope get the same 403, before any file is opened.
  if (!file) return plain(http::status::forbidden, "outside the asset scope", req);
  auto opened = base::RegularFile::open(*file);
  if (!opened) return plain(http::status::not_found, "not found", req);
  FileRangeBody::value_type body;
  body.file = std::make_unique<base::RegularFile>(std::move(*opened));
  const uint64_t size = body.file->size();
  auto range_header = req[http::field::range];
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
  // Content-Range names the last byte, not the end: start 200 and length 300 in a 1000-byte file
  // give "bytes 200-499/1000".
  if (partial)
    res.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                            std::to_string(range.start + range.length - 1) + "/" +
                                            std::to_string(size));
  allow_cors(res);
  res.body() = std::move(body);
  // Must follow the body's assignment, since Content-Length comes from its `remaining`.
  res.prepare_payload();
  send(std::move(res), req.keep_alive());
}

// Hands over the socket together with its slot, so the connection still counts against the cap
// under its new owner. This object can't answer any more afterwards.
std::pair<tcp::socket, Slot> Connection::release() {
  stream_.expires_never();  // the new owner keeps its own time
  return {stream_.release_socket(), std::move(slot_)};
}

Server::Server(Options options) : options_(std::move(options)), token_(random_token()) {}

Server::~Server() { stop(); }

// Port 0 lets the system pick a free port, which is read back once the listener is open. Each step
// runs only if those before it succeeded, so `ec` holds the first failure.
base::Result<std::unique_ptr<Server>> Server::bind(Options options) {
  std::unique_ptr<Server> server(new Server(std::move(options)));
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) server->acceptor_.bind(endpoint, ec);
  if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error(ec.message()).context("listening on 127.0.0.1"));
  server->port_ = server->acceptor_.local_endpoint().port();
  return server;
}

void Server::route(Connection& connection, Request& req) {
  if (req[http::field::host] != host_text()) return connection.plain(http::status::bad_request, "wrong host", req);
  auto origin = req[http::field::origin];
  const std::string allowed = options_.cors_origin.empty() ? this->origin() : options_.cors_origin;
  // A request without an Origin header passes; one that names an origin must match exactly.
  if (!origin.empty() && origin != allowed) return connection.plain(http::status::forbidden, "wrong origin", req);
  std::string_view target = req.target();
  // Drops the query. Without a '?', find() gives npos and substr() keeps the whole target. What
  // route_ receives is a view into `req`, valid only as long as the request.
  target = target.substr(0, target.find('?'));
  const std::string start = prefix();
  if (!target.starts_with(start)) return connection.plain(http::status::not_found, "not found", req);
  route_(connection, target.substr(start.size()), req);
}

// Beyond the cap, new connections wait in the listen backlog, where they
// cost this process no descriptor.
void Server::accept() {
  // live_ is checked again after each pause, so accepting resumes once enough connections have
  // ended.
  if (live_ >= options_.max_connections) return accept_after(options_.accept_pause);
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;  // closed
    if (ec) {
      // Running out of descriptors passes; the listener must outlive it.
      if (!accept_failing_)
        log()->warn("the loopback server couldn't accept a connection ({}); trying again", ec.message());
      accept_failing_ = true;
      return accept_after(options_.accept_pause);
    }
    accept_failing_ = false;
    std::make_shared<Connection>(std::move(socket), *this)->start();
    accept();
  });
}

void Server::accept_after(std::chrono::milliseconds pause) {
  retry_.expires_after(pause);
  retry_.async_wait([this](beast::error_code ec) {
    // A cancelled wait arrives with an error and must not start another accept.
    if (!ec && acceptor_.is_open()) accept();
  });
}

void Server::serve(Route route, const std::string& thread_name) {
  // The route is set before the thread that calls it starts, and accept() comes before run(),
  // which would return at once with no work pending.
  route_ = std::move(route);
  accept();
  auto t = base::spawn_named(thread_name, [this] { io_.run(); });
  if (t) thread_ = std::move(*t);
}

// May be called again, as the destructor does: a joined thread is no longer joinable. Not to be
// called from the server's own thread, which can't join itself.
void Server::stop() {
  asio::post(io_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillmate::loopback
