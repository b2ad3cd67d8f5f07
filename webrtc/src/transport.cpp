#include "webrtc/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/time.h>
#include <usrsctp.h>

#include <base/log.h>

#include "dcep.h"
#include "transport_internal.h"
#include "webrtc/crypto.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

constexpr size_t max_datagram = 65535;
constexpr size_t max_channels = 1024;
// Room for the DTLS record around one SCTP packet (header, explicit IV or
// nonce, MAC or tag, padding) with every cipher suite OpenSSL may pick.
constexpr size_t dtls_overhead = 100;
// usrsctp takes a message piece only when all of it fits its send buffer.
constexpr size_t send_piece = 16384;
constexpr int sctp_send_buffer = 262144;
constexpr int sctp_receive_buffer = 1048576;
// More TSNs than the send buffer could ever hold chunks for.
constexpr uint32_t max_tsn_skip = 4096;
// Retransmission timeouts as browsers' own data-channel stacks have them,
// not RFC 4960's (1 s, 3 s, 60 s): a chunk lost at the end of a burst, with
// nothing after it to trigger a fast retransmit, waits one timeout.
constexpr uint32_t rto_initial_ms = 500;
constexpr uint32_t rto_min_ms = 220;
constexpr uint32_t rto_max_ms = 800;
// Below the minimum timeout, so the peer's timer never runs out while our
// SACK is only delayed.
constexpr uint32_t delayed_sack_ms = 200;
static_assert(delayed_sack_ms < rto_min_ms);
// Consecutive timeouts (retransmissions or heartbeats unanswered) before
// the association is given up. With the short timeouts above, 20 give up
// on a path that died mid-transfer after about 16 s (RFC 4960's timeouts
// and limit of 10: 243 s), still after ICE's consent (10 s) has found a
// vanished phone; with nothing in flight the heartbeats take about 680 s
// (before: 743 s).
constexpr uint16_t association_max_retransmissions = 20;
// usrsctp tells nobody when its next timer is due. Its short timers run only
// while there is something to time: the handshake and the shutdown, data in
// flight or waiting (retransmission), a SACK owed (delayed acknowledgement)
// and a stream reset under way; those get a tick every 10 ms. Otherwise only
// its slow ones run (a heartbeat every 30 s, the cookie secret's change every
// hour), which a tick a second serves.
constexpr auto sctp_tick = 10ms;
constexpr auto sctp_idle_tick = 1s;

std::shared_ptr<spdlog::logger> logger() { return base::log::get("webrtc::transport"); }

// usrsctp is one process-wide library: every call into it, and every
// Transport method, runs under this lock.
std::mutex& sctp_mutex() {
  static std::mutex m;
  return m;
}
// The time line of usrsctp's timers: the latest time any transport saw
// (guarded by sctp_mutex). An earlier time counts as no time passing.
std::optional<Instant> sctp_clock;

int conn_output(void* address, void* packet, size_t length, uint8_t, uint8_t);

void sctp_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    // No cap on one chunk's retransmissions. In fast recovery usrsctp strikes
    // every missing chunk again on each SACK that moves the cumulative TSN,
    // and fast retransmits ignore the congestion window: through a queue that
    // drops at its tail the same chunks go out, and are lost, SACK after
    // SACK, and the cap of 30 aborted an association whose peer acked all
    // along. A dead peer is still found by the association's limit of
    // consecutive timeouts and by heartbeats.
    usrsctp_sysctl_set_sctp_max_retran_chunk(0);
  });
}

void advance_sctp_clock(Instant now) {
  if (!sctp_clock) {
    sctp_clock = now;
    return;
  }
  if (now <= *sctp_clock) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *sctp_clock);
  if (elapsed.count() == 0) return;
  *sctp_clock += elapsed;
  usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), 1 << 30)));
}

const EVP_MD* digest_named(std::string_view name) {
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

bool matches_a_fingerprint(const Bytes& der, const std::vector<sdp::Fingerprint>& fingerprints) {
  for (const sdp::Fingerprint& f : fingerprints) {
    if (f.algorithm == "sha-256") {
      // What browsers send: hashed by the installed provider set.
      auto digest = default_crypto_provider().sha256.sha256(der);
      if (f.digest.size() == digest.size() && CRYPTO_memcmp(digest.data(), f.digest.data(), digest.size()) == 0)
        return true;
      continue;
    }
    const EVP_MD* md = digest_named(f.algorithm);
    if (!md) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, md, nullptr) != 1) continue;
    if (length == f.digest.size() && CRYPTO_memcmp(digest, f.digest.data(), length) == 0) return true;
  }
  return false;
}

struct Outgoing {
  uint16_t stream;
  Bytes payload;     // what goes on the wire (one zero byte for an empty message)
  uint32_t ppid;
  size_t counted;    // bytes of it in the buffered amounts
  size_t offset = 0;
};

