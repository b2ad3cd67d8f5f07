#pragma once
// The DTLS provider the transport is built against: it makes certificates
// and wraps a DTLS endpoint, sans-I/O like the transport. The transport
// compares the peer's certificate with the offer's fingerprint; a provider
// only hands the certificate out.
//
// SRTP is not part of this interface: data channels do not use it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <base/error.h>

#include "webrtc/transport.h"

namespace webrtc {

// What a DTLS endpoint hands out, in the order it happened.
struct DtlsTransmit {
  Bytes datagram;
};
// The peer's certificate (DER); comes right before DtlsConnected.
struct DtlsPeerCertificate {
  Bytes der;
};
struct DtlsConnected {};
struct DtlsApplicationData {
  Bytes data;
};
// The peer sent close_notify.
struct DtlsPeerClosed {};
using DtlsOutput = std::variant<DtlsTransmit, DtlsPeerCertificate, DtlsConnected, DtlsApplicationData, DtlsPeerClosed>;

// One DTLS 1.2 endpoint. Used by one thread at a time. Every error ends it:
// later calls fail with the same text.
class DtlsInstance {
 public:
  virtual ~DtlsInstance() = default;
  virtual std::string_view debug_text() const = 0;
  // true: this side is the client and starts the handshake now; false: the
  // server (the initial role). Call before the first packet.
  virtual base::Status set_active(bool client, Instant now) = 0;
  virtual bool is_active() const = 0;
  // Feeds one received datagram.
  virtual base::Status handle_packet(std::span<const uint8_t> datagram, Instant now) = 0;
  virtual std::optional<DtlsOutput> poll_output() = 0;
  // When handle_timeout wants to run next (handshake retransmission or its
  // time limit); none once connected or ended.
  virtual std::optional<Instant> poll_timeout() const = 0;
  virtual base::Status handle_timeout(Instant now) = 0;
  // Seals one record of application data; fails before the handshake ends.
  virtual base::Status send_application_data(std::span<const uint8_t> data) = 0;
  // 0xFEFD once connected (DTLS 1.2).
  virtual std::optional<uint16_t> protocol_version() const = 0;
  // Connected with output still waiting to be polled / with nothing waiting.
  virtual bool connected_pending() const = 0;
  virtual bool connected_idle() const = 0;
  // Sends close_notify.
  virtual void close() = 0;
};

class DtlsProvider {
 public:
  virtual ~DtlsProvider() = default;
  virtual std::string_view debug_text() const = 0;
  // A fresh self-signed P-256 certificate; none when making it failed.
  virtual std::optional<Certificate> make_certificate(std::chrono::system_clock::time_point now) const = 0;
  // An endpoint in the server role, with the certificate and its key, and
  // datagrams of at most `mtu` bytes (1150 when not given). Fails with
  // "creating the DTLS configuration failed: <reason>".
  virtual base::Result<std::unique_ptr<DtlsInstance>> new_instance(const Certificate& certificate, Instant now,
                                                                   std::optional<size_t> mtu) const = 0;
};

// The OpenSSL provider: DTLS 1.2 only, peer certificate requested, no
// cookie exchange. Handshake flights are sent again after 1 s, doubling,
// at most 4 times; the handshake fails at the next expiry or 40 s after the
// endpoint was made. At most 30 received datagrams wait unread; more are
// dropped. Timers run on the times passed in, never on a clock.
//
// Known limit of the client role: flights are sent again byte for byte, so
// when the server's last flight is lost, the server discards our repeat as
// a replay and the handshake times out. The server role has no such gap
// (the peer's repeat of its last flight makes OpenSSL resend ours).
const DtlsProvider& openssl_dtls_provider();

}  // namespace webrtc
