#pragma once
// One WebRTC data-channel connection, sans-I/O: ICE (controlled), then the
// secure transport (DTLS, SCTP, data channels) over the selected pair.
// Feed it datagrams and the current time; poll it for datagrams to send,
// events and the instant it next wants to be woken. It never opens a socket,
// reads a clock or starts a thread; one instance is used by one thread at a
// time.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <base/error.h>

#include "webrtc/address.h"
#include "webrtc/candidate.h"
#include "webrtc/ice.h"
#include "webrtc/sdp.h"
#include "webrtc/transport.h"

namespace webrtc {

using TransportFactory = std::function<base::Result<std::unique_ptr<Transport>>(TransportConfig, Instant)>;

struct RtcConfig {
  // Bytes buffered for sending across all channels of the connection.
  size_t send_buffer_limit = 131072;
  // Largest message we take, written into the answer.
  size_t max_message_size = 262144;
  // Messages up to this size are sent whatever the peer advertises (browsers
  // advertise less than they take); 0 keeps to the advertised size.
  size_t send_message_floor = 0;
  IceTimings ice;
  // Makes the secure transport; the DTLS and SCTP one unless replaced.
  TransportFactory transport = Transport::create;
};

// A received datagram: where it came from, the local socket it arrived at.
struct Input {
  Instant now;
  SocketAddress source;
  SocketAddress destination;
  std::span<const uint8_t> bytes;
};

// What a datagram is, from its first bytes.
enum class DatagramKind { Stun, Dtls, Other };
DatagramKind classify(std::span<const uint8_t> bytes);

namespace event {
// The secure transport is up: DTLS done and the peer's certificate matched.
struct Connected {};
struct IceStateChanged {
  IceState state;
};
struct ChannelOpened {
  uint16_t id;
  std::string label;
  std::string protocol;
};
struct ChannelData {
  uint16_t id;
  bool binary;
  std::vector<uint8_t> data;
};
struct ChannelClosed {
  uint16_t id;
};
struct BufferedAmountLow {
  uint16_t id;
};
// The connection ended normally: the peer hung up (each open channel has
// had its ChannelClosed first) or we disconnected; nothing more comes.
struct Closed {};
}  // namespace event
using RtcEvent = std::variant<event::Connected, event::IceStateChanged, event::ChannelOpened, event::ChannelData,
                              event::ChannelClosed, event::BufferedAmountLow, event::Closed>;

// One polled output: a datagram to send, an event, or the instant to be
// woken at (which ends a round of polling).
using Output = std::variant<Transmit, RtcEvent, Instant>;

enum class WriteOutcome { Accepted, NotNow, Failed };
struct WriteResult {
  WriteOutcome outcome;
  std::string error;  // for Failed
};

class Rtc {
 public:
  // Makes the connection's certificate through the default crypto provider
  // set, valid from `certificate_start` (the caller's wall clock). Fails
  // when it cannot.
  static base::Result<std::unique_ptr<Rtc>> create(RtcConfig config, Instant now,
                                                   std::chrono::system_clock::time_point certificate_start);

  // Local candidates, added before the offer is accepted so that the answer
  // carries them. Refused: see host_candidate, server_reflexive_candidate and
  // IceAgent::add_local_candidate.
  base::Status add_local_candidate(Candidate candidate);
  // A candidate the peer trickled. Only UDP candidates are checked.
  void add_remote_candidate(const Candidate& candidate);

  // Takes the offer and returns the answer's SDP text. Refused: an ice-lite
  // peer (it cannot control), a second offer, a transport that cannot be made.
  base::Result<std::string> accept_offer(const sdp::Offer& offer);

  // Whether an input belongs to this connection: STUN for our ufrag or our
  // transactions, DTLS over a validated pair.
  bool accepts(const Input& input) const;
  // Takes an input that accepts() took.
  base::Status handle_input(const Input& input);
  base::Status handle_timeout(Instant now);

  // The next output, the wake-up instant once nothing else is pending, or an
  // error once the connection has failed (every later poll repeats it).
  base::Result<Output> poll_output();

  // Data channels, by the id the open event gave.
  bool channel_open(uint16_t id) const;
  WriteResult write(uint16_t id, std::span<const uint8_t> data, bool binary);
  // Bytes written to the channel and not yet sent (Transport::buffered_amount):
  // a sender that reads 0 here knows everything it wrote to this channel
  // leaves before what it writes next, on any channel. Flow control across
  // channels adds up this call for each. 0 for an unknown channel.
  size_t buffered_amount(uint16_t id) const;
  void close_channel(uint16_t id);

  // Ends the connection: ICE stops, the transport says goodbye.
  void disconnect();

  const std::string& local_fingerprint() const { return certificate_.fingerprint; }
  IceState ice_state() const { return ice_.state(); }

 private:
  Rtc(RtcConfig config, Certificate certificate, Instant now);

  RtcConfig config_;
  Certificate certificate_;
  Instant now_;
  IceAgent ice_;
  std::unique_ptr<Transport> transport_;
  // Transport datagrams made before ICE found a path (bounded).
  std::deque<std::vector<uint8_t>> held_;
  std::optional<base::Error> failure_;
};

}  // namespace webrtc
