/*
 * Serves canned answers over TLS from one background thread, one connection at a time. The
 * constructor loads the certificate, starts listening and then launches the thread; serve accepts,
 * records the requested target, looks up its route and writes the response by hand. Tests may add
 * routes and read the request list meanwhile, since both are guarded by the same mutex. The
 * destructor raises a flag, wakes the blocked accept and joins the thread.
 */
#include "support/https_server.h"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace updater_test {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// Keeps the Boost types out of the header. The acceptor is built on ioc, so ioc must be declared
// before it; stopping is atomic because the destructor sets it while the server thread reads it.
struct HttpsServer::Parts {
  net::io_context ioc;
  ssl::context ssl{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
};

HttpsServer::HttpsServer(const base_test::ServerCertificate& certificate) : parts_(new Parts) {
  parts_->ssl.use_certificate_chain(net::buffer(certificate.cert_pem));
  parts_->ssl.use_private_key(net::buffer(certificate.key_pem), ssl::context::pem);
  // Port 0 lets the system choose a free port; the real number is read back after binding.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  parts_->acceptor.open(endpoint.protocol());
  parts_->acceptor.bind(endpoint);
  parts_->acceptor.listen();
  port_ = parts_->acceptor.local_endpoint().port();
  // Started last, since serve uses the acceptor at once. Listening has already begun, so a client
  // may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // Must be set before the waking connection, or serve would treat that as a client and block in
  // accept again.
  parts_->stopping = true;
  // Wake the blocking accept with one last connection.
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  // The thread uses parts_ until it ends, so the join has to come before the delete.
  thread_.join();
  delete parts_;
}

void HttpsServer::route(const std::string& target, Route r) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(r);
}

std::string HttpsServer::url(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::serve() {
  while (true) {
    tcp::socket socket(parts_->ioc);
    boost::system::error_code ec;
    parts_->acceptor.accept(socket, ec);
    // Checked before ec, so the thread ends whether the last accept succeeded or failed.
    if (parts_->stopping) return;
    if (ec) continue;
    try {
      ssl::stream<tcp::socket> stream(std::move(socket), parts_->ssl);
      stream.handshake(ssl::stream_base::server);
      boost::beast::flat_buffer buffer;
      http::request<http::empty_body> request;
      http::read(stream, buffer, request);
      std::string target(request.target());
      Route r;
      {
        // The route is copied under the lock and sent after its release, so a slow client does not
        // hold up route() or requests(). An unknown target gets 404 with an empty body.
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
        auto it = routes_.find(target);
        if (it != routes_.end()) r = it->second;
        else r.status = 404;
      }
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
      // The length is that of the full body even when it will be cut: 1000 bytes with cut_after
      // 100 announce 1000 and send 100.
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
      head += "\r\n";
      std::string body = r.cut_after ? r.body.substr(0, *r.cut_after) : r.body;
      net::write(stream, net::buffer(head + body));
      if (r.cut_after) {
        // Closes the TCP socket without TLS's closing message, so the client sees a broken
        // transfer and not a normal end.
        stream.lowest_layer().close();
        continue;
      }
      // Taking ec keeps a client that skips the closing exchange from raising an exception.
      stream.shutdown(ec);
    } catch (const std::exception&) {
      // A client that refused the certificate, or went away: next one.
    }
  }
}

// The system assigns a free port, and the acceptor closes on return. Nothing reserves the number
// afterwards.
std::uint16_t closed_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace updater_test
