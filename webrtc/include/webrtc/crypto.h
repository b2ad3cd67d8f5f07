#pragma once
// The cryptography a connection runs on, as a set of five providers: SRTP
// ciphers, HMAC-SHA1, SHA-1, SHA-256 and DTLS. One set is installed per
// process as the default (first install wins); until then, and for
// whatever a program never installs, the stack's built-in set serves.
// Every connection takes its certificate, DTLS endpoint, fingerprint hash
// and STUN message integrity from the default set.
//
// Providers hold no state and may be called from any thread at once. A
// DtlsInstance or cipher object is used by one thread at a time.
//
// The DTLS endpoint itself (OpenSSL, sans-I/O like the transport) is here
// too, so that a provider only fills in its configuration.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <base/error.h>

#include "webrtc/transport.h"

namespace webrtc {

using ByteView = std::span<const uint8_t>;

// What a DTLS endpoint hands out, in the order it happened.
struct DtlsTransmit {
  Bytes datagram;
};
// The peer's certificate (DER); comes right before DtlsConnected.
struct DtlsPeerCertificate {
  Bytes der;
};
// The use_srtp profile both sides agreed on and the exported keying
// material (RFC 5764: client key, server key, client salt, server salt);
// comes right before DtlsConnected, only when a profile was agreed.
struct DtlsSrtpKeyingMaterial {
  uint16_t profile;
  Bytes material;
};
struct DtlsConnected {};
struct DtlsApplicationData {
  Bytes data;
};
// The peer sent close_notify.
struct DtlsPeerClosed {};
using DtlsOutput = std::variant<DtlsTransmit, DtlsPeerCertificate, DtlsSrtpKeyingMaterial, DtlsConnected,
                                DtlsApplicationData, DtlsPeerClosed>;

// use_srtp profiles (RFC 5764, RFC 7714).
inline constexpr uint16_t srtp_aes128_cm_sha1_80 = 0x0001;
inline constexpr uint16_t srtp_aead_aes_128_gcm = 0x0007;
inline constexpr uint16_t srtp_aead_aes_256_gcm = 0x0008;

// One DTLS endpoint. Used by one thread at a time. Every error ends it:
// later calls fail with the same text.
class DtlsInstance {
 public:
  virtual ~DtlsInstance() = default;
  virtual std::string_view debug_text() const = 0;
  // true: this side is the client and starts the handshake now; false: the
  // server (the initial role). Call before the first packet.
  virtual base::Status set_active(bool client, Instant now) = 0;
  // Feeds one received datagram.
  virtual base::Status handle_packet(ByteView datagram, Instant now) = 0;
  virtual std::optional<DtlsOutput> poll_output() = 0;
  // When handle_timeout wants to run next (handshake retransmission or its
  // time limit); none once connected or ended.
  virtual std::optional<Instant> poll_timeout() const = 0;
  virtual base::Status handle_timeout(Instant now) = 0;
  // Seals one record of application data; fails before the handshake ends,
  // when the transmit queue is full, and past the record limit.
  virtual base::Status send_application_data(ByteView data) = 0;
  virtual bool is_active() const = 0;
  // 0xFEFD once connected (DTLS 1.2).
  virtual std::optional<uint16_t> protocol_version() const = 0;
  // Connected with output still waiting to be polled / with nothing waiting.
  // Never both; both false before the handshake ends.
  virtual bool connected_pending() const = 0;
  virtual bool connected_idle() const = 0;
  // Sends close_notify.
  virtual void close() = 0;
};

class DtlsProvider {
 public:
  virtual ~DtlsProvider() = default;
  virtual std::string_view debug_text() const = 0;
  // A fresh self-signed P-256 certificate valid from `valid_from` (the
  // caller's wall clock); `fingerprint` is left empty (the stack hashes it).
  // None when making it failed.
  virtual std::optional<Certificate> make_certificate(std::chrono::system_clock::time_point valid_from) const = 0;
  // An endpoint in the server role with the certificate and its key, and
  // datagrams of at most `mtu` bytes (the provider's own size when not
  // given). Fails with a text when the configuration or the version is
  // refused.
  virtual base::Result<std::unique_ptr<DtlsInstance>> new_instance(const Certificate& certificate, Instant now,
                                                                   DtlsVersion version,
                                                                   std::optional<size_t> mtu) const = 0;
  // Whether this provider is meant for tests only; the stack does not act
  // on it. Both sets answer false.
  virtual bool is_test() const = 0;
};

class Sha1Provider {
 public:
  virtual ~Sha1Provider() = default;
  virtual std::string_view debug_text() const = 0;
  virtual std::array<uint8_t, 20> sha1(ByteView data) const = 0;
};

class Sha256Provider {
 public:
  virtual ~Sha256Provider() = default;
  virtual std::string_view debug_text() const = 0;
  virtual std::array<uint8_t, 32> sha256(ByteView data) const = 0;
};

class HmacSha1Provider {
 public:
  virtual ~HmacSha1Provider() = default;
  virtual std::string_view debug_text() const = 0;
  // HMAC-SHA1 (RFC 2104) of the pieces taken in order as one message, fed
  // one after another without joining them. Any key length.
  virtual std::array<uint8_t, 20> hmac_sha1(ByteView key, std::span<const ByteView> pieces) const = 0;
};

// AES-128 counter mode for SRTP_AES128_CM_HMAC_SHA1_80; the stack adds and
// checks the authentication tag itself.
class SrtpCounterCipher {
 public:
  virtual ~SrtpCounterCipher() = default;
  virtual std::string_view debug_text() const = 0;
  // Copies `input` to the start of `output` (at least as long) and XORs the
  // key stream from counter block `iv` onto it. Decrypt is the same.
  virtual base::Status encrypt(std::span<const uint8_t, 16> iv, ByteView input, std::span<uint8_t> output) = 0;
  virtual base::Status decrypt(std::span<const uint8_t, 16> iv, ByteView input, std::span<uint8_t> output) = 0;
};

// AES-GCM for the AEAD profiles (RFC 7714).
class SrtpAeadCipher {
 public:
  virtual ~SrtpAeadCipher() = default;
  virtual std::string_view debug_text() const = 0;
  // Writes ciphertext and 16-byte tag (input + 16 bytes) to the start of
  // `output`. `aad` is at least 12 bytes.
  virtual base::Status encrypt(std::span<const uint8_t, 12> iv, ByteView aad, ByteView input,
                               std::span<uint8_t> output) = 0;
  // Opens ciphertext and tag with the associated data given as pieces in
  // order; returns the plaintext length. On any failure `output` is left
  // untouched.
  virtual base::Result<size_t> decrypt(std::span<const uint8_t, 12> iv, std::span<const ByteView> aad,
                                       ByteView input, std::span<uint8_t> output) = 0;
};

class SrtpCounterCipherFactory {
 public:
  virtual ~SrtpCounterCipherFactory() = default;
  virtual std::string_view debug_text() const = 0;
  virtual std::unique_ptr<SrtpCounterCipher> make_cipher(std::span<const uint8_t, 16> key) const = 0;
};

class SrtpAead128CipherFactory {
 public:
  virtual ~SrtpAead128CipherFactory() = default;
  virtual std::string_view debug_text() const = 0;
  virtual std::unique_ptr<SrtpAeadCipher> make_cipher(std::span<const uint8_t, 16> key) const = 0;
};

class SrtpAead256CipherFactory {
 public:
  virtual ~SrtpAead256CipherFactory() = default;
  virtual std::string_view debug_text() const = 0;
  virtual std::unique_ptr<SrtpAeadCipher> make_cipher(std::span<const uint8_t, 32> key) const = 0;
};

class SrtpProvider {
 public:
  virtual ~SrtpProvider() = default;
  virtual std::string_view debug_text() const = 0;
  virtual const SrtpCounterCipherFactory& aes128_cm_sha1_80() const = 0;
  virtual const SrtpAead128CipherFactory& aead_aes_128_gcm() const = 0;
  virtual const SrtpAead256CipherFactory& aead_aes_256_gcm() const = 0;
  // For SRTP key derivation: output[0..16) is AES(key, input), output[16..32)
  // is AES(key, sixteen bytes of 0x10). The key is 16 bytes (aes128_block)
  // or 32 (aes256_block), the input 16, the output at least 32; other
  // lengths fail and write nothing.
  virtual base::Status aes128_block(ByteView key, ByteView input, std::span<uint8_t> output) const = 0;
  virtual base::Status aes256_block(ByteView key, ByteView input, std::span<uint8_t> output) const = 0;
};

// The five providers, in this order. They live for the whole process.
struct CryptoProviderSet {
  const SrtpProvider& srtp;
  const HmacSha1Provider& hmac_sha1;
  const Sha1Provider& sha1;
  const Sha256Provider& sha256;
  const DtlsProvider& dtls;
};

// Makes `set` the process-wide default unless one is installed already;
// true when this call installed it. Thread-safe; never replaced afterwards.
bool install_default_crypto_provider(const CryptoProviderSet& set);
// The installed set, or the built-in one while none is installed.
const CryptoProviderSet& default_crypto_provider();
// The stack's own set (OpenSSL): the same DTLS configuration as
// DtlsEndpointConfig's defaults, no use_srtp offer, and SRTP ciphers that
// refuse every call (data channels never use them).
const CryptoProviderSet& builtin_crypto_provider();

// The DTLS endpoint's settings. Handshake timers run on the times passed
// in, never on a clock; retransmission doubles its interval each time.
struct DtlsEndpointConfig {
  size_t mtu = 1150;
  // Received datagrams waiting unread; more are dropped.
  size_t receive_queue = 30;
  // Datagrams waiting to be polled; a record sealed with the queue full
  // fails the endpoint, so its user polls after every record.
  size_t transmit_queue = 10;
  bool request_peer_certificate = true;
  // HelloVerifyRequest on the server side; not available (refused).
  bool cookie_exchange = false;
  std::chrono::milliseconds first_retransmission{1000};
  // A flight is sent again at most this often; the next expiry fails.
  int max_retransmissions = 4;
  std::chrono::milliseconds handshake_timeout{40000};
  // Records sealed, and records opened, under the connection's keys; the
  // one past it fails the endpoint.
  uint64_t aead_limit = uint64_t{1} << 23;
  // Datagrams whose first record is a handshake or ChangeCipherSpec record
  // that the peer may send in the endpoint's whole life; each
  // repeat of its flight makes OpenSSL send ours again, so a flood of them
  // ends the endpoint instead. A real handshake needs a few dozen at most.
  size_t max_handshake_datagrams = 64;
  // The use_srtp offer in order of preference, empty MKI; none when empty.
  std::vector<uint16_t> srtp_profiles;
};

// Refuses a configuration the endpoint cannot honour, with the reason.
base::Status check_dtls_config(const DtlsEndpointConfig& config);
// An OpenSSL endpoint in the server role. Fails when the version is not
// V1_2 or the certificate or key do not load.
//
// Known limit of the client role: flights are sent again byte for byte, so
// when the server's last flight is lost, the server discards our repeat as
// a replay and the handshake times out. The server role has no such gap
// (the peer's repeat of its last flight makes OpenSSL resend ours).
base::Result<std::unique_ptr<DtlsInstance>> make_dtls_endpoint(const DtlsEndpointConfig& config,
                                                               const Certificate& certificate, Instant now,
                                                               DtlsVersion version);

// The fingerprint text ("AB:CD:...", upper case) of a sha-256 digest.
std::string fingerprint_text(std::span<const uint8_t, 32> digest);

}  // namespace webrtc
