#include <array>
#include <deque>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <base/log.h>

#include "webrtc/crypto.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

constexpr size_t default_mtu = 1150;
constexpr size_t max_queued_datagrams = 30;
constexpr auto first_resend = 1s;
constexpr int max_resends = 4;
constexpr auto handshake_limit = 40s;
// OpenSSL's own retransmission timer runs on the system clock; it is set
// far beyond the handshake limit so that only our timer ever acts.
constexpr unsigned int openssl_timer_us = 3600u * 1000000u;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

class OpensslDtls;
BIO_METHOD* datagram_method();

class OpensslDtls final : public DtlsInstance {
 public:
  OpensslDtls(SSL_CTX* ctx, SSL* ssl, size_t mtu, Instant now)
      : ctx_(ctx), ssl_(ssl), mtu_(mtu), deadline_(now + handshake_limit), now_(now) {}
  ~OpensslDtls() override {
    SSL_free(ssl_);  // frees the BIO
    SSL_CTX_free(ctx_);
  }

  static base::Result<std::unique_ptr<DtlsInstance>> make(const Certificate& certificate, Instant now, size_t mtu);

  std::string_view debug_text() const override { return "OpensslDtls"; }

  base::Status set_active(bool client, Instant now) override {
    if (auto s = usable(); !s) return s;
    now_ = now;
    client_ = client;
    if (client) {
      SSL_set_connect_state(ssl_);
      return drive();
    }
    SSL_set_accept_state(ssl_);
    return {};
  }
  bool is_active() const override { return client_; }

  base::Status handle_packet(std::span<const uint8_t> datagram, Instant now) override {
    if (auto s = usable(); !s) return s;
    now_ = now;
    // OpenSSL would read an empty datagram as the end of the stream.
    if (datagram.empty()) return {};
    if (in_.size() >= max_queued_datagrams) {
      base::log::get("webrtc::dtls")->debug("receive queue full: datagram dropped");
      return {};
    }
    in_.emplace_back(datagram.begin(), datagram.end());
    return drive();
  }

  std::optional<DtlsOutput> poll_output() override {
    if (out_.empty()) return std::nullopt;
    DtlsOutput next = std::move(out_.front());
    out_.pop_front();
    return next;
  }

  std::optional<Instant> poll_timeout() const override {
    if (error_ || connected_ || closed_) return std::nullopt;
    if (resend_at_) return std::min(*resend_at_, deadline_);
    return deadline_;
  }

  base::Status handle_timeout(Instant now) override {
    if (auto s = usable(); !s) return s;
    now_ = now;
    if (connected_) return {};
    if (now >= deadline_) return fail("the DTLS handshake timed out");
    if (resend_at_ && now >= *resend_at_) {
      if (resends_ == max_resends) return fail("the DTLS handshake timed out: no answer to the last flight");
      for (const Bytes& datagram : flight_) out_.push_back(DtlsTransmit{datagram});
      ++resends_;
      resend_interval_ *= 2;
      resend_at_ = now + resend_interval_;
    }
    return {};
  }

  base::Status send_application_data(std::span<const uint8_t> data) override {
    if (auto s = usable(); !s) return s;
    if (!connected_) return base::fail("DTLS is not connected");
    ERR_clear_error();
    int written = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (written <= 0) return fail(openssl_error("DTLS write failed"));
    return {};
  }

  std::optional<uint16_t> protocol_version() const override {
    if (!connected_) return std::nullopt;
    return static_cast<uint16_t>(SSL_version(ssl_));
  }
  bool connected_pending() const override { return connected_ && !error_ && !out_.empty(); }
  bool connected_idle() const override { return connected_ && !error_ && out_.empty(); }

