#pragma once
// The secure transport of one WebRTC connection: DTLS 1.2 over the selected
// ICE pair, SCTP inside DTLS, and data channels opened by the peer (DCEP).
//
// Sans-I/O: it never opens a socket, reads a clock or starts a thread. Feed it
// received datagrams and the passing of time; poll it for datagrams to send,
// the next deadline and events. Writes, closes and opens made between two
// handle_* calls go to SCTP in the next one, at the time it gives, in the
// order they were made whatever their channels; meanwhile poll_timeout asks
// for that call at once. With nothing to send, resend or
// acknowledge, the deadline comes once a second.
//
// Threads: SCTP runs on a process-wide library (initialised once, on first
// use). Every Transport call takes one process-wide lock around all its work,
// so Transports may live on different threads; one Transport is still used
// by one thread at a time. SCTP's timers run on one process-wide time line:
// the latest `now` any Transport was given (an earlier one counts as no time
// passing), so every Transport of a process must be fed the same clock. What
// SCTP would read from the wall clock (round-trip times, which chunks a
// timeout resends, message lifetimes) comes from that time line too.
//
// Limits (everything from the peer is untrusted; a datagram that breaks one
// is dropped with a debug line on "webrtc::transport"):
// - a received datagram larger than 65535 bytes is dropped;
// - a received message larger than the local max_message_size is dropped,
//   and so is its reassembly as soon as it crosses that size;
// - at most 1024 streams each way, so at most 1024 channels (ids 0..1023);
// - a DCEP open for a stream already in use, a malformed one, and data on a
//   stream without an open channel are dropped;

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <base/error.h>

#include "webrtc/sdp.h"

