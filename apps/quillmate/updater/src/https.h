#pragma once
// HTTPS GET over Boost.Beast and OpenSSL. The server's certificate chain is
// always verified, and so is its host name (or IP address) against the
// certificate. Which authorities are trusted is fixed when the client is
// made: the system's bundle for the program, a test authority for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmate_updater {

// "https://host[:port]/path?query" split; the host is a name, an IPv4
// address or a bracketed IPv6 address. No user information, no fragment.
struct Url {
  std::string host;  // without brackets
  std::string port;  // "443" when not given
  std::string target;  // path and query, at least "/"
};
base::Result<Url> parse_https_url(std::string_view text);

class Https {
 public:
  // Trusts the system's certificate authorities.
  static base::Result<std::shared_ptr<Https>> with_system_authorities();
  // Trusts only the authorities in `pem` (one or more PEM certificates).
  static base::Result<std::shared_ptr<Https>> with_authorities(std::string_view pem);
  ~Https();
  Https(const Https&) = delete;
  Https& operator=(const Https&) = delete;

  // The limit for each step (connect, handshake, each read or write).
  void set_step_timeout(std::chrono::milliseconds t) { step_timeout_ = t; }

  // Called once the response head is in, with its declared length (or -1 when
  // none was declared), then for each piece of the body. A failure returned
  // by either stops the download with that failure.
  struct Sink {
    std::function<base::Status(std::int64_t declared_length)> on_head;
    std::function<base::Status(std::string_view piece)> on_body;
  };

  // GET `url` on the calling thread, following up to 5 redirects to https
  // addresses. Fails for anything but a 200 answer, for a body over
  // `max_bytes`, for a body cut short ("the download was cut short") and for
  // every network and certificate failure ("couldn't reach {host}: {why}").
  base::Status get(std::string_view url, std::uint64_t max_bytes, const Sink& sink) const;
  // The whole body in memory.
  base::Result<std::string> get_text(std::string_view url, std::uint64_t max_bytes) const;

 private:
  struct Context;
  explicit Https(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
  std::chrono::milliseconds step_timeout_{30000};
};

}  // namespace quillmate_updater
