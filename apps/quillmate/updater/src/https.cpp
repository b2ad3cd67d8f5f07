/*
 * Fetches an https address with a size limit and hands the body to a Sink in pieces. Https::get
 * parses the address, lets fetch_once make one request on a new connection, and follows redirects
 * through follow(), which again accepts nothing but https. The asynchronous operations run one
 * after another on a private io_context through wait_for, so the calling thread blocks until the
 * answer is complete or a step fails. get_text is the same path with the body collected in a
 * string.
 */
#include "https.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <optional>

#include "base/tls_host.h"

namespace quillmate_updater {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Counts redirects, not requests: get makes up to six requests, and a redirect in the sixth answer
// is an error.
constexpr int kMaxRedirects = 5;

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs one asynchronous operation to its end on `ioc`, so that the stream's
// timeouts apply while the caller still reads as straight-line code.
template <class Start>
beast::error_code wait_for(net::io_context& ioc, Start&& start) {
  // The handler writes to these locals by reference, so the function has to stay in the loop until
  // it has run. Further handler arguments, such as byte counts, are dropped.
  beast::error_code result;
  bool done = false;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // An io_context that ran out of work in an earlier step stays stopped; without restart, run_one
  // would return 0 at once and the new operation would not run.
  ioc.restart();
  while (!done && ioc.run_one()) {
  }
  return result;
}

// Puts back the brackets that parse_https_url takes off an IPv6 address and leaves out the default
// port: host "::1" with port "8443" becomes "[::1]:8443".
std::string host_header(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port == "443" ? host : host + ":" + url.port;
}

bool is_cut_short(const beast::error_code& ec) {
  return ec == http::error::partial_message || ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::short_read;
}

// A failed status ends the fetch. Success with a redirect means no body was delivered; success
// without one means the whole body went to the sink.
struct Answer {
  base::Status status;
  std::optional<std::string> redirect;  // a Location to follow
};

// Each step from the connect on gets a fresh deadline of `step`, so a long download may take many
// times that as long as no single step stalls.
Answer fetch_once(ssl::context& ctx, const Url& url, std::uint64_t max_bytes, const Https::Sink& sink,
                  std::chrono::milliseconds step) {
  auto reach = [&](const std::string& why) {
    return Answer{base::fail(fmt::format("couldn't reach {}: {}", url.host, why)), {}};
  };
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = wait_for(ioc, [&](auto handler) {
    // wait_for passes on just the error code, so this wrapper saves the endpoints first.
    resolver.async_resolve(url.host, url.port, [&, handler](beast::error_code e, tcp::resolver::results_type r) mutable {
      endpoints = std::move(r);
      handler(e);
    });
  });
  if (ec) return reach(ec.message());

  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  SSL* handle = stream.native_handle();
  // The expected host is set before connecting; a returned text is the reason it couldn't be done,
  // and ends the attempt before any handshake.
  if (auto unchecked = base::expect_tls_host(handle, url.host)) return reach(*unchecked);
  stream.set_verify_mode(ssl::verify_peer);

  // Timeouts belong to the TCP layer underneath. The handshake, writes and reads of the TLS stream
  // pass through it, so the deadline set here covers them as well.
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(step);
  ec = wait_for(ioc, [&](auto handler) { socket.async_connect(endpoints, handler); });
  if (ec) return reach(ec.message());
  socket.expires_after(step);
  ec = wait_for(ioc, [&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
  if (ec) {
    // For a rejected certificate the handshake's own error is general, so the verification result
    // is preferred when it names a cause.
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) return reach(X509_verify_cert_error_string(verify));
    return reach(ec.message());
  }

  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, host_header(url));
  request.set(http::field::user_agent, "quillmate-updater");
  request.set(http::field::connection, "close");
  socket.expires_after(step);
  ec = wait_for(ioc, [&](auto handler) { http::async_write(stream, request, handler); });
  if (ec) return reach(ec.message());

  beast::flat_buffer buffer;
  // With buffer_body the caller supplies the memory for each read, so a large archive never has to
  // fit in memory.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(max_bytes);
  socket.expires_after(step);
  ec = wait_for(ioc, [&](auto handler) { http::async_read_header(stream, buffer, parser, handler); });
  // The parser can report this as early as the header, when the declared length is above the
  // limit.
  if (ec == http::error::body_limit) return {base::fail("the download is larger than allowed"), {}};
  if (ec) return reach(ec.message());

  unsigned status = parser.get().result_int();
  // Answered before on_head, so the sink sees nothing of a redirect and on_head runs at most once
  // in a get().
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto location = parser.get()[http::field::location];
    if (location.empty()) return {base::fail(fmt::format("{} sent a redirect without an address", url.host)), {}};
    return {{}, std::string(location)};
  }
  if (status != 200) return {base::fail(fmt::format("{} answered {}", url.host, status)), {}};
  // Stays -1 when the server declares no length, which tells on_head that the size is unknown.
  std::int64_t declared = -1;
  if (auto length = parser.content_length()) {
    if (*length > max_bytes) return {base::fail("the download is larger than allowed"), {}};
    declared = static_cast<std::int64_t>(*length);
  }
  if (sink.on_head)
    if (auto s = sink.on_head(declared); !s) return {s, {}};

