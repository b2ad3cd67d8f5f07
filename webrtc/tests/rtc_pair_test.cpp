// Our stack against a phone made of our own parts, in memory: the phone's
// controlling ICE is written out here, its DTLS and SCTP are our transport
// in the client role, and its channels are opened the way a phone opens them.

#include <deque>

#include <gtest/gtest.h>

#include "transport_internal.h"
#include "webrtc/rtc.h"

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result unchecked, so it is for literals known to parse.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// The addresses do the routing: step() hands a datagram to the phone when `to` is the phone's
// address, and offers it to rtc otherwise.
struct Datagram {
  SocketAddress from, to;
  std::vector<uint8_t> bytes;
};

// Call order matters: offer() first, then take_answer(), which creates the transport and learns
// where to send, then tick() and handle() in turn. Neither of those delivers anything itself; they
// append to the queue they are given.
class Phone {
 public:
  SocketAddress address = addr("10.0.0.2:5000");
  std::string ufrag = "phon";
  std::string pwd = "phonepasswordphonepassword";
  Certificate certificate = *make_certificate(std::chrono::system_clock::now());
  std::unique_ptr<Transport> transport;
  std::vector<Event> events;
  // Set by the first valid reply to a check and never cleared. It stops further checks and lets
  // tick() start serving the transport.
  bool ice_ok = false;

  std::string offer(bool with_candidate, bool tamper_fingerprint) const {
    std::string fp = certificate.fingerprint;
    // The character always changes: 'A' becomes 'B' and anything else becomes 'A'. Only the
    // offer's copy is altered, so the phone still presents its real certificate in DTLS and the
    // two disagree.
    if (tamper_fingerprint) fp[0] = fp[0] == 'A' ? 'B' : 'A';
    std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                       "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:sha-256 " + fp +
                       "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    // Without this line rtc can learn the phone's address only from the source of the checks that
    // tick() sends.
    if (with_candidate) text += "a=candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host\r\n";
    return text;
  }

  void take_answer(const sdp::Offer& answer, Instant now) {
    // at(0) throws if the answer has no candidate, which is why start() adds rtc's local candidate
    // before accepting the offer.
    desk_ = answer.candidates.at(0).address;
    desk_ufrag_ = answer.ice_ufrag;
    desk_pwd_ = answer.ice_pwd;
    TransportConfig tc;
    tc.certificate = certificate;
    tc.remote_fingerprints = answer.fingerprints;
    // The offer says actpass, which leaves the choice to the answerer; the phone assumes the
    // client side here, so rtc has to be the DTLS server.
    tc.role = DtlsRole::Client;
    tc.remote_max_message_size = 262144;
    transport = *Transport::create(std::move(tc), now);
  }

  void handle(const Datagram& d, Instant now, std::deque<Datagram>& out) {
    // What the transport wants to send in response stays inside it until the next tick() drains
    // it.
    if (classify(d.bytes) == DatagramKind::Dtls) {
      transport->handle_datagram(d.bytes, now);
      return;
    }
    auto m = stun::decode(d.bytes);
    if (!m) return;
    // Each direction has its own key. Checks sent to the phone, and its replies to them, are
    // signed with the phone's password; replies to the phone's own checks must verify with the
    // desk's. Requests or replies that fail are dropped silently.
    if (m->cls == stun::Class::Request && stun::check_integrity(d.bytes, *m, pwd)) {
      out.push_back({address, d.from,
                     stun::Writer(stun::Class::Success, stun::kBinding, m->transaction_id)
                         .xor_mapped_address(d.from).finish(pwd, true)});
    } else if (m->cls == stun::Class::Success && m->transaction_id == check_id_ &&
               stun::check_integrity(d.bytes, *m, desk_pwd_)) {
      ice_ok = true;
    }
  }

  void tick(Instant now, std::deque<Datagram>& out) {
    // next_check_ starts at the zero Instant, so the first check goes out on the first tick, then
    // one every 100 ms until a reply is accepted.
    if (!ice_ok && now >= next_check_) {
      // A new id for each check, so handle() accepts a reply to the latest one only.
      check_id_[0]++;
      // The username puts the receiver's ufrag first, and the desk's password signs the request.
      // Every check carries use_candidate, so the first one that succeeds also nominates the pair.
      out.push_back({address, desk_,
                     stun::Writer(stun::Class::Request, stun::kBinding, check_id_)
                         .username(desk_ufrag_ + ":" + ufrag).priority(1845501695).ice_controlling(99)
                         .use_candidate().finish(desk_pwd_, true)});
      next_check_ = now + 100ms;
    }
    // Holds back DTLS and SCTP output, timers and events until ICE has worked.
    if (!transport || !ice_ok) return;
    // Timers run before the drain, so whatever they queue leaves in this same tick.
    if (auto due = transport->poll_timeout(); due && *due <= now) transport->handle_timeout(now);
    while (auto b = transport->poll_transmit()) out.push_back({address, desk_, std::move(*b)});
    while (auto e = transport->poll_event()) events.push_back(std::move(*e));
  }

 private:
  SocketAddress desk_;
  std::string desk_ufrag_, desk_pwd_;
  stun::TransactionId check_id_{};
  Instant next_check_{};
};

struct PairTest : ::testing::Test {
  // Simulated time, moved on only by step(). Starting well above zero puts default Instants such
  // as next_check_ in the past.
  Instant now = Instant{} + 1000h;
  SocketAddress local = addr("10.0.0.1:4000");
  std::unique_ptr<Rtc> rtc;
  Phone phone;
  std::deque<Datagram> wire;
  std::vector<RtcEvent> events;
  // The first error from rtc. Once it is set, step() neither polls rtc nor feeds it.
  std::optional<std::string> failure;

