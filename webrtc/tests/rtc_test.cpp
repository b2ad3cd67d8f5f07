/*
 * Drives an `Rtc` connection through its public calls with no sockets, threads or real waiting.
 * The fixture completes an offer/answer exchange and plugs in a fake secure transport whose state
 * the test shares, so a test can script what the transport emits and inspect what it was given.
 * Datagrams and the clock are passed in by hand, and results come back by polling. Tests that need
 * a working path call `connect_ice` first, since the connection withholds transport data until a
 * peer address is validated.
 */
#include "webrtc/rtc.h"

#include <gtest/gtest.h>

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result unchecked, so pass literals that are known to parse.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// A secure transport that only records what the connection does with it.
struct FakeState {
  // Stays empty until the connection invokes the transport factory, which lets a test tell "never
  // built" from "built with these values".
  std::optional<TransportConfig> config;
  std::vector<Bytes> received;
  std::deque<Bytes> to_send;
  std::deque<Event> events;
  std::optional<Instant> timeout;
  int timeouts = 0;
  // What the next writes return. Tests swap in `NotNow` or an error to steer the connection's
  // outcome.
  base::Result<Write> write_result = Write::Accepted;
  bool closed = false;
};

// The connection owns this object through a `unique_ptr`, while the test keeps its own share of
// the state behind it. The state therefore stays readable whatever the connection does with its
// transport.
class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // Copies the datagram, because the span merely borrows the caller's bytes.
  void handle_datagram(std::span<const uint8_t> d, Instant) override { s_->received.emplace_back(d.begin(), d.end()); }
  std::optional<Bytes> poll_transmit() override {
    if (s_->to_send.empty()) return std::nullopt;
    Bytes b = std::move(s_->to_send.front());
    s_->to_send.pop_front();
    return b;
  }
  std::optional<Instant> poll_timeout() override { return s_->timeout; }
  void handle_timeout(Instant) override { ++s_->timeouts; }
  std::optional<Event> poll_event() override {
    if (s_->events.empty()) return std::nullopt;
    Event e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
  }
  base::Result<Write> write(uint16_t, std::span<const uint8_t>, bool) override { return s_->write_result; }
  // Channel 1 is the one open channel and reports 77 buffered bytes; other ids report 0 and
  // closed. The odd figure shows that the value really came from here.
  size_t buffered_amount(uint16_t id) const override { return id == 1 ? 77 : 0; }
  void set_buffered_amount_low_threshold(uint16_t, size_t) override {}
  bool is_open(uint16_t id) const override { return id == 1; }
  void close_channel(uint16_t) override {}
  void close() override { s_->closed = true; }

 private:
  std::shared_ptr<FakeState> s_;
};

// Several values here are checked after they reach the transport: port 5001, a maximum message
// size of 0 (no limit) and the `actpass` setup. The ICE password is repeated in `connect_ice`, so
// change both together.
const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\n"
    "a=fingerprint:sha-256 0D:AD:9C:4B:4A:3E:AE:17:F6:8A:96:AC:FE:54:58:1A:2E:EF:2C:31:68:68:7B:EF:01:6B:0E:EC:F2:3D:5A:F7\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5001\r\na=max-message-size:0\r\n";

struct RtcTest : ::testing::Test {
  // Virtual time. It moves when a test adds to it, so timer behaviour does not depend on how fast
  // the machine runs.
  Instant now = Instant{} + 1000h;
  std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
  std::unique_ptr<Rtc> rtc;
  SocketAddress local = addr("127.0.0.1:4000");
  SocketAddress peer = addr("127.0.0.1:5000");
  std::string answer;
  std::string our_ufrag;

  void SetUp() override {
    RtcConfig config;
    config.send_buffer_limit = 1048576;
    // The factory records its config in the shared state before handing out a fake bound to that
    // same state. It captures the fixture, which has to outlive the connection.
    config.transport = [this](TransportConfig c, Instant) -> base::Result<std::unique_ptr<Transport>> {
      fake->config = std::move(c);
      return std::make_unique<FakeTransport>(fake);
    };
    auto made = Rtc::create(std::move(config), now, std::chrono::system_clock::now());
    ASSERT_TRUE(made) << made.error().display();
    rtc = std::move(*made);
    // Has to come before `accept_offer`: the answer is produced there, and a test expects this
    // candidate in it.
    ASSERT_TRUE(rtc->add_local_candidate(*host_candidate(local, "udp")));
    auto offer = sdp::parse_offer(kOffer);
    ASSERT_TRUE(offer);
    auto a = rtc->accept_offer(*offer);
    ASSERT_TRUE(a) << a.error().display();
    answer = *a;
    // Our ICE credentials are read back out of the answer, just as a peer would learn them.
    // `connect_ice` needs them to sign its check.
    auto parsed = sdp::parse_offer(answer);
    ASSERT_TRUE(parsed);
    our_ufrag = parsed->ice_ufrag;
    our_pwd = parsed->ice_pwd;
  }
  std::string our_pwd;

