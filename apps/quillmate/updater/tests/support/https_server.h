#pragma once
// A loopback HTTPS server for tests: 127.0.0.1, a port the system picks, one
// request per connection, answers from a table of routes. Runs on its own
// thread until destroyed.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_authority.h"

namespace updater_test {

struct Route {
  Route() = default;
  Route(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
        std::optional<std::size_t> cut_after = std::nullopt)
      : status(status), body(std::move(body)), headers(std::move(headers)), cut_after(cut_after) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Declares the whole body's length but sends only this many bytes, then
  // drops the connection without closing TLS.
  std::optional<std::size_t> cut_after;
};

class HttpsServer {
 public:
  explicit HttpsServer(const base_test::ServerCertificate& certificate);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(const std::string& target, Route r);
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{target}"
  std::string url(const std::string& target) const;
  // The targets asked for, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  struct Parts;
  Parts* parts_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards routes_ and requests_
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port();

}  // namespace updater_test
