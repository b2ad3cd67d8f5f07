// Interop with a browser nobody here wrote. Each test runs itself again
// under `unshare -n` (see interop_session.h) and does its work inside.

#include "interop_rerun.h"
#include "interop_session.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>

#include <fmt/ranges.h>

using namespace interop;

namespace {

#define INTEROP_TEST(name)                                   \
  void name##_inside();                                      \
  TEST(Interop, name) {                                      \
    if (!inside_namespace()) return run_in_namespace();      \
    ASSERT_TRUE(set_up_network()) << "ip could not set up the namespace"; \
    name##_inside();                                         \
  }                                                          \
  void name##_inside()

std::string offer_of(Session& s) {
  EXPECT_TRUE(s.wait_ready()) << "the driver did not start";
  json offer = s.eval("rtc.offer()");
  EXPECT_TRUE(offer.is_string()) << s.last_error();
  return offer.is_string() ? offer.get<std::string>() : std::string();
}

bool ice_connected_on_both_sides(Session& s) {
  return s.pump_until([&] { return s.rtc().ice_state() == IceState::Connected && s.page_event("ice", "connected"); },
                      20s);
}

}  // namespace

INTEROP_TEST(IceConnectsToChromiumOverHostCandidates) {
  Session s(false);
  std::string text = offer_of(s);
  ASSERT_NE(text.find("typ host"), std::string::npos) << text;
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_FALSE(offer->candidates.empty());
  EXPECT_TRUE(ice_connected_on_both_sides(s)) << s.failure().value_or("");
  EXPECT_FALSE(s.ice_state_seen(IceState::Disconnected));
}

INTEROP_TEST(IceConnectsToChromiumThroughPeerReflexiveCandidatesBehindMdns) {
  Session s(true);
  std::string text = offer_of(s);
  ASSERT_NE(text.find(".local"), std::string::npos) << text;
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_TRUE(offer->candidates.empty());  // hidden names are not addresses
  EXPECT_TRUE(ice_connected_on_both_sides(s)) << s.failure().value_or("");
}

INTEROP_TEST(ATamperedIcePasswordNeverConnects) {
  IceTimings timings;
  timings.connect_timeout = 6s;
  Session s(false, timings);
  std::string text = offer_of(s);
  auto at = text.find("a=ice-pwd:");
  ASSERT_NE(at, std::string::npos);
  char& c = text[at + 10];
  c = c == 'A' ? 'B' : 'A';
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_TRUE(s.pump_until([&] { return s.ice_state_seen(IceState::Disconnected); }, 15s));
  EXPECT_FALSE(s.ice_state_seen(IceState::Connected));
  EXPECT_FALSE(std::any_of(s.events().begin(), s.events().end(),
                           [](const RtcEvent& e) { return std::holds_alternative<event::Connected>(e); }));
}

namespace {

bool is_connected(const RtcEvent& e) { return std::holds_alternative<event::Connected>(e); }

// Connects and waits for both channels on both sides.
bool open_channels(Session& s) {
  return s.pump_until(
      [&] {
        return s.has_event(is_connected) && s.page_event("open", "ctl") && s.page_event("open", "bytes") &&
               s.has_event([](const RtcEvent& e) {
                 auto* o = std::get_if<event::ChannelOpened>(&e);
                 return o && o->label == "bytes";
               });
      },
      30s);
}

std::optional<uint16_t> channel_id(Session& s, const std::string& label) {
  for (const auto& e : s.events())
    if (auto* o = std::get_if<event::ChannelOpened>(&e); o && o->label == label) return o->id;
  return std::nullopt;
}

}  // namespace

