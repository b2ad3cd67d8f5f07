/*
 * Joins ICE, the secure transport and the SDP code into one connection whose sockets and clock
 * stay with the caller. Datagrams and times go in through handle_input and handle_timeout;
 * poll_output hands back what to send, what happened and when to call again. accept_offer creates
 * the transport, so until then channel calls do nothing or report that there is no connection. A
 * transport failure found in poll_output is kept in failure_, and later inputs, timeouts, polls
 * and writes return it.
 */
#include "webrtc/rtc.h"

#include <algorithm>

#include <base/log.h>

#include "random.h"
#include "webrtc/crypto.h"

namespace webrtc {
namespace {

// What the transport may send before ICE has a path; DTLS retransmits the rest.
constexpr size_t kMaxHeld = 64;
// RFC 8841: a peer that gives no a=max-message-size takes 64 KiB.
constexpr size_t kDefaultRemoteMaxMessage = 65536;

const std::shared_ptr<spdlog::logger>& rtc_log() {
  static const auto log = base::log::get("webrtc::rtc");
  return log;
}

// The peer compares this hash with the certificate it receives in the handshake, so it has to
// cover the exact DER bytes.
sdp::Fingerprint sha256_fingerprint(std::span<const uint8_t> der) {
  sdp::Fingerprint fp;
  fp.algorithm = "sha-256";
  auto digest = default_crypto_provider().sha256.sha256(der);
  fp.digest.assign(digest.begin(), digest.end());
  return fp;
}

}  // namespace

// The first byte tells apart the protocols that share one socket: 0 to 3 may be STUN, 20 to 63 is
// DTLS. A DTLS handshake record starts with 22 and gives Dtls; 128 gives Other. The low range must
// also pass the STUN header check.
DatagramKind classify(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return DatagramKind::Other;
  if (bytes[0] <= 3) return stun::looks_like_stun(bytes) ? DatagramKind::Stun : DatagramKind::Other;
  if (bytes[0] >= 20 && bytes[0] <= 63) return DatagramKind::Dtls;
  return DatagramKind::Other;
}

base::Result<std::unique_ptr<Rtc>> Rtc::create(RtcConfig config, Instant now,
                                               std::chrono::system_clock::time_point certificate_start) {
  // The certificate is made before the object exists because a constructor could not return the
  // error.
  auto certificate = default_crypto_provider().dtls.make_certificate(certificate_start);
  if (!certificate) return base::fail("making the connection's certificate failed");
  certificate->fingerprint = fingerprint_of(certificate->der);
  return std::unique_ptr<Rtc>(new Rtc(std::move(config), std::move(*certificate), now));
}

// Each character carries 6 random bits, so the two credentials hold 48 and 144 bits. ice_ takes
// its settings from the member config_, as the parameter has been moved from by then.
Rtc::Rtc(RtcConfig config, Certificate certificate, Instant now)
    : config_(std::move(config)),
      certificate_(std::move(certificate)),
      now_(now),
      ice_(IceCredentials{detail::random_ice_chars(8), detail::random_ice_chars(24)}, detail::random_u64(), now,
           config_.ice) {}

base::Status Rtc::add_local_candidate(Candidate candidate) { return ice_.add_local_candidate(std::move(candidate)); }

void Rtc::add_remote_candidate(const Candidate& candidate) { ice_.add_remote_candidate(candidate, now_); }

// Works once per connection: after transport_ is set, another offer is refused. If the transport
// factory fails, transport_ stays empty and a new offer can still be tried.
base::Result<std::string> Rtc::accept_offer(const sdp::Offer& offer) {
  if (transport_) return base::fail("an offer was already accepted");
  if (offer.ice_lite) return base::fail("the peer is an ice-lite agent");
  if (offer.fingerprints.empty()) return base::fail("the offer has no fingerprint");

  TransportConfig tc;
  tc.certificate = certificate_;
  tc.remote_fingerprints = offer.fingerprints;
  // A passive peer waits for the handshake to start, so this side must be the client. The choice
  // has to agree with sdp::answer_setup, which answers active for that same case.
  tc.role = offer.setup == sdp::Setup::Passive ? DtlsRole::Client : DtlsRole::Server;
  tc.local_sctp_port = 5000;
  tc.remote_sctp_port = offer.sctp_port;
  // An absent limit and a limit of 0 differ: absent gives 65536, while 0 means no limit and gives
  // max_message_size_unlimited. A stated 262144 is kept if it does not exceed that maximum.
  if (!offer.max_message_size) tc.remote_max_message_size = kDefaultRemoteMaxMessage;
  else if (*offer.max_message_size == 0 || *offer.max_message_size > max_message_size_unlimited)
    tc.remote_max_message_size = max_message_size_unlimited;
  else tc.remote_max_message_size = size_t(*offer.max_message_size);
  // The configured floor can raise the peer's limit: with a floor of 100000, the default 65536
  // becomes 100000.
  tc.remote_max_message_size = std::max(tc.remote_max_message_size, config_.send_message_floor);
  tc.local_max_message_size = config_.max_message_size;
  tc.send_buffer_limit = config_.send_buffer_limit;
  auto transport = config_.transport(std::move(tc), now_);
  if (!transport) return tl::unexpected(transport.error().context("starting the secure transport"));
  transport_ = std::move(*transport);

  ice_.set_remote_credentials(IceCredentials{offer.ice_ufrag, offer.ice_pwd}, now_);
  for (const Candidate& c : offer.candidates) ice_.add_remote_candidate(c, now_);

  sdp::AnswerSettings settings;
  settings.session_id = detail::random_u64();
  settings.ice_ufrag = ice_.local_credentials().ufrag;
  settings.ice_pwd = ice_.local_credentials().pwd;
  settings.fingerprint = sha256_fingerprint(certificate_.der);
  settings.setup = sdp::answer_setup(offer.setup);
  // Has to equal tc.local_sctp_port, since the peer sends to the port announced here.
  settings.sctp_port = 5000;
  settings.max_message_size = config_.max_message_size;
  // Local candidates must be added before accept_offer to appear in the answer.
  settings.candidates = ice_.local_candidates();
  return sdp::write_answer(offer, settings);
}

bool Rtc::accepts(const Input& input) const {
  switch (classify(input.bytes)) {
    case DatagramKind::Stun: return ice_.accepts_stun(input.bytes);
    case DatagramKind::Dtls: return transport_ && ice_.accepts_data(input.destination, input.source);
    case DatagramKind::Other: return false;
  }
  return false;
}

// An error here means the connection had already failed, not that this datagram was bad. DTLS that
// arrives before an offer is accepted is dropped and still returns success.
base::Status Rtc::handle_input(const Input& input) {
  now_ = input.now;
  if (failure_) return tl::unexpected(*failure_);
  switch (classify(input.bytes)) {
    case DatagramKind::Stun:
      ice_.handle_stun(input.now, input.destination, input.source, input.bytes);
      break;
    case DatagramKind::Dtls:
      if (!transport_) break;
      transport_->handle_datagram(input.bytes, input.now);
      break;
    case DatagramKind::Other:
      rtc_log()->debug("datagram of unknown kind dropped");
      break;
  }
  return {};
}

base::Status Rtc::handle_timeout(Instant now) {
  now_ = now;
  if (failure_) return tl::unexpected(*failure_);
  ice_.handle_timeout(now);
  if (transport_) {
    // ICE is called for every timeout, the transport only once its own deadline has been reached.
    auto due = transport_->poll_timeout();
    if (due && *due <= now) transport_->handle_timeout(now);
  }
  return {};
}

// Returns one item per call, so the caller repeats it until an Instant comes back; only then is
// there nothing left to send or report.
base::Result<Output> Rtc::poll_output() {
  if (failure_) return tl::unexpected(*failure_);
  if (auto t = ice_.poll_transmit()) return Output(std::move(*t));
  if (auto s = ice_.poll_state_change()) return Output(RtcEvent(event::IceStateChanged{*s}));
  if (transport_) {
    auto path = ice_.data_path();
    // Held datagrams go out before newly polled ones, which keeps the transport's sending order.
    if (path && !held_.empty()) {
      Transmit t{path->local, path->remote, std::move(held_.front())};
      held_.pop_front();
      return Output(std::move(t));
    }
    while (auto bytes = transport_->poll_transmit()) {
      if (path) return Output(Transmit{path->local, path->remote, std::move(*bytes)});
      // Without a path the loop empties the transport into held_. When 64 are waiting, the 65th
      // pushes out the oldest.
      if (held_.size() == kMaxHeld) held_.pop_front();
      held_.push_back(std::move(*bytes));
    }
    while (auto e = transport_->poll_event()) {
      if (std::holds_alternative<Connected>(*e)) return Output(RtcEvent(event::Connected{}));
      if (auto* o = std::get_if<ChannelOpened>(&*e))
        return Output(RtcEvent(event::ChannelOpened{o->id, std::move(o->label), std::move(o->protocol)}));
      if (auto* m = std::get_if<Message>(&*e))
        return Output(RtcEvent(event::ChannelData{m->id, m->binary, std::move(m->data)}));
      if (auto* c = std::get_if<ChannelClosed>(&*e)) return Output(RtcEvent(event::ChannelClosed{c->id}));
      if (auto* l = std::get_if<BufferedAmountLow>(&*e)) return Output(RtcEvent(event::BufferedAmountLow{l->id}));
      if (auto* f = std::get_if<Failed>(&*e)) {
        // Stored before returning, so that later calls repeat the same error.
        failure_ = base::Error(f->reason).context("secure transport failed");
        return tl::unexpected(*failure_);
      }
      if (std::holds_alternative<Closed>(*e)) return Output(RtcEvent(event::Closed{}));
    }
  }
  // The earlier of the two deadlines wins; a transport with no deadline leaves the one from ICE.
  Instant next = ice_.next_timeout();
  if (transport_)
    if (auto due = transport_->poll_timeout()) next = std::min(next, *due);
  return Output(next);
}

bool Rtc::channel_open(uint16_t id) const { return transport_ && transport_->is_open(id); }

WriteResult Rtc::write(uint16_t id, std::span<const uint8_t> data, bool binary) {
  if (failure_) return {WriteOutcome::Failed, failure_->display()};
  if (!transport_) return {WriteOutcome::Failed, "not connected"};
  auto written = transport_->write(id, data, binary);
  if (!written) return {WriteOutcome::Failed, written.error().display()};
  // NotNow is kept apart from Failed: the transport did not take the data but reported no error.
  return {*written == Write::Accepted ? WriteOutcome::Accepted : WriteOutcome::NotNow, {}};
}

size_t Rtc::buffered_amount(uint16_t id) const { return transport_ ? transport_->buffered_amount(id) : 0; }

void Rtc::close_channel(uint16_t id) {
  if (transport_) transport_->close_channel(id);
}

// transport_ is closed but not reset, so accept_offer still refuses a new offer afterwards.
void Rtc::disconnect() {
  if (transport_) transport_->close();
  ice_.close();
}

}  // namespace webrtc
