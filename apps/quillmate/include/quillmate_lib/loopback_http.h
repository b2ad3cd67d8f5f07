#pragma once
// What the window's media server and the test host share: a listener on
// 127.0.0.1 (a port the system picks) whose every path begins with a random
// 128-bit token, a cap on connections, a deadline per request and per piece
// of a response, the Host check, and the asset protocol with Range requests.
// Each server decides what the paths after the token are.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/error.h"
#include "quillmate_lib/asset_protocol.h"

namespace quillmate::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

struct Options {
  // Connections served at once; more wait in the listen backlog.
  size_t max_connections = 64;
  // A request (or the next one on a kept-alive connection) must arrive
  // whole within this; a response that makes no progress for this long, or
  // a socket that answers no ping for it, is closed.
  std::chrono::milliseconds request_timeout{15000};
  // After a failed accept (out of descriptors, say) the listener waits this
  // long and accepts again.
  std::chrono::milliseconds accept_pause{100};
  // When set, every answer carries CORS headers allowing this one origin,
  // and requests from other origins are refused; when empty, only the
  // server's own origin may make requests, and no CORS headers are sent.
  std::string cors_origin;
};

// Counts one connection against the server's cap for as long as it lives.
class Slot {
 public:
  explicit Slot(std::atomic<size_t>& live) : live_(&live) { ++*live_; }
  Slot(Slot&& o) noexcept : live_(std::exchange(o.live_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (live_) --*live_;
  }

 private:
  std::atomic<size_t>* live_;
};

class Server;

// One HTTP connection. Every answer ends its request; a kept-alive
// connection then reads the next one. Runs on the server's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server& server);
  void start();

  void finish(http::response<http::string_body>&& res, bool keep_alive);
  // A short text answer ("text/plain; charset=utf-8", not cached).
  void plain(http::status status, std::string body, const Request& req);
  // The asset protocol: `encoded` is one percent-encoded path, answered
  // from `scope` with Range support.
  void asset(std::string_view encoded, const Request& req, const AssetScope& scope);
  // The CORS preflight of a GET with a Range header.
  void preflight(const Request& req);

  // Gives the socket away with its place under the cap (a WebSocket
  // upgrade); the connection answers nothing more.
  std::pair<tcp::socket, Slot> release();

 private:
  template <class Body>
  struct Outgoing;
  template <class Body>
  void send(http::response<Body>&& res, bool keep_alive);
  template <class Body>
  void write(std::shared_ptr<Outgoing<Body>> out, bool keep_alive);
  template <class Body>
  void allow_cors(http::response<Body>& res) const;
  void read();

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Slot slot_;
};

class Server {
 public:
  // What a request is: `rest` is its path after "/<token>/", without the
  // query. Its Host and Origin headers were checked.
  using Route = std::function<void(Connection& connection, std::string_view rest, Request& req)>;

  // Binds 127.0.0.1 on a port the system picks. Serves nothing until serve().
  static base::Result<std::unique_ptr<Server>> bind(Options options);
  ~Server();

  std::string host_text() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host_text(); }
  // "http://127.0.0.1:<port>/<token>/"
  std::string base_url() const { return origin() + prefix(); }
  const Options& options() const { return options_; }

  // Starts the thread `thread_name` serving `route`.
  void serve(Route route, const std::string& thread_name);
  // Closes the listener and every connection and joins the thread.
  void stop();

  // The connections' side.
  std::atomic<size_t>& live() { return live_; }
  void route(Connection& connection, Request& req);

 private:
  explicit Server(Options options);
  std::string prefix() const { return "/" + token_ + "/"; }
  void accept();
  void accept_after(std::chrono::milliseconds pause);

  Options options_;
  std::string token_;
  uint16_t port_ = 0;
  Route route_;
  std::atomic<size_t> live_{0};  // connections open now (the cap's count)
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};  // the pause before accepting again
  bool accept_failing_ = false;    // server thread only: warn once per failing stretch
  std::thread thread_;
};

}  // namespace quillmate::loopback
