/*
 * Runs a DTLS 1.2 endpoint on OpenSSL without a socket: the caller passes in datagrams and the
 * current time and collects the results. make_dtls_endpoint joins OpenSSL to an OpensslDtls
 * through a custom datagram BIO. handle_packet queues input in in_ and calls drive, where OpenSSL
 * reads it and writes its answers into out_, which poll_output empties in order. During the
 * handshake the caller must also follow poll_timeout and handle_timeout, since timed resends
 * happen only there. The first failure is kept in error_ and refuses later work.
 */
#include <array>
#include <deque>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <base/log.h>
#include <base/openssl_ptr.h>

#include "webrtc/crypto.h"

namespace webrtc {
namespace {

// OpenSSL's own retransmission timer runs on the system clock; it is set
// far beyond any handshake limit so that only our timer ever acts.
constexpr unsigned int openssl_timer_us = 3600u * 1000000u;
// When OpenSSL packs a flight into datagrams it counts no AEAD overhead for
// an encrypted handshake record (8-byte explicit nonce, 16-byte tag): its
// datagrams would run that much past the MTU, so it is told a smaller one.
constexpr size_t aead_slack = 24;

// Appends the oldest queued OpenSSL error, if there is one, and empties the queue, because
// SSL_get_error also looks at it and a leftover entry would distort the next result.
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

// A null result marks an unknown profile; check_dtls_config relies on that to refuse it.
const char* srtp_profile_name(uint16_t profile) {
  switch (profile) {
    case srtp_aes128_cm_sha1_80: return "SRTP_AES128_CM_SHA1_80";
    case srtp_aead_aes_128_gcm: return "SRTP_AEAD_AES_128_GCM";
    case srtp_aead_aes_256_gcm: return "SRTP_AEAD_AES_256_GCM";
    default: return nullptr;
  }
}

// Keying material per profile (RFC 5764 4.2): two master keys and two salts.
size_t srtp_material_length(uint16_t profile) {
  // The sums are 60, 56 and 88 bytes. Zero marks an unknown profile, which
  // take_srtp_keying_material reports as a failure.
  switch (profile) {
    case srtp_aes128_cm_sha1_80: return 2 * (16 + 14);
    case srtp_aead_aes_128_gcm: return 2 * (16 + 12);
    case srtp_aead_aes_256_gcm: return 2 * (32 + 12);
    default: return 0;
  }
}

using SslCtxPtr = base::OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = base::OpenSslPtr<SSL, SSL_free>;  // frees its BIO too
using X509Ptr = base::OpenSslPtr<X509, X509_free>;
using PkeyPtr = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

class OpensslDtls;
BIO_METHOD* datagram_method();

// The BIO stores this object's address, so the object must stay where it was created, which the
// unique_ptr ensures. It takes no lock: the caller has to serialize its calls.
class OpensslDtls final : public DtlsInstance {
 public:
  // The handshake deadline counts from construction, not from set_active.
  OpensslDtls(SslCtxPtr ctx, SslPtr ssl, const DtlsEndpointConfig& config, Instant now)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), config_(config), deadline_(now + config.handshake_timeout),
        now_(now), resend_interval_(config.first_retransmission) {}

  std::string_view debug_text() const override { return "OpensslDtls"; }

  // A client starts the handshake at once, so its first flight is waiting in out_ on return. A
  // server only takes its role and waits for a packet.
  base::Status set_active(bool client, Instant now) override {
    if (auto s = usable(); !s) return s;
    now_ = now;
    client_ = client;
    if (client) {
      SSL_set_connect_state(ssl_.get());
      return drive();
    }
    SSL_set_accept_state(ssl_.get());
    return {};
  }
  // Active means the client role here, not that a connection exists; it is false for a server and
  // before set_active.
  bool is_active() const override { return client_; }