  // Collects outputs until the connection returns an `Instant`, which is its wake-up time and
  // means nothing else is pending. That instant is dropped, not returned. An error is reported as
  // a test failure and also ends the loop, which would otherwise spin on a failure that persists.
  std::vector<Output> poll_all() {
    std::vector<Output> out;
    for (;;) {
      auto o = rtc->poll_output();
      EXPECT_TRUE(o) << o.error().display();
      if (!o) break;
      if (std::holds_alternative<Instant>(*o)) break;
      out.push_back(std::move(*o));
    }
    return out;
  }

  // Stamps the datagram with the current virtual time, so advance `now` before calling it.
  Input input(SocketAddress from, std::span<const uint8_t> bytes) { return Input{now, from, local, bytes}; }

  // The peer checks us with USE-CANDIDATE and answers our check back.
  void connect_ice() {
    // The username names the receiver first, so it is our ufrag followed by the offer's `peer`. A
    // check is signed with the receiver's password, here ours.
    auto check = stun::Writer(stun::Class::Request, stun::kBinding, {1})
                     .username(our_ufrag + ":peer").priority(1845501695).ice_controlling(5).use_candidate()
                     .finish(our_pwd, true);
    ASSERT_TRUE(rtc->accepts(input(peer, check)));
    ASSERT_TRUE(rtc->handle_input(input(peer, check)));
    // Moves the fixture's clock for good, so inputs built later carry the advanced time. The
    // timeout gives ICE the chance to send its own check, which the loop below answers.
    ASSERT_TRUE(rtc->handle_timeout(now += 1ms));
    for (auto& o : poll_all()) {
      auto* t = std::get_if<Transmit>(&o);
      if (!t) continue;
      auto m = stun::decode(t->bytes);
      // The polled datagrams can also hold our response to the peer's check; requests alone need
      // an answer.
      if (m && m->cls == stun::Class::Request) {
        // Echoes the transaction id, which ties the response to our check, and signs with the
        // peer's password from `kOffer`.
        auto reply = stun::Writer(stun::Class::Success, stun::kBinding, m->transaction_id)
                         .xor_mapped_address(local).finish("peerpasswordpeerpassword", true);
        ASSERT_TRUE(rtc->accepts(input(peer, reply)));
        ASSERT_TRUE(rtc->handle_input(input(peer, reply)));
      }
    }
    ASSERT_EQ(rtc->ice_state(), IceState::Connected);
  }
};

}  // namespace

TEST_F(RtcTest, TheAnswerCarriesOurCredentialsCertificateAndCandidates) {
  auto parsed = sdp::parse_offer(answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->setup, sdp::Setup::Passive);
  EXPECT_EQ(parsed->sections[0].mid, "0");
  // ICE requires at least 4 characters for the ufrag and 22 for the password.
  EXPECT_GE(our_ufrag.size(), 4u);
  EXPECT_GE(our_pwd.size(), 22u);
  ASSERT_EQ(parsed->candidates.size(), 1u);
  EXPECT_EQ(parsed->candidates[0].address, local);
  EXPECT_TRUE(parsed->end_of_candidates);
  EXPECT_EQ(parsed->fingerprints[0].to_string(), "sha-256 " + rtc->local_fingerprint());
  // This is our own receive limit and is independent of the 0 the peer offered.
  EXPECT_EQ(parsed->max_message_size, 262144u);

  // What the transport was told.
  ASSERT_TRUE(fake->config);
  // The peer offered `actpass` and we answered passive, so the peer starts the DTLS handshake and
  // we act as server.
  EXPECT_EQ(fake->config->role, DtlsRole::Server);
  ASSERT_EQ(fake->config->remote_fingerprints.size(), 1u);
  // 13 characters cover `sha-256 ` (8) and the first two digest bytes `0D:AD` (5).
  EXPECT_EQ(fake->config->remote_fingerprints[0].to_string().substr(0, 13), "sha-256 0D:AD");
  EXPECT_EQ(fake->config->remote_sctp_port, 5001);
  EXPECT_EQ(fake->config->remote_max_message_size, max_message_size_unlimited);  // 0: no limit
  EXPECT_EQ(fake->config->send_buffer_limit, 1048576u);
  EXPECT_EQ(fake->config->certificate.fingerprint, rtc->local_fingerprint());

  // A connection takes one offer; even an identical second one is refused.
  auto again = sdp::parse_offer(kOffer);
  EXPECT_FALSE(rtc->accept_offer(*again));
}