  void close() override {
    if (closed_ || error_) return;
    closed_ = true;
    if (connected_) SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  // Datagram BIO: one write is one datagram, one read hands one datagram.
  int bio_write(const char* data, int length) {
    Bytes datagram(data, data + length);
    if (!connected_) {
      if (read_since_write_) {
        // The first write after reading starts a new flight.
        flight_.clear();
        read_since_write_ = false;
        resends_ = 0;
        resend_interval_ = first_resend;
      }
      flight_.push_back(datagram);
      resend_at_ = now_ + resend_interval_;
    }
    out_.push_back(DtlsTransmit{std::move(datagram)});
    return length;
  }
  int bio_read(BIO* bio, char* buffer, int length) {
    BIO_clear_retry_flags(bio);
    while (!in_.empty()) {
      Bytes datagram = std::move(in_.front());
      in_.pop_front();
      if (datagram.size() > static_cast<size_t>(length)) {
        base::log::get("webrtc::dtls")->debug("datagram of {} bytes dropped: too large", datagram.size());
        continue;
      }
      read_since_write_ = true;
      std::copy(datagram.begin(), datagram.end(), buffer);
      return static_cast<int>(datagram.size());
    }
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t mtu() const { return mtu_; }

 private:
  base::Status usable() const {
    if (error_) return base::fail(*error_);
    return {};
  }
  base::Status fail(std::string text) {
    error_ = text;
    return base::fail(std::move(text));
  }

  // Runs the handshake or reads application data until OpenSSL waits.
  base::Status drive() {
    ERR_clear_error();
    if (!connected_) {
      int result = SSL_do_handshake(ssl_);
      if (result != 1) {
        int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {};
        return fail(openssl_error("the DTLS handshake failed"));
      }
      connected_ = true;
      resend_at_.reset();
      flight_.clear();
      X509* peer = SSL_get0_peer_certificate(ssl_);
      if (!peer) return fail("the DTLS peer sent no certificate");
      int length = i2d_X509(peer, nullptr);
      Bytes der(static_cast<size_t>(std::max(length, 0)));
      unsigned char* p = der.data();
      i2d_X509(peer, &p);
      out_.push_back(DtlsPeerCertificate{std::move(der)});
      out_.push_back(DtlsConnected{});
    }
    std::array<uint8_t, 65536> buffer;
    for (;;) {
      int read = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
      if (read > 0) {
        out_.push_back(DtlsApplicationData{Bytes(buffer.begin(), buffer.begin() + read)});
        continue;
      }
      int error = SSL_get_error(ssl_, read);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {};
      if (error == SSL_ERROR_ZERO_RETURN) {
        if (!peer_closed_) out_.push_back(DtlsPeerClosed{});
        peer_closed_ = true;
        ERR_clear_error();
        return {};
      }
      return fail(openssl_error("DTLS failed"));
    }
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  size_t mtu_;
  Instant deadline_;
  Instant now_;
  bool client_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool peer_closed_ = false;
  std::optional<std::string> error_;
  std::deque<Bytes> in_;
  std::deque<DtlsOutput> out_;
  // The last flight we sent while handshaking, for sending it again.
  std::vector<Bytes> flight_;
  bool read_since_write_ = true;
  int resends_ = 0;
  std::chrono::steady_clock::duration resend_interval_ = first_resend;
  std::optional<Instant> resend_at_;
};

OpensslDtls* instance_of(BIO* bio) { return static_cast<OpensslDtls*>(BIO_get_data(bio)); }

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(instance_of(bio)->mtu());
    default:
      return 0;
  }
}

BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc datagram");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int length) {
      return instance_of(bio)->bio_write(data, length);
    });
    BIO_meth_set_read(m, [](BIO* bio, char* buffer, int length) {
      return instance_of(bio)->bio_read(bio, buffer, length);
    });
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

base::Result<std::unique_ptr<DtlsInstance>> OpensslDtls::make(const Certificate& certificate, Instant now,
                                                              size_t mtu) {
  auto refuse = [](std::string_view why) {
    return base::fail("creating the DTLS configuration failed: " + openssl_error(why));
  };
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return refuse("no context");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_guard(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // Any certificate is taken here; the transport checks it against the
  // offer's fingerprint once the handshake is done.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });

  const unsigned char* p = certificate.der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(certificate.der.size())),
                                                   X509_free);
  p = certificate.private_key.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certificate.private_key.size())), EVP_PKEY_free);
  if (!x509 || !key) return refuse("unreadable certificate or key");
  if (SSL_CTX_use_certificate(ctx, x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return refuse("certificate and key refused");

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return refuse("no endpoint");
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  if (SSL_set_mtu(ssl, static_cast<long>(mtu)) <= 0) {
    SSL_free(ssl);
    return refuse("MTU refused");
  }
  DTLS_set_timer_cb(ssl, [](SSL*, unsigned int) { return openssl_timer_us; });
  auto instance = std::make_unique<OpensslDtls>(ctx_guard.release(), ssl, mtu, now);
  BIO* bio = BIO_new(datagram_method());
  BIO_set_data(bio, instance.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return instance;
}

class OpensslProvider final : public DtlsProvider {
 public:
  std::string_view debug_text() const override { return "OpensslDtlsProvider"; }
  std::optional<Certificate> make_certificate(std::chrono::system_clock::time_point now) const override {
    auto made = webrtc::make_certificate(now);
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  base::Result<std::unique_ptr<DtlsInstance>> new_instance(const Certificate& certificate, Instant now,
                                                           std::optional<size_t> mtu) const override {
    return OpensslDtls::make(certificate, now, mtu.value_or(default_mtu));
  }
};

}  // namespace

const DtlsProvider& openssl_dtls_provider() {
  static const OpensslProvider provider;
  return provider;
}

}  // namespace webrtc