struct Channel {
  bool ordered = true;
  uint16_t pr_policy = SCTP_PR_SCTP_NONE;
  uint32_t pr_value = 0;
  size_t queued = 0;           // messages of it in the transport's queue
  size_t buffered = 0;         // counted bytes of them
  size_t in_library = 0;       // counted bytes handed to usrsctp and not yet sent once
  size_t low_threshold = 0;
  bool closing = false;        // closed by us, or by the peer
  bool reset_sent = false;     // our outgoing stream is reset (or asked to be)
  bool reset_pending = false;  // closing, and our reset not yet answered
  bool peer_reset = false;     // the peer reset its outgoing stream
  bool opened_here = false;    // by open_channel, waiting for the ACK
};

size_t amount(const Channel& channel) { return channel.buffered + channel.in_library; }

// Payload PPIDs whose bytes the buffered amounts count: DCEP messages and
// the stand-in byte of an empty message are not.
bool counted_ppid(uint32_t ppid) { return ppid == dcep::ppid_string || ppid == dcep::ppid_binary; }

// Serial number arithmetic on TSNs (RFC 1982, 32 bits).
bool tsn_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The DATA chunks of one SCTP packet that usrsctp made: stream, TSN, PPID
// and payload length each. Our own library's output, so only its framing is
// checked.
template <class F>
void for_each_data_chunk(std::span<const uint8_t> packet, F f) {
  constexpr uint8_t data_chunk = 0;
  constexpr size_t common_header = 12, data_header = 16;
  auto be16 = [&](size_t at) { return static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]); };
  auto be32 = [&](size_t at) { return static_cast<uint32_t>(be16(at)) << 16 | be16(at + 2); };
  size_t at = common_header;
  while (at + 4 <= packet.size()) {
    size_t length = be16(at + 2);
    if (length < 4 || at + length > packet.size()) return;
    if (packet[at] == data_chunk && length >= data_header)
      f(be16(at + 8), be32(at + 4), be32(at + 12), length - data_header);
    at += (length + 3) & ~size_t{3};
  }
}

// Whether an SCTP packet holds a chunk of one of these types. Only the
// framing is checked: the peer's packets are checked by usrsctp itself.
bool has_chunk(std::span<const uint8_t> packet, std::initializer_list<uint8_t> types) {
  constexpr size_t common_header = 12;
  size_t at = common_header;
  while (at + 4 <= packet.size()) {
    const size_t length = static_cast<size_t>(packet[at + 2] << 8 | packet[at + 3]);
    if (length < 4) return false;
    if (std::find(types.begin(), types.end(), packet[at]) != types.end()) return true;
    at += (length + 3) & ~size_t{3};
  }
  return false;
}
// Chunks that may leave a SACK owed (DATA, I-DATA, FORWARD TSN, I-FORWARD
// TSN), and the SACKs that pay it (SACK, NR-SACK).
constexpr std::initializer_list<uint8_t> acked_chunks = {0, 64, 192, 194};
constexpr std::initializer_list<uint8_t> sack_chunks = {3, 16};

Channel channel_for(const dcep::Open& open) {
  Channel channel;
  uint8_t type = static_cast<uint8_t>(open.type);
  channel.ordered = (type & 0x80) == 0;
  if ((type & 0x7F) == 0x01) channel.pr_policy = SCTP_PR_SCTP_RTX;
  if ((type & 0x7F) == 0x02) channel.pr_policy = SCTP_PR_SCTP_TTL;
  if (channel.pr_policy != SCTP_PR_SCTP_NONE) channel.pr_value = open.reliability;
  return channel;
}

struct Incoming {
  int flags;
  uint16_t stream;
  uint32_t ppid;
  Bytes data;
};

class SecureTransport final : public Transport {
 public:
  SecureTransport(TransportConfig config, std::unique_ptr<DtlsInstance> dtls, Instant now)
      : config_(std::move(config)), dtls_(std::move(dtls)), now_(now) {}

  ~SecureTransport() override {
    std::lock_guard lock(sctp_mutex());
    close_socket();
  }

  base::Status start(Instant now) {
    std::lock_guard lock(sctp_mutex());
    auto started = dtls_->set_active(config_.role == DtlsRole::Client, now);
    if (!started) return started;
    take_dtls_output();
    return {};
  }

  void handle_datagram(std::span<const uint8_t> datagram, Instant now) override {
    std::lock_guard lock(sctp_mutex());
    tick(now);
    if (ended_) return;
    if (datagram.size() > max_datagram || !is_dtls_datagram(datagram)) {
      logger()->debug("datagram of {} bytes dropped: not DTLS", datagram.size());
      return;
    }
    if (auto s = dtls_->handle_packet(datagram, now); !s) return fail(s.error().display());
    take_dtls_output();
    pump();
  }