TEST_F(RtcTest, RefusesAnIceLitePeerAndPassesTheOtherRolesAndSizes) {
  // The second case makes the peer passive, which turns us into the DTLS client. The third removes
  // the 22-character size line, and the limit becomes 65536, unlike an explicit 0, which means
  // unlimited.
  struct Case {
    std::string offer;
    DtlsRole role;
    size_t remote_max;
  } cases[] = {
      {kOffer, DtlsRole::Server, max_message_size_unlimited},
      {[] { auto s = kOffer; s.replace(s.find("actpass"), 7, "passive"); s.replace(s.find("size:0"), 6, "size:1000"); return s; }(),
       DtlsRole::Client, 1000},
      {[] { auto s = kOffer; s.replace(s.find("a=max-message-size:0\r\n"), 22, ""); return s; }(), DtlsRole::Server, 65536},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh connection because an offer can be accepted once. The factory
    // overwrites the shared config, so the checks below see this case's values.
    RtcConfig config;
    config.transport = [this](TransportConfig tc, Instant) -> base::Result<std::unique_ptr<Transport>> {
      fake->config = std::move(tc);
      return std::make_unique<FakeTransport>(fake);
    };
    auto r = Rtc::create(std::move(config), now, std::chrono::system_clock::now());
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->accept_offer(*sdp::parse_offer(c.offer)));
    EXPECT_EQ(fake->config->role, c.role);
    EXPECT_EQ(fake->config->remote_max_message_size, c.remote_max);
  }
  // `substr(5)` skips the original `v=0` and its line end, which places `a=ice-lite` at session
  // level, ahead of the media section.
  auto lite = *sdp::parse_offer("v=0\r\na=ice-lite\r\n" + kOffer.substr(5));
  auto r = Rtc::create(RtcConfig{}, now, std::chrono::system_clock::now());
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->accept_offer(lite));
}

TEST_F(RtcTest, TransportDataFlowsOnlyOverAValidatedPath) {
  // Starts like a DTLS 1.2 handshake record: content type 22, then version bytes 254 and 253.
  std::vector<uint8_t> record = {22, 254, 253, 0, 0};
  // Nothing validated yet: not ours, and what the transport says is held back.
  EXPECT_FALSE(rtc->accepts(input(peer, record)));
  // Queued before a path exists. It must be neither sent now nor lost; the last check of this test
  // expects it to go out first.
  fake->to_send.push_back({22, 1});
  for (auto& o : poll_all()) EXPECT_FALSE(std::holds_alternative<Transmit>(o));

  connect_ice();
  EXPECT_TRUE(rtc->accepts(input(peer, record)));
  // The same bytes from another port are refused, so acceptance depends on the source address and
  // not just on the content.
  EXPECT_FALSE(rtc->accepts(input(addr("127.0.0.1:5999"), record)));
  ASSERT_TRUE(rtc->handle_input(input(peer, record)));
  ASSERT_EQ(fake->received.size(), 1u);
  EXPECT_EQ(fake->received[0], record);

  fake->to_send.push_back({23, 2});
  std::vector<Bytes> sent;
  for (auto& o : poll_all())
    if (auto* t = std::get_if<Transmit>(&o)) {
      // ICE checks share the output stream with transport data, so anything that is not DTLS is
      // skipped.
      if (classify(t->bytes) != DatagramKind::Dtls) continue;
      EXPECT_EQ(t->source, local);
      EXPECT_EQ(t->destination, peer);
      sent.push_back(t->bytes);
    }
  // `connect_ice` finished polling before it delivered the reply that validated the path, so the
  // held `{22, 1}` first appears here, ahead of the newer record.
  EXPECT_EQ(sent, (std::vector<Bytes>{{22, 1}, {23, 2}}));
}