INTEROP_TEST(DataChannelsEchoStreamAndClose) {
  Session s(false);
  auto offer = s.answer(offer_of(s));
  ASSERT_TRUE(offer) << offer.error().display();
  ASSERT_TRUE(open_channels(s)) << s.failure().value_or("no failure");

  // Echoes up to the browser's advertised 256 KiB, text and binary.
  for (auto [label, binary] : {std::pair{"ctl", false}, std::pair{"bytes", true}}) {
    for (int size : {1, 16384, 262144}) {
      json r = s.eval(fmt::format("rtc.echo('{}', {}, {})", label, size, binary ? "true" : "false"));
      EXPECT_EQ(r, (json{{"sent", true}, {"same", true}})) << label << " " << size << ": " << s.failure().value_or("");
    }
  }
  // 1.5 MiB goes over what either side takes: the browser refuses to send
  // it, and so do we.
  json big = s.eval("rtc.echo('bytes', 1572864, true)");
  EXPECT_EQ(big["sent"], false) << big.dump();
  ::testing::Test::RecordProperty("browser_refuses_1_5_MiB_with", big.value("error", std::string()));
  std::vector<uint8_t> big_data(1572864, 1);
  EXPECT_EQ(s.rtc().write(*channel_id(s, "bytes"), big_data, true).outcome, WriteOutcome::Failed);

  // 16 MiB each way under flow control, checked by SHA-256 on both sides
  // (the sanitizer build under a loaded machine moves well under 1 MB/s; the
  // throughput benchmark moves 64 MiB a round, checked the same way).
  json down = s.eval("rtc.receive(16777216)", 240s);
  EXPECT_EQ(down["got"], 16777216) << s.last_error() << " " << s.failure().value_or("");
  EXPECT_EQ(down["ours"], down["theirs"]) << down.dump();
  json up = s.eval("rtc.send(16777216)", 240s);
  EXPECT_EQ(up["ours"], up["theirs"]) << up.dump() << s.last_error() << " " << s.failure().value_or("");

  // The browser closes "bytes", then the whole connection.
  uint16_t bytes_id = *channel_id(s, "bytes");
  s.eval("rtc.close('bytes')");
  EXPECT_TRUE(s.pump_until([&] { return s.has_event([&](const RtcEvent& e) {
                                   auto* c = std::get_if<event::ChannelClosed>(&e);
                                   return c && c->id == bytes_id;
                                 }); },
                           10s));
  // The phone hanging up is not an error: "ctl" closes, then the connection.
  uint16_t ctl_id = *channel_id(s, "ctl");
  s.eval("rtc.close()");
  EXPECT_TRUE(s.pump_until([&] {
    return s.failure() || s.has_event([](const RtcEvent& e) { return std::holds_alternative<event::Closed>(e); });
  }, 15s));
  EXPECT_FALSE(s.failure()) << *s.failure();
  auto closed_ctl = std::find_if(s.events().begin(), s.events().end(), [&](const RtcEvent& e) {
    auto* c = std::get_if<event::ChannelClosed>(&e);
    return c && c->id == ctl_id;
  });
  auto closed = std::find_if(s.events().begin(), s.events().end(),
                             [](const RtcEvent& e) { return std::holds_alternative<event::Closed>(e); });
  EXPECT_TRUE(closed_ctl < closed) << "ctl must close before the connection ends";
}

INTEROP_TEST(DataChannelsOpenThroughPeerReflexiveCandidatesBehindMdns) {
  Session s(true);
  auto offer = s.answer(offer_of(s));
  ASSERT_TRUE(offer) << offer.error().display();
  ASSERT_TRUE(open_channels(s)) << s.failure().value_or("no failure");
  EXPECT_EQ(s.eval("rtc.echo('ctl', 100, false)"), (json{{"sent", true}, {"same", true}}));
}

INTEROP_TEST(ATamperedFingerprintFailsTheConnection) {
  Session s(false);
  std::string text = offer_of(s);
  auto at = text.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  char& c = text[at + 22];
  c = c == 'A' ? 'B' : 'A';
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_TRUE(s.pump_until([&] { return s.failure().has_value(); }, 30s));
  EXPECT_FALSE(s.has_event(is_connected));

  // Once failed, the harness waits in poll() rather than spinning: a second
  // of waiting takes some 50 rounds, a spin hundreds of thousands.
  uint64_t before = s.turns();
  s.pump_until([] { return false; }, 1s);
  EXPECT_LT(s.turns() - before, 500u);
}

namespace {

// A session whose path to chromium runs through the relay, channels open.
bool open_through_relay(Session& s) {
  auto offer = s.answer(offer_of(s));
  EXPECT_TRUE(offer) << offer.error().display();
  return offer && open_channels(s);
}

}  // namespace