  base::Status handle_packet(ByteView datagram, Instant now) override {
    if (auto s = usable(); !s) return s;
    // Must be set before drive, because bio_write computes the resend time from now_.
    now_ = now;
    // OpenSSL would read an empty datagram as the end of the stream.
    if (datagram.empty()) return {};
    // The first byte is the content type of the datagram's first record. The count runs for the
    // endpoint's whole life, is never reset, and includes datagrams that the queue check below
    // then drops.
    if (datagram[0] == 20 || datagram[0] == 22) {
      if (++handshake_datagrams_ > config_.max_handshake_datagrams)
        return fail("the DTLS peer sent too many handshake datagrams");
    }
    // Dropping is no error: DTLS has to cope with lost datagrams anyway.
    if (in_.size() >= config_.receive_queue) {
      base::log::get("webrtc::dtls")->debug("receive queue full: datagram dropped");
      return {};
    }
    in_.emplace_back(datagram.begin(), datagram.end());
    return drive();
  }

// g++ 12 at -O2 takes the vector inside an alternative that is not the
// active one for uninitialized when the variant is moved (a known false
// positive of its -Wmaybe-uninitialized with std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<DtlsOutput> poll_output() override {
    if (out_.empty()) return std::nullopt;
    DtlsOutput next = std::move(out_.front());
    out_.pop_front();
    // Keeps the counter equal to the DtlsTransmit entries left in out_; if it drifted upward,
    // bio_write would refuse writes with room to spare.
    if (std::holds_alternative<DtlsTransmit>(next)) --transmits_queued_;
    return next;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // No value means no wake-up is needed: nothing is timed once the endpoint is connected, closed
  // or failed. Until then the deadline applies even if no flight was sent.
  std::optional<Instant> poll_timeout() const override {
    if (error_ || connected_ || closed_) return std::nullopt;
    if (resend_at_) return std::min(*resend_at_, deadline_);
    return deadline_;
  }

  base::Status handle_timeout(Instant now) override {
    if (auto s = usable(); !s) return s;
    now_ = now;
    if (connected_ || closed_) return {};
    // Tested before the resend, so a wake-up that comes late fails instead of sending once more.
    if (now >= deadline_) return fail("the DTLS handshake timed out");
    if (resend_at_ && now >= *resend_at_) {
      // With a first interval of 1 s and two retransmissions, a flight sent at 0 s goes out again
      // at 1 s and 3 s, and the handshake fails at 7 s.
      if (resends_ == config_.max_retransmissions)
        return fail("the DTLS handshake timed out: no answer to the last flight");
      // Sends copies, as flight_ may be needed for the next round.
      for (const Bytes& datagram : flight_) push_transmit(datagram);
      ++resends_;
      resend_interval_ *= 2;
      resend_at_ = now + resend_interval_;
    }
    return {};
  }

  base::Status send_application_data(ByteView data) override {
    if (auto s = usable(); !s) return s;
    if (!connected_) return base::fail("DTLS is not connected");
    // In DTLS one successful SSL_write makes one record, so counting writes counts sealed records.
    // Reaching the limit fails the endpoint for good.
    if (sealed_ >= config_.aead_limit)
      return fail(fmt::format("the DTLS record limit of {} was reached", config_.aead_limit));
    ERR_clear_error();
    int written = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (written <= 0) {
      // OpenSSL sees only -1 from bio_write; the flag is what tells a full queue from an error of
      // its own.
      if (transmit_full_) return fail("the DTLS transmit queue is full");
      return fail(openssl_error("DTLS write failed"));
    }
    ++sealed_;
    return {};
  }

  std::optional<uint16_t> protocol_version() const override {
    if (!connected_) return std::nullopt;
    return static_cast<uint16_t>(SSL_version(ssl_.get()));
  }
  // This and connected_idle split the connected state by whether out_ still holds something to
  // poll.
  bool connected_pending() const override { return connected_ && !error_ && !out_.empty(); }
  bool connected_idle() const override { return connected_ && !error_ && out_.empty(); }