TEST_F(RtcTest, TransportEventsBecomeConnectionEventsAndAFailureSticks) {
  connect_ice();
  // Drains what connecting left behind, so that the count of four below covers the scripted events
  // alone.
  poll_all();
  fake->events.push_back(Connected{});
  fake->events.push_back(ChannelOpened{1, "ctl", "", true, {}, {}, 0});
  fake->events.push_back(Message{1, false, {'h', 'i'}});
  fake->events.push_back(ChannelClosed{1});
  auto out = poll_all();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<event::Connected>(std::get<RtcEvent>(out[0])));
  EXPECT_EQ(std::get<event::ChannelOpened>(std::get<RtcEvent>(out[1])).label, "ctl");
  EXPECT_EQ(std::get<event::ChannelData>(std::get<RtcEvent>(out[2])).data, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(std::get<event::ChannelClosed>(std::get<RtcEvent>(out[3])).id, 1);

  // A transport failure surfaces as an error from polling, not as an event in the output.
  fake->events.push_back(Failed{"certificate fingerprint mismatch"});
  auto failed = rtc->poll_output();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("fingerprint mismatch"), std::string::npos);
  EXPECT_FALSE(rtc->poll_output());
  EXPECT_FALSE(rtc->handle_timeout(now));
  // The fake would still accept this write, so the `Failed` outcome shows that the connection
  // itself remembers the failure.
  EXPECT_EQ(rtc->write(1, {}, false).outcome, WriteOutcome::Failed);
}

TEST_F(RtcTest, WritesReportThreeOutcomes) {
  std::vector<uint8_t> data = {1, 2, 3};
  // Writes are handed to the transport even though ICE has not connected in this test.
  EXPECT_EQ(rtc->write(1, data, true).outcome, WriteOutcome::Accepted);
  fake->write_result = Write::NotNow;
  EXPECT_EQ(rtc->write(1, data, true).outcome, WriteOutcome::NotNow);
  // An error from the transport becomes the `Failed` outcome and its text is passed on unchanged.
  // `NotNow` stays a separate outcome, so a caller can tell backpressure from a broken channel.
  fake->write_result = base::fail("channel 9 is closed");
  auto failed = rtc->write(9, data, true);
  EXPECT_EQ(failed.outcome, WriteOutcome::Failed);
  EXPECT_EQ(failed.error, "channel 9 is closed");
  EXPECT_EQ(rtc->buffered_amount(1), 77u);
  EXPECT_TRUE(rtc->channel_open(1));
  EXPECT_FALSE(rtc->channel_open(2));
}

TEST_F(RtcTest, TheWakeUpIsTheEarlierOfIceAndTransportAndTimeoutsReachBoth) {
  fake->timeout = now + 3ms;
  auto o = rtc->poll_output();
  while (o && !std::holds_alternative<Instant>(*o)) o = rtc->poll_output();
  ASSERT_TRUE(o);
  // At most, not equal: ICE may want to wake up sooner than the transport's 3 ms.
  EXPECT_LE(std::get<Instant>(*o), now + 3ms);
  ASSERT_TRUE(rtc->handle_timeout(now + 3ms));
  EXPECT_EQ(fake->timeouts, 1);
  // The fake's deadline is still `now + 3ms`. A call at 2 ms lies before it, so the transport's
  // count has to stay at 1.
  ASSERT_TRUE(rtc->handle_timeout(now + 2ms));  // not due for the transport
  EXPECT_EQ(fake->timeouts, 1);
}

TEST_F(RtcTest, DisconnectClosesTheTransportAndStopsIce) {
  connect_ice();
  rtc->disconnect();
  EXPECT_TRUE(fake->closed);
  EXPECT_EQ(rtc->ice_state(), IceState::Closed);
}

TEST(Rtc, ClassifiesDatagramsByTheirFirstBytes) {
  // The variable can share its name with the namespace because lookup of a name before `::`
  // ignores variables.
  auto stun = stun::Writer(stun::Class::Request, stun::kBinding, {}).finish(std::nullopt, false);
  EXPECT_EQ(classify(stun), DatagramKind::Stun);
  EXPECT_EQ(classify(std::vector<uint8_t>{22, 254, 253}), DatagramKind::Dtls);
  // A leading 0 fits STUN, but three bytes cannot hold its 20-byte header, so the first byte alone
  // does not decide.
  EXPECT_EQ(classify(std::vector<uint8_t>{0, 1, 0}), DatagramKind::Other);
  EXPECT_EQ(classify(std::vector<uint8_t>{128, 0}), DatagramKind::Other);  // RTP is not ours
  EXPECT_EQ(classify(std::vector<uint8_t>{}), DatagramKind::Other);
}