  void start(bool phone_candidate = true, bool tamper = false) {
    RtcConfig config;
    config.send_buffer_limit = 1048576;
    rtc = std::move(*Rtc::create(std::move(config), now, std::chrono::system_clock::now()));
    ASSERT_TRUE(rtc->add_local_candidate(*host_candidate(local, "udp")));
    auto offer = sdp::parse_offer(phone.offer(phone_candidate, tamper));
    ASSERT_TRUE(offer) << offer.error().display();
    auto answer = rtc->accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().display();
    phone.take_answer(*sdp::parse_offer(*answer), now);
  }

  // Moves everything both sides want to send, then lets 1 ms pass.
  void step() {
    phone.tick(now, wire);
    if (!failure) {
      (void)rtc->handle_timeout(now);
      // Drains datagrams and events until rtc returns some other kind of output, or an error.
      for (;;) {
        auto o = rtc->poll_output();
        if (!o) {
          failure = o.error().display();
          break;
        }
        if (auto* t = std::get_if<Transmit>(&*o)) wire.push_back({t->source, t->destination, std::move(t->bytes)});
        else if (auto* e = std::get_if<RtcEvent>(&*o)) events.push_back(std::move(*e));
        else break;
      }
    }
    // The phone's STUN replies join this queue and arrive within the same step. What rtc wants to
    // say in return waits for the next step's poll_output(). Datagrams for a failed rtc are still
    // popped, so the loop ends.
    while (!wire.empty()) {
      Datagram d = std::move(wire.front());
      wire.pop_front();
      if (d.to == phone.address) {
        phone.handle(d, now, wire);
      } else if (!failure) {
        Input in{now, d.from, d.to, d.bytes};
        if (rtc->accepts(in))
          if (auto ok = rtc->handle_input(in); !ok) failure = ok.error().display();
      }
    }
    now += 1ms;
  }

  template <class F>
  bool run_until(F done, Duration limit = 20s) {
    // Checks before each step and once more after the last, so a condition met by the final step
    // counts. At 1 ms a step, 20 s is at most 20,000 steps.
    for (Instant end = now + limit; now < end; step())
      if (done()) return true;
    return done();
  }

  bool has(auto pred) const { return std::any_of(events.begin(), events.end(), pred); }
  static bool connected(const RtcEvent& e) { return std::holds_alternative<event::Connected>(e); }
};

}  // namespace

TEST_F(PairTest, ConnectsOpensChannelsAndCarriesMessagesBothWays) {
  start();
  ASSERT_TRUE(run_until([&] { return has(connected); })) << failure.value_or("");
  EXPECT_EQ(rtc->ice_state(), IceState::Connected);

  // The id returned on the phone's side names the same channel in rtc, so the test uses it for
  // writes in both directions.
  auto ctl = open_channel(*phone.transport, dcep::Open{.label = "ctl", .protocol = ""});
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(run_until([&] {
    return has([](const RtcEvent& e) {
      auto* o = std::get_if<event::ChannelOpened>(&e);
      return o && o->label == "ctl";
    });
  }));
  ASSERT_TRUE(phone.transport->write(*ctl, std::vector<uint8_t>{'h', 'i'}, false));
  ASSERT_TRUE(run_until([&] { return has([](const RtcEvent& e) { return std::holds_alternative<event::ChannelData>(e); }); }));
  // Accepted says only that rtc took the message; the wait below shows that it arrived.
  EXPECT_EQ(rtc->write(*ctl, std::vector<uint8_t>{'o', 'k'}, false).outcome, WriteOutcome::Accepted);
  ASSERT_TRUE(run_until([&] {
    return std::any_of(phone.events.begin(), phone.events.end(), [](const Event& e) {
      auto* m = std::get_if<Message>(&e);
      return m && m->data == std::vector<uint8_t>{'o', 'k'};
    });
  }));
}

TEST_F(PairTest, ConnectsThroughAPeerReflexiveCandidateWhenThePhoneGivesNone) {
  start(/*phone_candidate=*/false);
  ASSERT_TRUE(run_until([&] { return has(connected); })) << failure.value_or("");
}

TEST_F(PairTest, AFingerprintThatDoesNotMatchFailsTheConnection) {
  start(true, /*tamper=*/true);
  ASSERT_TRUE(run_until([&] { return failure.has_value(); })) << "no failure";
  EXPECT_FALSE(has(connected));
}

TEST_F(PairTest, ThePhoneHangingUpClosesItsChannelsAndIsNoFailure) {
  start();
  ASSERT_TRUE(run_until([&] { return has(connected); })) << failure.value_or("");
  auto ctl = open_channel(*phone.transport, dcep::Open{.label = "ctl", .protocol = ""});
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(run_until([&] { return has([](const RtcEvent& e) { return std::holds_alternative<event::ChannelOpened>(e); }); }));
  phone.transport->close();
  auto is_closed = [](const RtcEvent& e) { return std::holds_alternative<event::Closed>(e); };
  // Waiting for either outcome lets a failure end the loop at once instead of using up the limit.
  ASSERT_TRUE(run_until([&] { return failure || has(is_closed); }, 10s));
  EXPECT_FALSE(failure) << *failure;
  auto channel_closed = std::find_if(events.begin(), events.end(), [&](const RtcEvent& e) {
    auto* c = std::get_if<event::ChannelClosed>(&e);
    return c && c->id == *ctl;
  });
  // Compares positions in the event list. If the channel's event is missing, channel_closed is
  // end(), which is less than nothing, so the check fails then too.
  EXPECT_TRUE(channel_closed < std::find_if(events.begin(), events.end(), is_closed));
  EXPECT_FALSE(rtc->channel_open(*ctl));
}