  std::optional<Bytes> poll_transmit() override {
    std::lock_guard lock(sctp_mutex());
    if (transmits_.empty()) return std::nullopt;
    Bytes next = std::move(transmits_.front());
    transmits_.pop_front();
    return next;
  }

  std::optional<Instant> poll_timeout() override {
    std::lock_guard lock(sctp_mutex());
    if (ended_) return std::nullopt;
    std::optional<Instant> next = dtls_->poll_timeout();
    if (socket_) {
      const Instant tick = handover_due_ ? now_ : now_ + (sctp_timers_pressing() ? sctp_tick : sctp_idle_tick);
      next = std::min(next.value_or(Instant::max()), tick);
    }
    return next;
  }

  void handle_timeout(Instant now) override {
    std::lock_guard lock(sctp_mutex());
    tick(now);
    if (ended_) return;
    if (auto s = dtls_->handle_timeout(now); !s) return fail(s.error().display());
    take_dtls_output();
    pump();
  }

  std::optional<Event> poll_event() override {
    std::lock_guard lock(sctp_mutex());
    if (events_.empty()) return std::nullopt;
    Event next = std::move(events_.front());
    events_.pop_front();
    return next;
  }

  base::Result<Write> write(uint16_t id, std::span<const uint8_t> data, bool binary) override {
    std::lock_guard lock(sctp_mutex());
    if (ended_) return base::fail("the connection has ended");
    if (!associated_) return base::fail("not connected");
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.closing) return base::fail("channel {} is not open", id);
    if (data.size() > config_.remote_max_message_size)
      return base::fail("a message of {} bytes is more than the peer takes ({})", data.size(),
                        config_.remote_max_message_size);
    size_t total = total_buffered();
    if (total > 0 && total + data.size() > config_.send_buffer_limit) return Write::NotNow;
    Outgoing message;
    if (data.empty()) {
      message.payload = {0};
      message.ppid = binary ? dcep::ppid_binary_empty : dcep::ppid_string_empty;
    } else {
      message.payload.assign(data.begin(), data.end());
      message.ppid = binary ? dcep::ppid_binary : dcep::ppid_string;
    }
    message.stream = id;
    message.counted = data.size();
    it->second.buffered += data.size();
    enqueue(std::move(message));
    handover_due_ = true;
    return Write::Accepted;
  }

  size_t buffered_amount(uint16_t id) const override {
    std::lock_guard lock(sctp_mutex());
    auto it = channels_.find(id);
    return it == channels_.end() ? 0 : amount(it->second);
  }

  void set_buffered_amount_low_threshold(uint16_t id, size_t bytes) override {
    std::lock_guard lock(sctp_mutex());
    if (auto it = channels_.find(id); it != channels_.end()) it->second.low_threshold = bytes;
  }

  bool is_open(uint16_t id) const override {
    std::lock_guard lock(sctp_mutex());
    auto it = channels_.find(id);
    return !ended_ && it != channels_.end() && !it->second.closing;
  }

  void close_channel(uint16_t id) override {
    std::lock_guard lock(sctp_mutex());
    auto it = channels_.find(id);
    if (ended_ || it == channels_.end() || it->second.closing) return;
    it->second.closing = true;  // the reset goes out once its queue has left
    it->second.reset_pending = true;
    handover_due_ = true;
  }

  void close() override {
    std::lock_guard lock(sctp_mutex());
    if (ended_) return;
    end(Closed{});
  }

  base::Result<uint16_t> open_channel(const dcep::Open& open) {
    std::lock_guard lock(sctp_mutex());
    if (ended_ || !associated_) return base::fail("not connected");
    uint16_t id = config_.role == DtlsRole::Client ? 0 : 1;
    while (channels_.count(id)) id = static_cast<uint16_t>(id + 2);
    if (id >= max_channels) return base::fail("no free stream");
    Channel channel = channel_for(open);
    channel.opened_here = true;
    channels_.emplace(id, std::move(channel));
    enqueue(Outgoing{id, dcep::encode_open(open), dcep::ppid_control, 0});
    handover_due_ = true;
    return id;
  }

  base::Status send_raw(uint16_t stream, uint32_t ppid, std::span<const uint8_t> message) {
    std::lock_guard lock(sctp_mutex());
    if (ended_ || !associated_) return base::fail("not connected");
    struct sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (usrsctp_sendv(socket_, message.data(), message.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA,
                      MSG_DONTWAIT) < 0)
      return base::fail("SCTP send failed (errno {})", errno);
    pump();
    return {};
  }

  base::Status send_shutdown() {
    std::lock_guard lock(sctp_mutex());
    if (ended_ || !associated_) return base::fail("not connected");
    if (usrsctp_shutdown(socket_, SHUT_WR) != 0) return base::fail("SCTP shutdown failed (errno {})", errno);
    pump();
    return {};
  }

  // Called by usrsctp, under sctp_mutex, from inside one of our calls (or
  // another transport's: the timers of every association run together).
  void on_sctp_packet(const void* packet, size_t length) {
    auto bytes = static_cast<const uint8_t*>(packet);
    sctp_out_.emplace_back(bytes, bytes + length);
    count_first_sends(sctp_out_.back());
    if (has_chunk(sctp_out_.back(), sack_chunks)) sack_owed_since_.reset();
  }
  void on_sctp_receive(Incoming incoming) { incoming_.push_back(std::move(incoming)); }

 private:
  // Runs usrsctp's timers and moves out what they sent.
  void tick(Instant now) {
    now_ = std::max(now_, now);
    advance_sctp_clock(now);
    if (!ended_) seal_sctp_packets();
  }

  void take_dtls_output() {
    while (!ended_) {
      auto output = dtls_->poll_output();
      if (!output) return;
      if (auto* t = std::get_if<DtlsTransmit>(&*output)) {
        transmits_.push_back(std::move(t->datagram));
      } else if (auto* c = std::get_if<DtlsPeerCertificate>(&*output)) {
        peer_certificate_ = std::move(c->der);
      } else if (std::holds_alternative<DtlsConnected>(*output)) {
        if (!peer_certificate_ || !matches_a_fingerprint(*peer_certificate_, config_.remote_fingerprints))
          return fail("the peer's certificate does not match the offer's fingerprint");
        if (auto s = open_socket(); !s) return fail(s.error().display());
      } else if (auto* d = std::get_if<DtlsApplicationData>(&*output)) {
        // Before usrsctp sees it: a SACK it sends at once pays what it owes.
        if (!sack_owed_since_ && has_chunk(d->data, acked_chunks)) sack_owed_since_ = now_;
        if (socket_) usrsctp_conninput(this, d->data.data(), d->data.size(), 0);
      } else if (std::holds_alternative<DtlsPeerClosed>(*output)) {
        return end_by_peer();
      }
    }
  }

  // Everything that may have become possible: received SCTP data and
  // notifications, queued channel data, resets; then the packets all that
  // made go out through DTLS at once.
  void pump() {
    handover_due_ = false;
    for (int round = 0; round < 64 && !ended_; ++round) {
      bool progress = false;
      if (!incoming_.empty()) {
        std::vector<Incoming> batch = std::move(incoming_);
        incoming_.clear();
        for (Incoming& in : batch) handle_incoming(std::move(in));
        progress = true;
      }
      if (ended_) return;
      progress |= send_queued();
      progress |= send_resets();
      progress |= seal_sctp_packets();
      if (!progress) break;
    }
  }

  bool seal_sctp_packets() {
    if (sctp_out_.empty()) return false;
    std::vector<Bytes> burst = std::move(sctp_out_);
    sctp_out_.clear();
    // Drained after every record: the endpoint's transmit queue is short.
    for (const Bytes& packet : burst) {
      if (auto s = dtls_->send_application_data(packet); !s) {
        fail(s.error().display());
        return true;
      }
      take_dtls_output();
      if (ended_) return true;
    }
    return true;
  }

  base::Status open_socket() {
    sctp_init_once();
    usrsctp_register_address(this);
    registered_ = true;
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_callback, nullptr, 0, this);
    if (!socket_) return base::fail("creating the SCTP socket failed");
    usrsctp_set_non_blocking(socket_, 1);
    auto set = [&](int level, int option, const auto& value) {
      return usrsctp_setsockopt(socket_, level, option, &value, sizeof value) == 0;
    };
    struct linger linger_off{1, 0};
    struct sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    int on = 1;
    struct sctp_initmsg init{};
    init.sinit_num_ostreams = max_channels;
    init.sinit_max_instreams = max_channels;
    struct sctp_rtoinfo rto{};
    rto.srto_initial = rto_initial_ms;
    rto.srto_max = rto_max_ms;
    rto.srto_min = rto_min_ms;
    struct sctp_assocparams association{};  // fields left 0 stay as they are
    association.sasoc_asocmaxrxt = association_max_retransmissions;
    struct sctp_sack_info sack{};
    sack.sack_delay = delayed_sack_ms;
    bool ok = set(SOL_SOCKET, SO_LINGER, linger_off) && set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
              set(IPPROTO_SCTP, SCTP_NODELAY, on) && set(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) &&
              set(IPPROTO_SCTP, SCTP_INITMSG, init) && set(SOL_SOCKET, SO_SNDBUF, sctp_send_buffer) &&
              set(SOL_SOCKET, SO_RCVBUF, sctp_receive_buffer) && set(IPPROTO_SCTP, SCTP_RTOINFO, rto) &&
              set(IPPROTO_SCTP, SCTP_ASSOCINFO, association) && set(IPPROTO_SCTP, SCTP_DELAYED_SACK, sack);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT,
                          SCTP_SENDER_DRY_EVENT}) {
      struct sctp_event event{SCTP_ALL_ASSOC, type, 1};
      ok = ok && set(IPPROTO_SCTP, SCTP_EVENT, event);
    }
    if (!ok) return base::fail("setting up the SCTP socket failed (errno {})", errno);

    if (config_.scheduling == StreamScheduling::FirstCome) {
      struct sctp_assoc_value scheduling{SCTP_FUTURE_ASSOC, SCTP_SS_FIRST_COME};
      if (!set(IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduling))
        return base::fail("choosing SCTP's stream scheduling failed (errno {})", errno);
    }

    struct sockaddr_conn local = address(config_.local_sctp_port);
    if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
      return base::fail("binding the SCTP socket failed (errno {})", errno);
    struct sockaddr_conn remote = address(config_.remote_sctp_port);
    if (usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
      return base::fail("starting the SCTP association failed (errno {})", errno);
    // Packets must fit one DTLS record inside one datagram.
    struct sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = static_cast<uint32_t>(config_.mtu - dtls_overhead);
    if (!set(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params))
      logger()->debug("setting the SCTP path MTU failed (errno {})", errno);
    seal_sctp_packets();
    return {};
  }

  struct sockaddr_conn address(uint16_t port) {
    struct sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = this;
    return a;
  }

  void close_socket() {
    if (socket_) usrsctp_close(socket_);  // no lingering: aborts the association
    socket_ = nullptr;
    if (registered_) usrsctp_deregister_address(this);
    registered_ = false;
    sctp_out_.clear();
    incoming_.clear();
  }

  static int receive_callback(struct socket*, union sctp_sockstore, void* data, size_t length,
                              struct sctp_rcvinfo info, int flags, void* self) {
    if (!data) return 1;
    auto bytes = static_cast<const uint8_t*>(data);
    static_cast<SecureTransport*>(self)->on_sctp_receive(
        Incoming{flags, info.rcv_sid, ntohl(info.rcv_ppid), Bytes(bytes, bytes + length)});
    std::free(data);
    return 1;
  }

  void handle_incoming(Incoming in) {
    if (in.flags & MSG_NOTIFICATION) return handle_notification(in.data);
    Bytes& partial = partial_[in.stream];
    bool& dropping = dropping_[in.stream];
    if (!dropping) {
      if (partial.size() + in.data.size() > config_.local_max_message_size) {
        logger()->debug("message on stream {} dropped: more than {} bytes", in.stream, config_.local_max_message_size);
        dropping = true;
        Bytes().swap(partial);
      } else {
        partial.insert(partial.end(), in.data.begin(), in.data.end());
      }
    }
    if (!(in.flags & MSG_EOR)) return;
    Bytes message = std::move(partial);
    partial_.erase(in.stream);
    bool dropped = dropping;
    dropping_.erase(in.stream);
    if (!dropped) deliver(in.stream, in.ppid, std::move(message));
  }

  void deliver(uint16_t stream, uint32_t ppid, Bytes message) {
    if (ppid == dcep::ppid_control) return handle_control(stream, message);
    auto it = channels_.find(stream);
    if (it == channels_.end() || it->second.peer_reset) {
      logger()->debug("message on stream {} dropped: no open channel", stream);
      return;
    }
    switch (ppid) {
      case dcep::ppid_string:
      case dcep::ppid_binary:
        events_.push_back(Message{stream, ppid == dcep::ppid_binary, std::move(message)});
        return;
      case dcep::ppid_string_empty:
      case dcep::ppid_binary_empty:
        events_.push_back(Message{stream, ppid == dcep::ppid_binary_empty, {}});
        return;
      default:
        logger()->debug("message on stream {} dropped: unknown PPID {}", stream, ppid);
    }
  }

  void handle_control(uint16_t stream, const Bytes& message) {
    if (message.size() == 1 && message[0] == dcep::message_ack) {
      auto it = channels_.find(stream);
      if (it != channels_.end() && it->second.opened_here) {
        it->second.opened_here = false;
        return;
      }
    }
    if (message.empty() || message[0] != dcep::message_open) {
      logger()->debug("DCEP message of type {} on stream {} dropped", message.empty() ? -1 : message[0], stream);
      return;
    }
    auto open = dcep::decode_open(message);
    if (!open) {
      logger()->debug("DCEP open on stream {} dropped: {}", stream, open.error().display());
      return;
    }
    if (channels_.count(stream)) {
      logger()->debug("DCEP open on stream {} dropped: the stream is in use", stream);
      return;
    }
    if (channels_.size() >= max_channels) {
      logger()->debug("DCEP open on stream {} refused: {} channels are open", stream, max_channels);
      return;
    }
    Channel channel = channel_for(*open);
    // The ACK goes first on the stream, ordered and reliable.
    channels_.emplace(stream, std::move(channel));
    enqueue(Outgoing{stream, dcep::encode_ack(), dcep::ppid_control, 0});
    events_.push_back(dcep::to_event(stream, *open));
  }

  void handle_notification(const Bytes& data) {
    if (data.size() < 8) return;  // type, flags, length
    union sctp_notification n;
    std::memset(&n, 0, sizeof n);
    std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
    switch (n.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        switch (n.sn_assoc_change.sac_state) {
          case SCTP_COMM_UP:
            if (!associated_) {
              associated_ = true;
              events_.push_back(Connected{});
            }
            return;
          case SCTP_COMM_LOST:
            // The peer's ABORT comes with the notification; an association
            // that our side gave up on comes without one.
            if (associated_ && carries_abort_chunk(data)) return end_by_peer();
            return fail("the SCTP association was lost");
          case SCTP_CANT_STR_ASSOC:
            return fail("the SCTP association was lost");
          case SCTP_SHUTDOWN_COMP:
            return end_by_peer();
          default:
            return;
        }
      case SCTP_SHUTDOWN_EVENT:
        return end_by_peer();
      case SCTP_STREAM_RESET_EVENT: {
        if (data.size() < sizeof(struct sctp_stream_reset_event)) return;
        const auto& event = n.sn_strreset_event;
        size_t count = (std::min<size_t>(event.strreset_length, data.size()) - sizeof(struct sctp_stream_reset_event)) /
                       sizeof(uint16_t);
        for (size_t i = 0; i < count; ++i) {
          uint16_t stream;
          std::memcpy(&stream, data.data() + sizeof(struct sctp_stream_reset_event) + i * 2, 2);
          on_stream_reset(stream, event.strreset_flags);
        }
        return;
      }
      case SCTP_SEND_FAILED_EVENT: {
        // Abandoned (partial reliability) before it was ever sent: those
        // bytes will not leave, so they leave the buffered amount now.
        logger()->debug("SCTP could not send a message");
        if (data.size() < sizeof(struct sctp_send_failed_event)) return;
        const auto& failed = n.sn_send_failed_event;
        if (!(failed.ssfe_flags & SCTP_DATA_UNSENT) || !counted_ppid(ntohl(failed.ssfe_info.snd_ppid))) return;
        if (failed.ssfe_length < sizeof(struct sctp_send_failed_event)) return;
        note_sent(failed.ssfe_info.snd_sid, failed.ssfe_length - sizeof(struct sctp_send_failed_event));
        return;
      }
      case SCTP_SENDER_DRY_EVENT:
        // Everything handed over was sent and acknowledged or given up: SCTP
        // holds nothing. The one sure word on what partial reliability gave
        // up, which it does not always report.
        for (auto& [id, channel] : channels_) note_sent(id, channel.in_library);
        return;
      default:
        return;
    }
  }

  void on_stream_reset(uint16_t stream, uint16_t flags) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    Channel& channel = it->second;
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) channel.reset_sent = false;  // ask again
      return;
    }
    if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) channel.reset_pending = false;
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      // The peer closed: what we still had for it will not be read.
      channel.peer_reset = true;
      if (!channel.reset_sent) channel.reset_pending = true;
      channel.closing = true;
      channel.buffered = 0;
      channel.queued = 0;
      // Its half handed message too: the rest would go to a reset stream.
      std::erase_if(queue_, [&](const Outgoing& m) { return m.stream == stream; });
    }
    if (channel.peer_reset && channel.reset_sent) {
      channels_.erase(it);
      events_.push_back(ChannelClosed{stream});
    }
  }

  void enqueue(Outgoing message) {
    ++channels_.at(message.stream).queued;
    queue_.push_back(std::move(message));
  }

  // Hands queued messages to SCTP in the order they were written, whatever
  // their channels, until it takes no more: a reply written before a frame
  // on another channel is never behind it in SCTP.
  bool send_queued() {
    if (!associated_ || !socket_) return false;
    bool progress = false;
    while (!queue_.empty()) {
      Outgoing& message = queue_.front();
      Channel& channel = channels_.at(message.stream);
      size_t piece = std::min(send_piece, message.payload.size() - message.offset);
      bool last = message.offset + piece == message.payload.size();
      struct sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = message.stream;
      spa.sendv_sndinfo.snd_ppid = htonl(message.ppid);
      bool control = message.ppid == dcep::ppid_control;
      spa.sendv_sndinfo.snd_flags = static_cast<uint16_t>((last ? SCTP_EOR : 0) |
                                                          (channel.ordered || control ? 0 : SCTP_UNORDERED));
      if (channel.pr_policy != SCTP_PR_SCTP_NONE && !control) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = channel.pr_policy;
        spa.sendv_prinfo.pr_value = channel.pr_value;
      }
      // Counted bytes of a piece stay counted until SCTP sends them, and it
      // may send some from inside usrsctp_sendv: they move over first.
      auto counted_from = [&](size_t offset) { return std::min(message.counted, message.payload.size() - offset); };
      size_t handing = counted_from(message.offset) - counted_from(message.offset + piece);
      channel.buffered -= handing;
      channel.in_library += handing;
      ssize_t sent = usrsctp_sendv(socket_, message.payload.data() + message.offset, piece, nullptr, 0, &spa,
                                   sizeof spa, SCTP_SENDV_SPA, MSG_DONTWAIT);
      size_t accepted = sent > 0 ? static_cast<size_t>(sent) : 0;
      size_t back = handing - (counted_from(message.offset) - counted_from(message.offset + accepted));
      channel.buffered += back;
      channel.in_library -= std::min(back, channel.in_library);
      if (sent < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) return progress;
        fail(fmt::format("SCTP send failed (errno {})", errno));
        return true;
      }
      if (sent == 0) return progress;
      progress = true;
      message.offset += accepted;
      if (message.offset == message.payload.size()) {
        --channel.queued;
        queue_.pop_front();
      }
    }
    return progress;
  }

  bool send_resets() {
    if (!socket_ || !associated_) return false;
    std::vector<uint16_t> streams;
    for (auto& [id, channel] : channels_)
      if (channel.closing && !channel.reset_sent && channel.queued == 0) streams.push_back(id);
    if (streams.empty()) return false;
    size_t size = sizeof(struct sctp_reset_streams) + streams.size() * sizeof(uint16_t);
    std::vector<uint8_t> buffer(size);
    auto* request = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<uint16_t>(streams.size());
    std::memcpy(buffer.data() + sizeof(struct sctp_reset_streams), streams.data(), streams.size() * sizeof(uint16_t));
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, static_cast<socklen_t>(size)) != 0)
      return false;  // one is still in progress: asked again on the next pump
    for (uint16_t id : streams) {
      Channel& channel = channels_.at(id);
      channel.reset_sent = true;
      if (channel.peer_reset) {
        channels_.erase(id);
        events_.push_back(ChannelClosed{id});
      }
    }
    return true;
  }

  // Whether one of usrsctp's short timers may be running (see sctp_tick).
  bool sctp_timers_pressing() const {
    if (!associated_) return true;
    const auto delayed_sack = std::chrono::milliseconds(delayed_sack_ms);
    if (sack_owed_since_ && now_ < *sack_owed_since_ + delayed_sack + sctp_tick) return true;
    for (const auto& [id, channel] : channels_)
      if (channel.queued > 0 || channel.in_library > 0 || channel.reset_pending) return true;
    struct sctp_status status{};
    socklen_t length = sizeof status;
    if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return true;
    return status.sstat_state != SCTP_ESTABLISHED || status.sstat_unackdata > 0;
  }

  size_t total_buffered() const {
    size_t total = 0;
    for (const auto& entry : channels_) total += amount(entry.second);
    return total;
  }

  // Counts the DATA chunks of a packet usrsctp made that go out for the
  // first time: their bytes leave their channel's buffered amount.
  void count_first_sends(std::span<const uint8_t> packet) {
    for_each_data_chunk(packet, [&](uint16_t stream, uint32_t tsn, uint32_t ppid, size_t payload) {
      std::deque<uint32_t>& skipped = tsns_unsent_below_highest_;
      if (!highest_tsn_ || tsn_after(tsn, *highest_tsn_)) {
        if (highest_tsn_)
          for (uint32_t t = *highest_tsn_ + 1; t != tsn && tsn - t <= max_tsn_skip; ++t) skipped.push_back(t);
        highest_tsn_ = tsn;
        // Far behind what goes out now: abandoned, never to be sent.
        while (!skipped.empty() && tsn - skipped.front() > max_tsn_skip) skipped.pop_front();
      } else if (auto found = std::find(skipped.begin(), skipped.end(), tsn); found != skipped.end()) {
        skipped.erase(found);
      } else {
        return;  // a retransmission
      }
      if (counted_ppid(ppid)) note_sent(stream, payload);
    });
  }

  void note_sent(uint16_t stream, size_t bytes) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    Channel& channel = it->second;
    size_t before = amount(channel);
    channel.in_library -= std::min(bytes, channel.in_library);
    if (before > channel.low_threshold && amount(channel) <= channel.low_threshold)
      events_.push_back(BufferedAmountLow{stream});
  }

  static bool carries_abort_chunk(const Bytes& data) {
    constexpr uint8_t abort_chunk = 6;
    size_t at = offsetof(struct sctp_assoc_change, sac_info);
    uint32_t length = 0;
    std::memcpy(&length, data.data() + offsetof(struct sctp_assoc_change, sac_length), sizeof length);
    return data.size() > at && length > at && data[at] == abort_chunk;
  }

  void fail(std::string reason) {
    if (ended_) return;
    logger()->debug("transport failed: {}", reason);
    end(Failed{std::move(reason)});
  }

  // The peer hung up (ABORT, SHUTDOWN or close_notify): once the association
  // was up, that is how a peer ends a connection, so each open channel
  // closes and the transport ends normally.
  void end_by_peer() {
    if (ended_) return;
    if (associated_) {
      logger()->debug("the peer ended the connection");
      for (const auto& entry : channels_) events_.push_back(ChannelClosed{entry.first});
    }
    end(Closed{});
  }

  void end(Event last) {
    ended_ = true;
    // Closing the socket aborts the association: what usrsctp made up to
    // here (our ABORT among it) still goes out, ahead of the close_notify.
    if (socket_) usrsctp_close(socket_);
    socket_ = nullptr;
    for (const Bytes& packet : sctp_out_)
      if (!dtls_->send_application_data(packet)) break;
    close_socket();
    dtls_->close();
    while (auto output = dtls_->poll_output())
      if (auto* t = std::get_if<DtlsTransmit>(&*output)) transmits_.push_back(std::move(t->datagram));
    channels_.clear();
    queue_.clear();
    events_.push_back(std::move(last));
  }

  TransportConfig config_;
  std::unique_ptr<DtlsInstance> dtls_;
  Instant now_;
  bool ended_ = false;
  bool associated_ = false;
  bool registered_ = false;
  struct socket* socket_ = nullptr;
  std::optional<Bytes> peer_certificate_;
  std::deque<Bytes> transmits_;
  std::deque<Event> events_;
  std::vector<Bytes> sctp_out_;      // SCTP packets waiting to be sealed
  std::vector<Incoming> incoming_;   // what usrsctp delivered, not yet handled
  std::map<uint16_t, Bytes> partial_;
  std::map<uint16_t, bool> dropping_;
  std::map<uint16_t, Channel> channels_;
  // The highest TSN usrsctp has sent so far, and the TSNs below it it has
  // not sent yet (it sends new chunks in TSN order, so this stays empty or
  // nearly so); a DATA chunk with any other TSN is a retransmission.
  std::optional<uint32_t> highest_tsn_;
  std::deque<uint32_t> tsns_unsent_below_highest_;  // in TSN order
  // Written and not yet taken by SCTP, in the order of writing; the front
  // one may be half handed over.
  std::deque<Outgoing> queue_;
  std::optional<Instant> sack_owed_since_;  // data came in and no SACK went out since
  // Written, closed or opened since the last handle_* call: SCTP takes it on
  // the next one, at the time that call gives (its own clock may be a tick
  // behind), and poll_timeout asks for that call at once.
  bool handover_due_ = false;
};