  std::array<char, 64 * 1024> piece;
  while (!parser.is_done()) {
    // Each read moves data and size forward, so both are set again every round. With 61440 of
    // 65536 bytes still free afterwards, 4096 have arrived.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    socket.expires_after(step);
    ec = wait_for(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    // Means that the piece is full, not that the transfer failed; the next round goes on with an
    // empty one.
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = piece.size() - parser.get().body().size;
    // Bytes go to the sink before the error is looked at, so a sink may have received part of a
    // body that get() then reports as failed.
    if (got > 0 && sink.on_body)
      if (auto s = sink.on_body(std::string_view(piece.data(), got)); !s) return {s, {}};
    if (ec == http::error::body_limit) return {base::fail("the download is larger than allowed"), {}};
    if (ec && is_cut_short(ec)) return {base::fail("the download was cut short"), {}};
    if (ec) return reach(ec.message());
  }
  return {};
}

// An absolute https address, or a path on the same server.
base::Result<Url> follow(const Url& from, std::string_view location) {
  // "//name/path" would name another server, so it isn't treated as a path; lacking a scheme, it
  // then fails in parse_https_url, as does a relative "name/path".
  if (location.substr(0, 1) == "/" && location.substr(0, 2) != "//") {
    for (char c : location)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#')
        return base::fail("the update server sent a redirect that can't be followed");
    Url next = from;
    next.target = std::string(location);
    return next;
  }
  auto next = parse_https_url(location);
  if (!next) return base::fail("the update server redirected to an address that is not https");
  return next;
}

}  // namespace

// Splits the address into a lower-case host, a plain decimal port and a target. "Host:0443"
// followed by "?x=1" gives host "host", port "443" and target "/?x=1".
base::Result<Url> parse_https_url(std::string_view text) {
  base::Error bad(fmt::format("\"{}\" is not an https address", text));
  constexpr std::string_view scheme = "https://";
  if (text.size() <= scheme.size()) return base::fail(bad);
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(text[i]) != scheme[i]) return base::fail(bad);
  // A space or line break would otherwise reach the request line through the target and split it.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#')
      return base::fail(bad);
  std::string_view rest = text.substr(scheme.size());
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  // Refuses user information, where the text before "@" could be taken for the host. An "@" in the
  // path or query is still accepted.
  if (authority.find('@') != std::string_view::npos) return base::fail(bad);

  Url url;
  std::string_view port;
  if (authority.substr(0, 1) == "[") {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail(bad);
    // Kept without brackets, the form that the address parser takes.
    url.host = std::string(authority.substr(1, close - 1));
    beast::error_code ec;
    net::ip::make_address_v6(url.host, ec);
    if (ec) return base::fail(bad);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return base::fail(bad);
    if (!after.empty()) port = after.substr(1);
    else port = "443";
  } else {
    // Splits at the first colon; a second one ends up in the port and fails the digit check there.
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-') return base::fail(bad);
    for (char c : host) {
      if (!host_char(c)) return base::fail(bad);
      url.host.push_back(lower(c));
    }
    port = colon == std::string_view::npos ? std::string_view("443") : authority.substr(colon + 1);
  }
  // Five digits at most keep n at or below 99999, so the sum can't overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return base::fail(bad);
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::fail(bad);
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return base::fail(bad);
  // Written back from the number to drop leading zeros, since host_header compares the port with
  // "443" as text.
  url.port = std::to_string(n);
  url.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return url;
}

struct Https::Context {
  ssl::context ssl{ssl::context::tls_client};
};

Https::Https(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defined after Context is complete, because destroying the unique_ptr needs the full type.
Https::~Https() = default;

base::Result<std::shared_ptr<Https>> Https::with_system_authorities() {
  auto context = std::make_unique<Context>();
  beast::error_code ec;
  context->ssl.set_default_verify_paths(ec);
  if (ec) return base::fail(fmt::format("the system's certificate authorities can't be read: {}", ec.message()));
  SSL_CTX_set_min_proto_version(context->ssl.native_handle(), TLS1_2_VERSION);
  context->ssl.set_verify_mode(ssl::verify_peer);
  return std::shared_ptr<Https>(new Https(std::move(context)));
}

// Loads just the given certificates; the system's authorities are not added, so a server must
// chain to one of these.
base::Result<std::shared_ptr<Https>> Https::with_authorities(std::string_view pem) {
  auto context = std::make_unique<Context>();
  beast::error_code ec;
  context->ssl.add_certificate_authority(net::buffer(pem.data(), pem.size()), ec);
  if (ec) return base::fail(fmt::format("the certificate authority can't be read: {}", ec.message()));
  SSL_CTX_set_min_proto_version(context->ssl.native_handle(), TLS1_2_VERSION);
  context->ssl.set_verify_mode(ssl::verify_peer);
  return std::shared_ptr<Https>(new Https(std::move(context)));
}

base::Status Https::get(std::string_view text, std::uint64_t max_bytes, const Sink& sink) const {
  Url url = VANTRY_TRY(parse_https_url(text));
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Answer answer;
    // Asio and the standard library may throw outside the error-code paths; callers get a Status
    // in that case too.
    try {
      answer = fetch_once(context_->ssl, url, max_bytes, sink, step_timeout_);
    } catch (const std::exception& e) {
      return base::fail(fmt::format("couldn't reach {}: {}", url.host, e.what()));
    }
    if (!answer.status || !answer.redirect) return answer.status;
    url = VANTRY_TRY(follow(url, *answer.redirect));
  }
  return base::fail("the update server redirected too often");
}

base::Result<std::string> Https::get_text(std::string_view url, std::uint64_t max_bytes) const {
  std::string body;
  Sink sink;
  sink.on_head = [&](std::int64_t) {
    body.clear();
    return base::Status{};
  };
  sink.on_body = [&](std::string_view piece) {
    body.append(piece);
    return base::Status{};
  };
  // On failure the text collected so far is dropped, so a caller never gets a partial body.
  VANTRY_CHECK(get(url, max_bytes, sink));
  return body;
}

}  // namespace quillmate_updater