INTEROP_TEST(BulkTransfersThroughAQueueNeverEndTheAssociation) {
  // Nothing lost on purpose; toward chromium a bottleneck of 4 MB/s behind a
  // 128 KiB queue that drops at its tail: a path with a queue, where bulk
  // sends used to end the association. 100 transfers of 1 MiB from us. The
  // sanitizer build sends about 7 MB/s on an idle machine, so a bottleneck
  // much closer to that would, on a busy one, never fill its queue.
  relay::Shape queue{.bytes_per_second = 4e6, .queue_bytes = 128 << 10};
  Session s(false, {}, std::pair{relay::Shape{}, queue});
  ASSERT_TRUE(open_through_relay(s)) << s.failure().value_or("no failure");
  for (int round = 0; round < 100; ++round) {
    json down = s.eval("rtc.receive(1048576)", 60s);
    ASSERT_EQ(down["got"], 1048576) << "transfer " << round << ": " << s.last_error() << " "
                                    << s.failure().value_or("");
    ASSERT_EQ(down["ours"], down["theirs"]) << "transfer " << round;
  }
  EXPECT_FALSE(s.failure()) << *s.failure();
  EXPECT_GT(s.relay()->counts(1).overflowed, 0u) << "the queue never overflowed: the path proves nothing";
}

INTEROP_TEST(EightMiBEachWayArriveIntactAtFivePercentLossAnd20ms) {
  relay::Shape shape{.loss = 0.05, .delay = 20ms};
  Session s(false, {}, std::pair{shape, shape});
  ASSERT_TRUE(open_through_relay(s)) << s.failure().value_or("no failure");
  json down = s.eval("rtc.receive(8388608)", 240s);
  EXPECT_EQ(down["got"], 8388608) << s.last_error() << " " << s.failure().value_or("");
  EXPECT_EQ(down["ours"], down["theirs"]) << down.dump();
  json up = s.eval("rtc.send(8388608)", 240s);
  EXPECT_EQ(up["ours"], up["theirs"]) << up.dump() << s.last_error() << " " << s.failure().value_or("");
  EXPECT_GT(s.relay()->counts(0).lost + s.relay()->counts(1).lost, 0u);
  EXPECT_FALSE(s.failure()) << *s.failure();
}

INTEROP_TEST(ThePhoneHangingUpMidTransferClosesItsChannels) {
  // pc.close() while our bulk send is under way, through the lossy relay.
  relay::Shape shape{.loss = 0.02, .delay = 5ms};
  Session s(false, {}, std::pair{shape, shape});
  ASSERT_TRUE(open_through_relay(s)) << s.failure().value_or("no failure");
  uint16_t ctl = *channel_id(s, "ctl"), bytes = *channel_id(s, "bytes");
  s.eval("(rtc.state.channels.ctl.send('cmd:send 67108864'), true)");
  ASSERT_TRUE(s.pump_until([&] { return s.rtc().buffered_amount(bytes) > 0; }, 10s));
  s.eval("rtc.close()");
  ASSERT_TRUE(s.pump_until([&] {
    return s.failure() || s.has_event([](const RtcEvent& e) { return std::holds_alternative<event::Closed>(e); });
  }, 30s));
  EXPECT_FALSE(s.failure()) << *s.failure();
  for (uint16_t id : {ctl, bytes})
    EXPECT_TRUE(s.has_event([&](const RtcEvent& e) {
      auto* c = std::get_if<event::ChannelClosed>(&e);
      return c && c->id == id;
    })) << id;
}

namespace {

// DATA chunks our SCTP has sent again, process-wide.
uint32_t data_retransmissions() {
  struct sctpstat stat{};
  usrsctp_get_stat(&stat);
  return stat.sctps_sendretransdata;
}

}  // namespace

INTEROP_TEST(DoneAfterTheLastFrameOfARangeArrivesAfterEveryFrame) {
  // 64 frames of 16 KiB on "bytes" under the byte-range sender's flow
  // control, then "done" on "ctl" once they have drained, with the page
  // pinging on "ctl" all along: chromium must see every frame before "done"
  // (counting only our own queue, "done" came after 51 to 56 of them). A
  // frame SCTP had to send again may still come after "done", as it may
  // from a browser: runs with a retransmission prove nothing either way,
  // so the runs go on until 25 had none (a fast machine's Release build
  // had one in two runs of three).
  Session s(false);
  auto offer = s.answer(offer_of(s));
  ASSERT_TRUE(offer) << offer.error().display();
  ASSERT_TRUE(open_channels(s)) << s.failure().value_or("no failure");
  size_t pings = 0;
  int clean = 0;
  for (int run = 0; run < 250 && clean < 25; ++run) {
    uint32_t retransmitted = data_retransmissions();
    json r = s.eval("rtc.frames(64)", 120s);
    ASSERT_TRUE(r.is_object()) << "run " << run << ": " << s.last_error() << " " << s.failure().value_or("");
    EXPECT_EQ(r["got"], 64) << "run " << run;
    EXPECT_EQ(r["whole"], true) << "run " << run;
    pings += r["rtts"].size();
    if (data_retransmissions() != retransmitted) continue;
    ++clean;
    EXPECT_EQ(r["atDone"], 64) << "run " << run;
  }
  EXPECT_GE(clean, 25) << "too many runs had retransmissions to show anything";
  ::testing::Test::RecordProperty("runs_without_retransmission", clean);
  EXPECT_GT(pings, 0u) << "no ping came back during the transfers";
  EXPECT_FALSE(s.failure()) << *s.failure();
}