int conn_output(void* address, void* packet, size_t length, uint8_t, uint8_t) {
  static_cast<SecureTransport*>(address)->on_sctp_packet(packet, length);
  return 0;
}

}  // namespace

base::Result<uint16_t> open_channel(Transport& transport, const dcep::Open& open) {
  return static_cast<SecureTransport&>(transport).open_channel(open);
}

base::Status send_raw(Transport& transport, uint16_t stream, uint32_t ppid, std::span<const uint8_t> message) {
  return static_cast<SecureTransport&>(transport).send_raw(stream, ppid, message);
}

base::Status send_shutdown(Transport& transport) { return static_cast<SecureTransport&>(transport).send_shutdown(); }

base::Result<std::unique_ptr<Transport>> Transport::create(TransportConfig config, Instant now) {
  if (config.mtu < 600 || config.mtu > 9000) return base::fail("MTU {} is out of range", config.mtu);
  const DtlsProvider& provider = default_crypto_provider().dtls;
  auto dtls = provider.new_instance(config.certificate, now, config.dtls_version, config.mtu);
  if (!dtls) return base::fail(dtls.error());
  auto transport = std::make_unique<SecureTransport>(std::move(config), std::move(*dtls), now);
  if (auto s = transport->start(now); !s) return base::fail(s.error().context("starting DTLS"));
  return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace webrtc

// usrsctp's every clock read lands here (webrtc/CMakeLists.txt): the SCTP
// time line, under sctp_mutex like all of usrsctp's work.
extern "C" int webrtc_sctp_gettimeofday(struct timeval* tv, void*) {
  const auto since = webrtc::sctp_clock.value_or(webrtc::Instant{}).time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  tv->tv_sec = static_cast<time_t>(micros / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return 0;
}