namespace webrtc {

using Instant = std::chrono::steady_clock::time_point;
using Bytes = std::vector<uint8_t>;

// A self-signed certificate with its key, for one connection.
struct Certificate {
  Bytes der;          // X.509, DER
  Bytes private_key;  // PKCS #8, DER
  std::string fingerprint;  // sha-256 of `der` as "AB:CD:..." (upper case), as in a=fingerprint
};

// Makes a fresh ECDSA P-256 certificate, valid from `now` for 365 days: the
// built-in crypto set's certificate.
base::Result<Certificate> make_certificate(std::chrono::system_clock::time_point now);

// sha-256 of `der` in the a=fingerprint text form ("AB:CD:...", upper case),
// hashed by the default crypto provider set.
std::string fingerprint_of(std::span<const uint8_t> der);

// True when the datagram's first byte says it is DTLS (20..63); STUN is 0..3.
inline bool is_dtls_datagram(std::span<const uint8_t> datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// Who starts the DTLS handshake. From the offer's a=setup: a peer that is
// "actpass" or "active" makes us Server (our answer says "passive"); a peer
// that is "passive" makes us Client. Prefer Server: see crypto.h on the
// client's last flight.
enum class DtlsRole { Client, Server };

// Which DTLS the connection asks its crypto provider for. OpenSSL 3.0 has no
// DTLS 1.3: only V1_2 makes an endpoint, the others fail with a text.
enum class DtlsVersion { V1_2, V1_3, Negotiate };

// How SCTP shares the path among streams that have data waiting in it
// (what it has taken: it takes messages in the order they were written).
// RoundRobin: a message of each in turn, so a short message on one channel
// goes out after at most one message of a busy one. FirstCome: in the order
// the messages were handed to SCTP. Measured with "ctl" pings during a bulk
// transfer to chromium, round robin answers sooner; first come is kept for
// that comparison.
enum class StreamScheduling { RoundRobin, FirstCome };

struct TransportConfig {
  Certificate certificate;
  // The offer's a=fingerprint lines. The peer's certificate must match one
  // of them whose hash is sha-256, sha-384 or sha-512; with none such, the
  // connection fails: the peer's certificate is always checked.
  std::vector<sdp::Fingerprint> remote_fingerprints;
  DtlsRole role = DtlsRole::Server;
  DtlsVersion dtls_version = DtlsVersion::V1_2;
  uint16_t local_sctp_port = 5000;
  uint16_t remote_sctp_port = 5000;
  // Largest message the peer takes (its a=max-message-size; 0 there means
  // "no limit" and should be passed as max_message_size_unlimited).
  size_t remote_max_message_size = 65536;
  // Largest message we take; goes into our answer's a=max-message-size.
  size_t local_max_message_size = 262144;
  // Bytes buffered for sending across all channels of the connection.
  size_t send_buffer_limit = 131072;
  // Largest datagram we send (DTLS records included).
  size_t mtu = 1150;
  StreamScheduling scheduling = StreamScheduling::RoundRobin;
};
inline constexpr size_t max_message_size_unlimited = 1ull << 30;

// A channel the peer opened.
struct ChannelOpened {
  uint16_t id;
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<uint32_t> max_retransmits;
  std::optional<uint32_t> max_packet_life_time_ms;
  uint16_t priority = 0;
};
struct Message {
  uint16_t id;
  bool binary;
  Bytes data;  // may be empty
};
// The DTLS handshake finished, the peer's certificate matched and the SCTP
// association is up: writes work from now on.
struct Connected {};
// A channel's buffered amount fell to or below its low threshold.
struct BufferedAmountLow {
  uint16_t id;
};
// A channel closed: either side reset its stream, or the peer hung up.
struct ChannelClosed {
  uint16_t id;
};
// The transport ended with an error (handshake failure or timeout,
// fingerprint mismatch, an association our side gave up on: "the SCTP
// association was lost"). Nothing more happens after it.
struct Failed {
  std::string reason;
};
// The transport ended normally: we closed it, or the peer hung up. Once the
// association was up, the peer's ABORT, SHUTDOWN or DTLS close_notify is a
// hang-up, not a failure: ChannelClosed comes first for every channel still
// open (or half closed), then Closed.
struct Closed {};
using Event = std::variant<Connected, ChannelOpened, Message, BufferedAmountLow, ChannelClosed, Failed, Closed>;

enum class Write {
  Accepted,  // queued; counted in the buffered amounts
  NotNow,    // the send buffer is full: keep the message and try again later
};

class Transport {
 public:
  // Takes its DTLS endpoint from the default crypto provider set. Fails
  // when the certificate or key does not load or the provider refuses.
  static base::Result<std::unique_ptr<Transport>> create(TransportConfig config, Instant now);
  virtual ~Transport() = default;

  // One datagram received on the selected pair (DTLS). Malformed input is
  // dropped; errors come out as a Failed event.
  virtual void handle_datagram(std::span<const uint8_t> datagram, Instant now) = 0;
  // The next datagram to send to the peer, or none.
  virtual std::optional<Bytes> poll_transmit() = 0;
  // When handle_timeout wants to be called next; none once ended.
  virtual std::optional<Instant> poll_timeout() = 0;
  virtual void handle_timeout(Instant now) = 0;
  // The next event, in the order they happened, or none.
  virtual std::optional<Event> poll_event() = 0;

  // Queues one message on an open channel. Fails (with a text) when the
  // channel is unknown or closing, the transport is not connected or has
  // ended, or the message is larger than remote_max_message_size. NotNow
  // when the connection's buffered bytes (the sum of its channels'
  // buffered_amount) plus this message would exceed send_buffer_limit (a message larger than the limit is accepted only when
  // nothing is buffered).
  virtual base::Result<Write> write(uint16_t channel, std::span<const uint8_t> data, bool binary) = 0;
  // Bytes written to the channel and not yet sent, as a browser's
  // bufferedAmount counts them: what still waits in this transport's queue
  // plus what SCTP holds and has not put on the wire once (bytes sent and
  // awaiting acknowledgement are not counted). So once it reads 0, every
  // message written to this channel before has left ahead of any message
  // written afterwards, on this channel or another. It falls only as
  // packets are made (inside the handle_* calls). What partial
  // reliability gives up unsent leaves when SCTP reports it, and at the
  // latest once SCTP holds nothing at all (everything acknowledged or given
  // up). Empty messages and DCEP count 0. 0 for an unknown channel.
  virtual size_t buffered_amount(uint16_t channel) const = 0;
  // BufferedAmountLow fires when the amount falls from above to at or below
  // this (default 0).
  virtual void set_buffered_amount_low_threshold(uint16_t channel, size_t bytes) = 0;
  // True while the channel is open (opened and not closed by either side).
  virtual bool is_open(uint16_t channel) const = 0;
  // Closes one channel (stream reset); ChannelClosed follows.
  virtual void close_channel(uint16_t channel) = 0;
  // Ends the association (an SCTP ABORT) and sends a DTLS close_notify
  // after it; Closed follows.
  virtual void close() = 0;
};

}  // namespace webrtc