INTEROP_TEST(RangesWhoseLastDatagramIsLostOnceCompleteWithinFourTenthsOfASecond) {
  // Ranges of 200,000 bytes as the byte-range sender writes them, through
  // a relay that loses nothing but, when asked, the range's last datagram:
  // nothing after it can show the loss, so only SCTP's retransmission
  // timeout mends it (RFC 4960's minimum of 1 s cost a second each time).
  // On a loaded machine the round trips SCTP measures swing and its timeout
  // grows with them (up to 800 ms), or fires before a late SACK and backs
  // off: one range in ten may then take longer, so the median of 20 is held
  // to the bound.
  Session s(false, {}, std::pair{relay::Shape{}, relay::Shape{}});
  ASSERT_TRUE(open_through_relay(s)) << s.failure().value_or("no failure");
  for (int warm = 0; warm < 5; ++warm) ASSERT_EQ(s.eval("rtc.range(200000, false)")["got"], 200000);
  std::vector<double> times;
  for (int run = 0; run < 20; ++run) {
    const uint64_t lost = s.relay()->counts(1).lost;
    const uint32_t retransmitted = data_retransmissions();
    json r = s.eval("rtc.range(200000, true)");
    ASSERT_TRUE(r.is_object()) << "run " << run << ": " << s.last_error() << " " << s.failure().value_or("");
    ASSERT_EQ(r["got"], 200000) << "run " << run;
    EXPECT_EQ(s.relay()->counts(1).lost, lost + 1) << "run " << run << ": the tail was not lost";
    EXPECT_GT(data_retransmissions(), retransmitted) << "run " << run;
    times.push_back(r["ms"].get<double>());
  }
  ::testing::Test::RecordProperty("ranges_ms", fmt::format("{:.0f}", fmt::join(times, " ")));
  std::sort(times.begin(), times.end());
  EXPECT_LE(times[times.size() / 2], 400) << "median of " << fmt::format("{:.0f}", fmt::join(times, " "));
  EXPECT_FALSE(s.failure()) << *s.failure();
}

INTEROP_TEST(ThroughAHundredMillisecondQueueRetransmissionsNeverDoubleWhatIsSent) {
  // Toward chromium a bottleneck of 2.5 MB/s behind a queue that holds
  // 100 ms of it, dropping at its tail: about what SCTP keeps in flight,
  // so the round trip swings by up to 100 ms as the queue fills and
  // drains. Timeouts short enough for a lost tail must not fire on data
  // that is only waiting: what we put on the wire stays under twice what
  // arrives.
  relay::Shape queue{.bytes_per_second = 2.5e6, .queue_bytes = 250000};
  Session s(false, {}, std::pair{relay::Shape{}, queue});
  ASSERT_TRUE(open_through_relay(s)) << s.failure().value_or("no failure");
  constexpr uint64_t size = 1 << 20, transfers = 8;
  const uint64_t before = s.relay()->counts(1).received_bytes;
  const uint32_t retransmitted = data_retransmissions();
  for (uint64_t t = 0; t < transfers; ++t) {
    json down = s.eval(fmt::format("rtc.receive({})", size), 120s);
    ASSERT_EQ(down["got"], size) << "transfer " << t << ": " << s.last_error() << " " << s.failure().value_or("");
    ASSERT_EQ(down["ours"], down["theirs"]) << "transfer " << t;
  }
  const uint64_t sent = s.relay()->counts(1).received_bytes - before;
  ::testing::Test::RecordProperty("bytes_sent_per_byte_delivered_x1000", int(sent * 1000 / (size * transfers)));
  ::testing::Test::RecordProperty("chunks_sent_again", int(data_retransmissions() - retransmitted));
  ::testing::Test::RecordProperty("overflowed", int(s.relay()->counts(1).overflowed));
  EXPECT_LT(sent, 2 * size * transfers);
  EXPECT_FALSE(s.failure()) << *s.failure();
}