  void close() override {
    // A second close, or one after a failure, does nothing.
    if (closed_ || error_) return;
    closed_ = true;
    // Queues the closing alert through bio_write, so the caller must poll once more to send it.
    // The peer's own alert is not awaited, and before the connection there is nothing to announce.
    if (connected_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // Datagram BIO: one write is one datagram, one read hands one datagram.
  int bio_write(const char* data, int length) {
    // Refuses without a retry flag, so OpenSSL reports an error rather than a wait. Both the
    // handshake and application data fail on it.
    if (transmits_queued_ >= config_.transmit_queue) {
      transmit_full_ = true;
      return -1;
    }
    Bytes datagram(data, data + length);
    // Only handshake output is recorded for resending; what is written after connecting goes out
    // once.
    if (!connected_) {
      if (read_since_write_) {
        // The first write after reading starts a new flight.
        flight_.clear();
        // Writing after a read means the peer has answered, so the resend count and the interval
        // start afresh.
        read_since_write_ = false;
        resends_ = 0;
        resend_interval_ = config_.first_retransmission;
      }
      // Stores a copy, because the datagram itself is moved into the output queue below.
      flight_.push_back(datagram);
      // A BIO callback gets no time, hence now_ from the outer call. Each datagram of the flight
      // sets the timer again, so it counts from the last one.
      resend_at_ = now_ + resend_interval_;
    }
    push_transmit(std::move(datagram));
    return length;
  }
  int bio_read(BIO* bio, char* buffer, int length) {
    // Clears flags from an earlier empty read, so that the result of this read is not taken for a
    // wait.
    BIO_clear_retry_flags(bio);
    while (!in_.empty()) {
      Bytes datagram = std::move(in_.front());
      in_.pop_front();
      // Dropped whole, since a cut datagram would not hold intact records; the loop goes on to the
      // next one.
      if (datagram.size() > static_cast<size_t>(length)) {
        base::log::get("webrtc::dtls")->debug("datagram of {} bytes dropped: too large", datagram.size());
        continue;
      }
      read_since_write_ = true;
      std::copy(datagram.begin(), datagram.end(), buffer);
      return static_cast<int>(datagram.size());
    }
    // Makes SSL_get_error answer SSL_ERROR_WANT_READ, which drive takes as a normal pause. Without
    // it an empty queue would look like a broken connection.
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t mtu() const { return config_.mtu; }

 private:
  base::Status usable() const {
    if (error_) return base::fail(*error_);
    return {};
  }
  // Makes the failure permanent: usable() repeats this text to later calls. Output already queued
  // can still be polled.
  base::Status fail(std::string text) {
    error_ = text;
    return base::fail(std::move(text));
  }
  // A flight sent again may go past the queue's limit: the limit is for
  // sealed records, whose writer drains after each.
  void push_transmit(Bytes datagram) {
    // Every transmit must enter out_ here, so that the counter goes up with it.
    out_.push_back(DtlsTransmit{std::move(datagram)});
    ++transmits_queued_;
  }

  base::Status take_peer_certificate() {
    // The get0 form lends the certificate, so it must not be freed here.
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    if (!peer) {
      if (config_.request_peer_certificate) return fail("the DTLS peer sent no certificate");
      return {};
    }
    int length = i2d_X509(peer, nullptr);
    if (length <= 0) return fail("the DTLS peer's certificate cannot be encoded");
    Bytes der(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it is given, so p is a copy and der keeps its start.
    unsigned char* p = der.data();
    i2d_X509(peer, &p);
    out_.push_back(DtlsPeerCertificate{std::move(der)});
    return {};
  }

  base::Status take_srtp_keying_material() {
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_.get());
    // No profile was negotiated, which is normal without SRTP: no event is queued.
    if (!selected) return {};
    const auto profile = static_cast<uint16_t>(selected->id);
    Bytes material(srtp_material_length(profile));
    if (material.empty()) return fail("the DTLS peer chose an unknown SRTP profile");
    static constexpr char label[] = "EXTRACTOR-dtls_srtp";
    // The label's length leaves out the terminating zero, and no context value is mixed in.
    if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(), label, sizeof label - 1, nullptr, 0,
                                   0) != 1)
      return fail(openssl_error("exporting the SRTP keying material failed"));
    out_.push_back(DtlsSrtpKeyingMaterial{profile, std::move(material)});
    return {};
  }

  // Runs the handshake or reads application data until OpenSSL waits.
  base::Status drive() {
    // SSL_get_error also examines this thread's error queue, so it has to be empty before the SSL
    // call.
    ERR_clear_error();
    if (!connected_) {
      int result = SSL_do_handshake(ssl_.get());
      if (result != 1) {
        int error = SSL_get_error(ssl_.get(), result);
        // Waiting for the peer is the usual outcome; whatever OpenSSL wrote is already in out_.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {};
        return fail(openssl_error("the DTLS handshake failed"));
      }
      // From here bio_write records no more flights and poll_timeout asks for no wake-up.
      connected_ = true;
      resend_at_.reset();
      flight_.clear();
      // The order is a promise to the reader of out_: certificate and keying material come before
      // DtlsConnected, so the peer can be checked before the connection is announced.
      if (auto s = take_peer_certificate(); !s) return s;
      if (auto s = take_srtp_keying_material(); !s) return s;
      out_.push_back(DtlsConnected{});
    }
    // SSL_read returns data of at most one record, and this buffer exceeds the 16384 bytes a
    // record may carry, so each read yields one whole message.
    std::array<uint8_t, 65536> buffer;
    for (;;) {
      int read = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (read > 0) {
        // Counted before the test, so exactly aead_limit records pass and the next one fails the
        // endpoint.
        if (++opened_ > config_.aead_limit)
          return fail(fmt::format("the DTLS peer sent more than {} records", config_.aead_limit));
        out_.push_back(DtlsApplicationData{Bytes(buffer.begin(), buffer.begin() + read)});
        continue;
      }
      int error = SSL_get_error(ssl_.get(), read);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {};
      if (error == SSL_ERROR_ZERO_RETURN) {
        // Later reads report the same end again; the flag keeps DtlsPeerClosed to a single event.
        if (!peer_closed_) out_.push_back(DtlsPeerClosed{});
        peer_closed_ = true;
        ERR_clear_error();
        return {};
      }
      return fail(openssl_error("DTLS failed"));
    }
  }

  SslCtxPtr ctx_;
  SslPtr ssl_;  // goes before ctx_
  DtlsEndpointConfig config_;
  Instant deadline_;
  // The time given by the latest call, for use in the BIO callbacks.
  Instant now_;
  bool client_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool peer_closed_ = false;
  bool transmit_full_ = false;
  std::optional<std::string> error_;
  std::deque<Bytes> in_;
  std::deque<DtlsOutput> out_;
  size_t transmits_queued_ = 0;  // DtlsTransmit entries in out_
  uint64_t sealed_ = 0;
  uint64_t opened_ = 0;
  size_t handshake_datagrams_ = 0;
  // The last flight we sent while handshaking, for sending it again.
  std::vector<Bytes> flight_;
  // Starts true so that the very first write opens a flight.
  bool read_since_write_ = true;
  int resends_ = 0;
  std::chrono::steady_clock::duration resend_interval_;
  std::optional<Instant> resend_at_;
};

// Valid only once make_dtls_endpoint has stored the instance, which it does before OpenSSL gets
// the BIO.
OpensslDtls* instance_of(BIO* bio) { return static_cast<OpensslDtls*>(BIO_get_data(bio)); }

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Nothing is buffered in the BIO and the timer is kept by OpensslDtls, so both commands just
    // report success.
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
  // Built once on first use and shared by all endpoints for the life of the process; the static's
  // initialization is thread-safe.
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
      // OpenSSL refuses to read or write a BIO that is not marked as initialized.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Builds the colon-separated list that OpenSSL expects, in the caller's order. The profiles must
// have passed check_dtls_config, since an unknown one has no name to append.
std::string srtp_offer(const std::vector<uint16_t>& profiles) {
  std::string names;
  for (uint16_t profile : profiles) {
    if (!names.empty()) names += ':';
    names += srtp_profile_name(profile);
  }
  return names;
}

}  // namespace

// Reports the first problem found. Later code builds on these limits: with an MTU of at least 256,
// subtracting aead_slack leaves at least 232 and cannot wrap.
base::Status check_dtls_config(const DtlsEndpointConfig& config) {
  // OpenSSL takes no datagram below 256 bytes; a UDP payload tops at 65507.
  if (config.mtu < 256 || config.mtu > 65507) return base::fail("an MTU of {} bytes is out of range", config.mtu);
  if (config.receive_queue == 0) return base::fail("the receive queue holds nothing");
  if (config.transmit_queue == 0) return base::fail("the transmit queue holds nothing");
  if (config.cookie_exchange) return base::fail("the cookie exchange is not available");
  if (config.first_retransmission <= std::chrono::milliseconds::zero() || config.max_retransmissions < 0 ||
      config.handshake_timeout <= std::chrono::milliseconds::zero())
    return base::fail("the handshake timers are out of range");
  if (config.aead_limit == 0) return base::fail("the AEAD limit allows no record");
  if (config.max_handshake_datagrams == 0) return base::fail("no handshake datagram is allowed");
  for (uint16_t profile : config.srtp_profiles)
    if (!srtp_profile_name(profile)) return base::fail("unknown SRTP profile 0x{:04x}", profile);
  return {};
}

base::Result<std::unique_ptr<DtlsInstance>> make_dtls_endpoint(const DtlsEndpointConfig& config,
                                                               const Certificate& certificate, Instant now,
                                                               DtlsVersion version) {
  if (auto s = check_dtls_config(config); !s) return tl::unexpected(s.error());
  // OpenSSL 3.0 implements DTLS up to 1.2 only.
  if (version == DtlsVersion::V1_3) return base::fail("DTLS 1.3 is not available");
  if (version == DtlsVersion::Negotiate) return base::fail("DTLS version negotiation is not available: 1.2 only");
  auto refuse = [](std::string_view why) { return base::fail(openssl_error(why)); };
  // Drops errors left by earlier calls on this thread, so refuse reports one from the steps below.
  ERR_clear_error();
  // This method serves both roles; set_active picks one later.
  SslCtxPtr owned_ctx(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = owned_ctx.get();
  if (!ctx) return refuse("no context");
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // Any certificate is taken here; the transport checks it against the
  // offer's fingerprint once the handshake is done.
  if (config.request_peer_certificate)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  // This call returns 0 on success, the reverse of the SSL_CTX calls below.
  if (!config.srtp_profiles.empty() && SSL_CTX_set_tlsext_use_srtp(ctx, srtp_offer(config.srtp_profiles).c_str()) != 0)
    return refuse("SRTP profiles refused");

  // The d2i functions advance the pointer they get, so a separate p is used and aimed again for
  // the key.
  const unsigned char* p = certificate.der.data();
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(certificate.der.size())));
  p = certificate.private_key.data();
  // Detects the key's encoding by itself, so the PKCS#8 form written by
  // make_self_signed_certificate is accepted.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certificate.private_key.size())));
  if (!x509 || !key) return refuse("unreadable certificate or key");
  // The context takes references of its own, so both local owners may free theirs on return. The
  // last call confirms that key and certificate belong together.
  if (SSL_CTX_use_certificate(ctx, x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return refuse("certificate and key refused");

  SslPtr owned_ssl(SSL_new(ctx));
  SSL* ssl = owned_ssl.get();
  if (!ssl) return refuse("no endpoint");
  // Keeps OpenSSL from asking the BIO for an MTU, which would replace the reduced value set next.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  // An MTU of 1200 is passed on as 1176.
  if (SSL_set_mtu(ssl, static_cast<long>(config.mtu - aead_slack)) <= 0) return refuse("MTU refused");
  DTLS_set_timer_cb(ssl, [](SSL*, unsigned int) { return openssl_timer_us; });
  // Moving the owners leaves the SSL object where it is, so the raw ssl pointer stays usable
  // below.
  auto instance = std::make_unique<OpensslDtls>(std::move(owned_ctx), std::move(owned_ssl), config, now);
  BIO* bio = BIO_new(datagram_method());
  // Must precede any SSL call that reads or writes, since the callbacks find their instance
  // through this pointer.
  BIO_set_data(bio, instance.get());
  // One BIO serves both directions; SSL takes over its single reference and frees it.
  SSL_set_bio(ssl, bio, bio);
  // A default role until set_active chooses.
  SSL_set_accept_state(ssl);
  return instance;
}

// Writes each byte as two upper-case digits with colons between them: 0x4A becomes "4A". 32 bytes
// give 64 digits and 31 colons, the 95 characters reserved.
std::string fingerprint_text(std::span<const uint8_t, 32> digest) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32 * 3 - 1);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) text += ':';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace webrtc
