#include "meeting_session.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/log.h"
#include "pairing.h"
#include "support/meeting_standin.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

using namespace std::chrono_literals;
using peer_test::TestPhone;

constexpr auto kReadLimit = 15s;

// A session on made-up time; what it would write is kept, each text
// reported written at once.
struct Session {
  peer_test::PeerFixture f;
  MeetingSession session;
  std::vector<std::string> sent;

  explicit Session(size_t outgoing_limit = kMeetingOutgoingLimit)
      : session(*f.shared, kReadLimit, [] {}, outgoing_limit) {
    session.opened(f.mono);
  }

  void flush() {
    while (auto t = session.next_transmit()) {
      sent.push_back(t->text);
      session.written(f.mono, *t);
    }
  }
  void text(std::string_view t) {
    session.text_received(f.mono, t);
    flush();
  }
  void pass(std::chrono::milliseconds d) {
    f.mono += d;
    if (auto at = session.deadline(); at && *at <= f.mono) session.time_passed(f.mono);
    flush();
  }
  // Time passes in small steps, as a driver woken at each deadline sees it.
  void pass_slowly(std::chrono::milliseconds d) {
    const auto end = f.mono + d;
    while (auto at = session.deadline()) {
      if (*at > end) break;
      f.mono = std::max(f.mono, *at);
      session.time_passed(f.mono);
      flush();
    }
    f.mono = end;
  }
  void challenge() { text(R"({"t":"challenge","nonce":"n-1"})"); }
  void to_ready(const std::string& ready = R"({"t":"ready"})") {
    challenge();
    text(ready);
  }
  std::string end_text() const {
    const auto& e = session.ended();
    if (!e) return "(running)";
    return *e ? "" : e->error().display();
  }
};

struct Text {
  std::string text;
};
struct Frame {};
struct Close {
  uint16_t code;
};
struct End {};
struct Wait {
  std::chrono::milliseconds d;
};
// The connection is still up here.
struct Alive {};
using Step = std::variant<Text, Frame, Close, End, Wait, Alive>;

struct EndCase {
  const char* name;
  std::vector<Step> steps;
  std::string expected;  // empty: ended without failure
  bool prefix = false;
};
std::ostream& operator<<(std::ostream& os, const EndCase& c) { return os << c.name; }

const Text kChallenge{R"({"t":"challenge","nonce":"n-1"})"};
const Text kReady{R"({"t":"ready"})"};

std::vector<Step> steps(std::initializer_list<Step> s) { return s; }
std::vector<Step> after_ready(std::initializer_list<Step> more) {
  std::vector<Step> s = {kChallenge, kReady};
  s.insert(s.end(), more);
  return s;
}

class MeetingSessionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(MeetingSessionEnds, WithTheirText) {
  const EndCase& c = GetParam();
  Session s;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (const auto* t = std::get_if<Text>(&step)) s.text(t->text);
    if (std::holds_alternative<Frame>(step)) s.session.frame_received(s.f.mono);
    if (const auto* close = std::get_if<Close>(&step)) s.session.close_received(s.f.mono, close->code);
    if (std::holds_alternative<End>(step)) s.session.stream_ended(s.f.mono);
    if (const auto* w = std::get_if<Wait>(&step)) s.pass_slowly(w->d);
    if (std::holds_alternative<Alive>(step)) {
      ASSERT_FALSE(s.session.ended()) << "step " << i << ": " << s.end_text();
    }
  }
  ASSERT_TRUE(s.session.ended());
  if (c.prefix) {
    EXPECT_EQ(s.end_text().substr(0, c.expected.size()), c.expected) << s.end_text();
  } else {
    EXPECT_EQ(s.end_text(), c.expected);
  }
  EXPECT_FALSE(s.session.deadline());
  EXPECT_FALSE(s.session.next_transmit());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeetingSessionEnds,
    ::testing::Values(
        EndCase{"Silent", steps({Wait{14'999ms}, Alive{}, Wait{1ms}}), "the meeting point stopped answering"},
        EndCase{"FramesRestartTheWait",
                steps({Wait{10s}, Frame{}, Wait{10s}, Frame{}, Wait{14'999ms}, Alive{}, Wait{1ms}}),
                "the meeting point stopped answering"},
        EndCase{"TheAnswerHasAWaitOfItsOwn",
                steps({Wait{14s}, kChallenge, Wait{14'999ms}, Alive{}, Wait{1ms}}),
                "the meeting point stopped answering"},
        EndCase{"NotAChallenge", steps({Text{R"({"t":"hello","nonce":"n"})"}}), "expected a challenge"},
        EndCase{"ChallengeWithoutNonce", steps({Text{R"({"t":"challenge"})"}}), "expected a challenge"},
        EndCase{"NonceNotText", steps({Text{R"({"t":"challenge","nonce":7})"}}), "expected a challenge"},
        EndCase{"ChallengeNotAnObject", steps({Text{R"(["challenge"])"}}), "expected a challenge"},
        EndCase{"ChallengeNotJson", steps({Text{"challenge?"}}), "bad message from the meeting point: ", true},
        EndCase{"RefusedKeyBeforeChallenge", steps({Close{4001}}), "the meeting point refused this vantry's key"},
        EndCase{"RefusedKeyAfterAuth", steps({kChallenge, Close{4001}}), "the meeting point refused this vantry's key"},
        EndCase{"ErrorWithCode",
                steps({kChallenge, Text{R"({"t":"error","code":"suspended"})"}}),
                "the meeting point refused this vantry (suspended)"},
        // Escaped and cut, so it can neither forge log lines nor flood them.
        EndCase{"ErrorCodeEscaped",
                steps({kChallenge, Text{R"({"t":"error","code":"a\n[warn] b\u001b[2J\"c"})"}}),
                R"(the meeting point refused this vantry (a\n[warn] b\u001b[2J"c))"},
        EndCase{"ErrorCodeDeleteAndBidiEscaped",
                steps({kChallenge, Text{"{\"t\":\"error\",\"code\":\"ccc\x7F\x7F\xE2\x80\xAEz\"}"}}),
                R"(the meeting point refused this vantry (ccc\u007f\u007f\u202ez))"},
        EndCase{"ErrorCodeCut",
                steps({kChallenge, Text{R"({"t":"error","code":")" + std::string(1 << 20, 'x') + R"("})"}}),
                "the meeting point refused this vantry (" + std::string(197, 'x') + "...)"},
        EndCase{"ErrorWithoutCode", steps({kChallenge, Text{R"({"t":"error"})"}}),
                "the meeting point refused this vantry (error)"},
        EndCase{"ErrorWithNumberCode", steps({kChallenge, Text{R"({"t":"error","code":12})"}}),
                "the meeting point refused this vantry (error)"},
        EndCase{"NeitherReadyNorError", steps({kChallenge, Text{R"({"t":"welcome"})"}}),
                "expected ready from the meeting point"},
        EndCase{"AnswerNotJson", steps({kChallenge, Text{"{"}}), "bad message from the meeting point: ", true},
        EndCase{"ReplacedCodeDuringHandshake", steps({kChallenge, Close{4000}}),
                "the meeting point closed the connection (4000)"},
        EndCase{"CloseWithoutCodeDuringHandshake", steps({Close{0}}), "the meeting point closed the connection (0)"},
        EndCase{"StreamEndsDuringHandshake", steps({End{}}), "the meeting point closed the connection"},
        EndCase{"ReplacedAfterReady", after_ready({Close{4000}}),
                "another copy of this vantry connected to the meeting point"},
        EndCase{"OtherCodeAfterReady", after_ready({Text{"not json"}, Text{R"({"t":7})"}, Alive{}, Close{4002}}),
                "the meeting point closed the connection (4002)"},
        EndCase{"StreamEndsAfterReady", after_ready({End{}}), ""},
        // Ticks at 25, 50, 75 s ping; the one at 100 s finds 100 s of silence.
        EndCase{"SilenceAfterReady", after_ready({Wait{99'999ms}, Alive{}, Wait{1ms}}),
                "the meeting point stopped answering"},
        EndCase{"AnyFrameCountsAsHeard",
                after_ready({Wait{70s}, Frame{}, Wait{70s}, Text{"not json"}, Wait{70s}, Alive{}, Wait{80s}}),
                "the meeting point stopped answering"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(MeetingSession, AnswersTheChallengeWithASignatureAnOutsideVerifierAccepts) {
  Session s;
  EXPECT_FALSE(s.session.next_transmit());  // nothing before the challenge
  s.challenge();
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].find(R"({"id":)"), 0u);  // keys in byte order, compact
  const auto auth = nlohmann::json::parse(s.sent[0]);
  EXPECT_EQ(auth["t"], "auth");
  EXPECT_EQ(auth["role"], "vantry");
  EXPECT_EQ(auth["id"], s.f.vantry_id());
  EXPECT_EQ(auth["pub"], s.f.shared->identity().public_key);
  EXPECT_TRUE(peer_test::standin_auth_valid(auth["id"], auth["pub"], auth["sig"], "n-1"));
  EXPECT_FALSE(peer_test::standin_auth_valid(auth["id"], auth["pub"], auth["sig"], "another nonce"));
}

TEST(MeetingSession, ReadyRegistersStoredPhonesThenRemovalsBeforeAnythingElse) {
  Session s;
  TestPhone first, second, gone;
  s.f.pair(second, 7, "2026-01-02T00:00:00.000Z");
  s.f.pair(first, 7, "2026-01-01T00:00:00.000Z");
  s.f.pair(gone, 7, "2026-01-03T00:00:00.000Z");
  ASSERT_TRUE(s.f.shared->store().remove_phone(gone.device_id()));
  auto events = s.f.shared->subscribe();
  EXPECT_FALSE(s.f.shared->send_to_meeting({{"t", "send"}, {"body", "early"}}));

  s.challenge();
  EXPECT_FALSE(s.f.shared->send_to_meeting({{"t", "send"}, {"body", "before ready"}}));
  s.session.text_received(s.f.mono, R"({"t":"ready","iceServers":[{"urls":"stun:127.0.0.1:3478"}]})");
  EXPECT_TRUE(s.session.ready());
  EXPECT_TRUE(s.f.shared->send_to_meeting({{"t", "send"}, {"body", "b"}}));
  // The removal's row stays until its text is written.
  EXPECT_EQ(s.f.shared->store().pending_removals()->size(), 1u);
  s.flush();
  std::vector<nlohmann::json> after_auth;
  for (size_t i = 1; i < s.sent.size(); ++i) after_auth.push_back(nlohmann::json::parse(s.sent[i]));
  EXPECT_EQ(after_auth, (std::vector<nlohmann::json>{
                            {{"t", "pairing.add"}, {"phone", first.device_id()}, {"pub", first.id.public_key}},
                            {{"t", "pairing.add"}, {"phone", second.device_id()}, {"pub", second.id.public_key}},
                            {{"t", "pairing.remove"}, {"phone", gone.device_id()}},
                            {{"t", "send"}, {"body", "b"}},
                        }));
  EXPECT_TRUE(s.f.shared->store().pending_removals()->empty());
  EXPECT_EQ(s.f.shared->status().meeting, MeetingState::Connected);
  const auto commands = s.f.rtc_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<rtc::IceServers>(commands[0]).servers,
            (std::vector<nlohmann::json>{{{"urls", "stun:127.0.0.1:3478"}}}));
}

TEST(MeetingSession, IceServersGoToTheConnectionTaskOnlyAsAnArray) {
  for (const char* ready : {R"({"t":"ready"})", R"({"t":"ready","iceServers":{"urls":"stun:x"}})"}) {
    Session s;
    s.to_ready(ready);
    EXPECT_TRUE(s.session.ready());
    EXPECT_TRUE(s.f.rtc_commands().empty()) << ready;
  }
}

TEST(MeetingSession, PingsEachIntervalWhileTheServerTalks) {
  Session s;
  s.to_ready();
  s.sent.clear();
  for (int i = 0; i < 10; ++i) {
    s.pass_slowly(24s);
    s.session.frame_received(s.f.mono);  // the server's own ping
  }
  EXPECT_FALSE(s.session.ended());
  // 240 s: a ping at every 25 s tick, nothing else.
  EXPECT_EQ(s.sent, std::vector<std::string>(9, R"({"t":"ping"})"));
}

TEST(MeetingSession, SendingWorksOnlyWhileReadyAndTheSlotEmptiesWithTheSession) {
  auto f = std::make_unique<Session>();
  f->challenge();
  EXPECT_FALSE(f->f.shared->send_to_meeting({{"t", "send"}, {"body", "1"}}));
  f->text(R"({"t":"ready"})");
  EXPECT_TRUE(f->f.shared->send_to_meeting({{"t", "send"}, {"body", "2"}}));
  f->flush();
  f->session.close_received(f->f.mono, 4002);
  // Ended: what is queued now is never written.
  const size_t written = f->sent.size();
  (void)f->f.shared->send_to_meeting({{"t", "send"}, {"body", "3"}});
  f->flush();
  EXPECT_EQ(f->sent.size(), written);
  EXPECT_EQ(nlohmann::json::parse(f->sent.back())["body"], "2");
  auto shared = f->f.shared;
  f.reset();
  EXPECT_FALSE(shared->send_to_meeting({{"t", "send"}, {"body", "4"}}));
}

TEST(MeetingSession, AQueueWithoutSendersEndsTheConnection) {
  Session s;
  s.to_ready();
  s.f.shared->set_meeting_sender(std::nullopt);  // another connection took the slot
  s.flush();
  EXPECT_EQ(s.end_text(), "closed");
}

// A server that keeps sending while it reads nothing: every answer waits
// unwritten, so past a bound the connection is given up.
TEST(MeetingSession, AServerThatStopsReadingIsLeftOnceTooMuchWaits) {
  constexpr size_t kLimit = 64 << 10;
  Session s(kLimit);
  s.to_ready();
  s.sent.clear();
  TestPhone stranger;
  const auto pair_request = [&](int n) {
    // The longest reqId echoed makes each answer large.
    const nlohmann::json body = {{"t", "pair.request"}, {"reqId", {{"n", n}, {"pad", std::string(kEchoedReqIdLimit - 20, 'p')}}}};
    return nlohmann::json{{"t", "msg"}, {"from", stranger.device_id()}, {"kind", "pair"}, {"body", body.dump()}}.dump();
  };
  // Held while the driver is busy, then written in order.
  for (int n = 1; n <= 3; ++n) s.session.text_received(s.f.mono, pair_request(n));
  s.flush();
  ASSERT_EQ(s.sent.size(), 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(s.sent[n - 1])["body"].get<std::string>())["reqId"]["n"], n);

  const std::string request = pair_request(1);
  const size_t answer = s.sent[0].size();
  size_t waiting = 0;
  while (!s.session.ended() && waiting <= 2 * kLimit) {
    s.session.text_received(s.f.mono, request);
    waiting += answer;
  }
  EXPECT_EQ(s.end_text(), "the meeting point stopped reading");
  EXPECT_GT(waiting, kLimit - 2 * answer);
  EXPECT_LE(waiting, kLimit + answer);
  s.sent.clear();
  s.flush();
  EXPECT_TRUE(s.sent.empty());
}

TEST(MeetingSession, WriteFailuresNameWhatWasBeingWritten) {
  struct Case {
    MeetingTransmit::Kind kind;
    std::string expected;
  };
  const Case cases[] = {
      {MeetingTransmit::Kind::Auth, "broken pipe"},
      {MeetingTransmit::Kind::Ping, "pinging the meeting point: broken pipe"},
      {MeetingTransmit::Kind::Queued, "sending to the meeting point: broken pipe"},
  };
  for (const Case& c : cases) {
    Session s;
    s.session.write_failed(MeetingTransmit{c.kind, "x", std::nullopt}, "broken pipe");
    EXPECT_EQ(s.end_text(), c.expected);
  }
}

TEST(MeetingSession, RelaysPairAndSignalMessagesAndPresence) {
  Session s;
  TestPhone phone;
  const PhoneRecord stored = s.f.pair(phone);
  s.to_ready();
  (void)s.f.rtc_commands();
  auto events = s.f.shared->subscribe();
  s.sent.clear();

  s.text(nlohmann::json{{"t", "presence"}, {"id", phone.device_id()}, {"online", true}}.dump());
  EXPECT_TRUE((*s.f.shared->store().get_phone(phone.device_id()))->last_seen_at.has_value());
  const auto seen = peer_test::drain(events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::PhonesChanged>(seen[0]));

  // A pair request without its fields is denied back to the phone.
  s.text(nlohmann::json{{"t", "msg"}, {"from", phone.device_id()}, {"kind", "pair"},
                        {"body", R"({"t":"pair.request","reqId":3})"}}
             .dump());
  ASSERT_EQ(s.sent.size(), 1u);
  const auto deny = nlohmann::json::parse(s.sent[0]);
  EXPECT_EQ(deny["t"], "send");
  EXPECT_EQ(deny["to"], phone.device_id());
  EXPECT_EQ(deny["kind"], "pair");
  EXPECT_EQ(nlohmann::json::parse(deny["body"].get<std::string>()),
            nlohmann::json::parse(R"({"t":"pair.deny","reqId":3,"reason":"bad_code"})"));

  // A sealed offer reaches the connection task.
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const nlohmann::json offer = {{"t", "offer"}, {"sid", "s1"}, {"sdp", "v=0"}, {"ts", s.f.wall}};
  s.text(phone.relayed_signal(stored.k, s.f.vantry_id(), offer.dump(), iv).dump());
  EXPECT_EQ(s.f.rtc_commands(), (std::vector<RtcCommand>{rtc::Offer{phone.device_id(), "s1", "v=0"}}));
  EXPECT_FALSE(s.session.ended());
}

// A value nested far deeper than any message needs would overflow the
// stack wherever it is copied or logged; it is refused as it arrives.
TEST(MeetingSession, DeeplyNestedValuesAreRefusedAndTheSessionLivesOn) {
  const std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
  Session s;
  TestPhone phone;
  const PhoneRecord stored = s.f.pair(phone);
  const std::string id = phone.device_id();
  s.to_ready();
  (void)s.f.rtc_commands();
  auto events = s.f.shared->subscribe();
  s.sent.clear();
  const std::string relayed = R"({"t":"msg","from":")" + id + R"(","kind":"pair","body":)";
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const std::string deep_signal = R"({"t":"offer","sid":"s1","sdp":"v=0","ts":)" + std::to_string(s.f.wall) +
                                  R"(,"x":)" + deep + "}";
  const std::string texts[] = {
      R"({"t":"error","code":)" + deep + R"(,"ref":"r"})",
      R"({"t":"error","code":"c","ref":)" + deep + "}",
      relayed + nlohmann::json(R"({"t":"pair.request","reqId":)" + deep + "}").dump() + "}",
      R"({"t":"presence","id":")" + id + R"(","lastSeenAt":)" + deep + "}",
      R"({"t":"msg","from":")" + id + R"(","kind":"signal","body":")" +
          seal_signal(stored.k, phone.key, id, s.f.vantry_id(), deep_signal, iv) + R"("})",
  };
  for (const std::string& text : texts) {
    s.text(text);
    EXPECT_FALSE(s.session.ended()) << s.end_text();
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(s.f.rtc_commands().empty());
    EXPECT_TRUE(peer_test::drain(events).empty());
  }
  EXPECT_EQ((*s.f.shared->store().get_phone(id))->last_seen_at, std::nullopt);
  // Still reading: an ordinary message after them is handled.
  s.text(relayed + nlohmann::json(R"({"t":"pair.request","reqId":3})").dump() + "}");
  EXPECT_EQ(s.sent.size(), 1u);

  // In the handshake a deep answer ends the attempt as any malformed one does.
  Session handshake;
  handshake.to_ready(R"({"t":"ready","iceServers":[)" + deep + "]}");
  EXPECT_FALSE(handshake.session.ready());
  EXPECT_EQ(handshake.end_text().substr(0, 34), "bad message from the meeting point");
  EXPECT_TRUE(handshake.f.rtc_commands().empty());
}

// Presence only ever raises a stored phone's last-seen time, and tells the
// subscribers only when it did; "online" plays no part.
TEST(MeetingDispatch, PresenceRaisesTheLastSeenTimeOfAStoredPhone) {
  peer_test::PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  const std::string id = phone.device_id();
  auto events = f.shared->subscribe();
  struct Step {
    nlohmann::json message;
    std::optional<std::string> stored;
    bool changed;
  };
  const Step steps[] = {
      {{{"t", "presence"}, {"id", id}, {"online", true}, {"lastSeenAt", "2026-01-02T10:00:00.000Z"}},
       "2026-01-02T10:00:00.000Z", true},
      {{{"t", "presence"}, {"id", id}, {"online", false}, {"lastSeenAt", "2026-01-01T12:00:00.000Z"}},
       "2026-01-02T10:00:00.000Z", false},
      {{{"t", "presence"}, {"id", id}, {"online", true}, {"lastSeenAt", "2026-01-02T10:00:00.000Z"}},
       "2026-01-02T10:00:00.000Z", false},
      // Without a time of its own: now (the fixture's clock is two days on).
      {{{"t", "presence"}, {"id", id}, {"online", false}}, "2026-01-03T00:00:00.000Z", true},
      // Far ahead of the clock: the current time instead, so it stays.
      {{{"t", "presence"}, {"id", id}, {"lastSeenAt", "9999-12-31T23:59:59.999Z"}}, "2026-01-03T00:00:00.000Z",
       false},
      {{{"t", "presence"}, {"id", std::string(64, 'b')}, {"lastSeenAt", "2027-01-01T00:00:00.000Z"}},
       "2026-01-03T00:00:00.000Z", false},
  };
  f.wall += 2 * 86'400'000;
  for (const Step& step : steps) {
    dispatch_meeting_message(*f.shared, step.message);
    EXPECT_EQ((*f.shared->store().get_phone(id))->last_seen_at, step.stored) << step.message;
    const auto seen = peer_test::drain(events);
    EXPECT_EQ(seen.size(), step.changed ? 1u : 0u) << step.message;
    if (!seen.empty()) {
      EXPECT_TRUE(std::holds_alternative<events::PhonesChanged>(seen[0]));
    }
  }
  EXPECT_EQ(f.shared->store().list_phones()->size(), 1u);  // an unknown phone is not added
}

// Messages that can't be used change nothing, send nothing and tell nobody.
TEST(MeetingDispatch, UnusableMessagesAreDropped) {
  peer_test::PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  f.connect();
  const std::string id = phone.device_id();
  auto events = f.shared->subscribe();
  // A pair request without its fields would be denied back to the phone:
  // that answer is what a wrongly routed message would produce.
  const std::string request = R"({"t":"pair.request","reqId":3})";
  const nlohmann::json dropped[] = {
      nullptr,
      "presence",
      nlohmann::json::array({"t", "presence"}),
      nlohmann::json::object(),
      {{"t", 5}, {"id", id}},
      {{"t", "Presence"}, {"id", id}},
      {{"t", "ready"}},
      {{"t", "challenge"}, {"nonce", "n"}},
      {{"t", "error"}, {"code", "slow down"}},
      {{"t", "presence"}, {"online", true}},
      {{"t", "presence"}, {"id", nlohmann::json::array({id})}},
      {{"t", "msg"}, {"kind", "pair"}, {"body", request}},
      {{"t", "msg"}, {"from", 5}, {"kind", "pair"}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"kind", "Pair"}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"kind", "bye"}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"kind", "pair"}},
      {{"t", "msg"}, {"from", id}, {"kind", "pair"}, {"body", nlohmann::json::parse(request)}},
  };
  for (const auto& message : dropped) {
    dispatch_meeting_message(*f.shared, message);
    EXPECT_TRUE(f.written().empty()) << message;
    EXPECT_TRUE(f.rtc_commands().empty()) << message;
    EXPECT_TRUE(peer_test::drain(events).empty()) << message;
  }
  EXPECT_EQ((*f.shared->store().get_phone(id))->last_seen_at, std::nullopt);

  dispatch_meeting_message(*f.shared, {{"t", "msg"}, {"from", id}, {"kind", "pair"}, {"body", request}});
  const auto answer = f.written();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["to"], id);
}

TEST(MeetingBackoffRule, DoublesToTheCapAndRestartsOnlyAfterALongReadyConnection) {
  MeetingBackoff b(1s, 30s, 10s);
  struct Step {
    bool ready;
    std::chrono::milliseconds lasted;
    std::chrono::milliseconds sleep;
  };
  const Step steps[] = {
      {false, 0ms, 1s},   {false, 0ms, 2s},    {false, 0ms, 4s},       {false, 0ms, 8s},   {false, 0ms, 16s},
      {false, 0ms, 30s},  {false, 0ms, 30s},   {true, 11s, 1s},        {false, 0ms, 2s},   {true, 9s, 4s},
      {true, 10s, 8s},    {false, 60s, 16s},   {true, 10'001ms, 1s},   {true, 11s, 1s},
  };
  for (const Step& s : steps) EXPECT_EQ(b.after_attempt(s.ready, s.lasted), s.sleep) << s.lasted.count();
}

// The loop's bookkeeping: the status through an attempt, the sleeps between.
TEST(MeetingAttempts, KeepTheLastErrorWhileReconnectingAndClearItOnReady) {
  peer_test::PeerFixture f;
  auto events = f.shared->subscribe();
  MeetingAttempts attempts(*f.shared, 10s);
  attempts.begin(f.mono);
  (void)attempts.end(f.mono, base::fail("the meeting point refused this vantry (busy)"));
  attempts.begin(f.mono);
  {
    MeetingSession session(*f.shared, kReadLimit, [] {});
    session.opened(f.mono);
    session.text_received(f.mono, R"({"t":"challenge","nonce":"n"})");
    session.text_received(f.mono, R"({"t":"ready"})");
  }
  std::vector<std::pair<MeetingState, std::optional<std::string>>> seen;
  for (const auto& e : peer_test::drain(events))
    if (const auto* s = std::get_if<events::StatusChanged>(&e)) seen.emplace_back(s->status.meeting, s->status.error);
  const std::string refused = "the meeting point refused this vantry (busy)";
  EXPECT_EQ(seen, (std::vector<std::pair<MeetingState, std::optional<std::string>>>{
                      {MeetingState::Connecting, std::nullopt},
                      {MeetingState::Offline, refused},
                      {MeetingState::Connecting, refused},
                      {MeetingState::Connected, std::nullopt},
                  }));
}

TEST(MeetingAttempts, SleepLongerAfterEachFailureAndStartOverAfterAStableConnection) {
  peer_test::PeerFixture f;  // 1 s doubling to 30 s
  MeetingAttempts attempts(*f.shared, 10s);
  const auto failed = [&](std::chrono::milliseconds lasted) {
    attempts.begin(f.mono);
    f.mono += lasted;
    return attempts.end(f.mono, base::fail("the meeting point closed the connection (4002)"));
  };
  const auto ready_for = [&](std::chrono::milliseconds lasted) {
    attempts.begin(f.mono);
    f.shared->set_meeting_state(MeetingState::Connected, std::nullopt);
    f.mono += lasted;
    return attempts.end(f.mono, base::Status{});
  };
  EXPECT_EQ(failed(0ms), 1s);
  EXPECT_EQ(failed(0ms), 2s);
  EXPECT_EQ(failed(0ms), 4s);
  EXPECT_EQ(ready_for(11s), 1s);
  EXPECT_EQ(failed(0ms), 2s);
  EXPECT_EQ(ready_for(9s), 4s);
  EXPECT_EQ(ready_for(10s), 8s);  // exactly the stable time does not count
  EXPECT_EQ(failed(60s), 16s);    // however long, without ready
  EXPECT_EQ(failed(0ms), 30s);
  EXPECT_EQ(failed(0ms), 30s);
  EXPECT_EQ(ready_for(10'001ms), 1s);
  EXPECT_EQ(f.shared->status().meeting, MeetingState::Offline);
  EXPECT_EQ(f.shared->status().error, "the meeting point closed the connection");
}

TEST(MeetingLog, NamesEndsAndServerErrorsButNoSecret) {
  base::log::Capture logs;
  peer_test::PeerFixture f;
  MeetingAttempts attempts(*f.shared, 10s);
  attempts.begin(f.mono);
  std::string auth;
  base::Status result;
  {
    MeetingSession session(*f.shared, kReadLimit, [] {});
    session.opened(f.mono);
    session.text_received(f.mono, R"({"t":"challenge","nonce":"n"})");
    auth = session.next_transmit()->text;
    session.text_received(f.mono, R"({"t":"ready"})");
    session.text_received(f.mono, R"({"t":"error","code":"slow down","ref":{"n":1}})");
    session.text_received(f.mono, "{\"t\":\"error\",\"code\":\"ccc\x7F\\n\",\"ref\":[\"\xE2\x80\xA8\"]}");
    session.close_received(f.mono, 4000);
    result = *session.ended();
  }
  (void)attempts.end(f.mono, result);
  EXPECT_EQ(logs.messages("peer::meeting"),
            (std::vector<std::string>{R"(meeting point error "slow down" (ref {"n":1}))",
                                      R"(meeting point error "ccc\u007f\\n" (ref ["\u2028"]))",
                                      "meeting point: another copy of this vantry connected to the meeting point"}));
  const auto scalar = f.shared->identity().private_key.scalar();
  const std::string secrets[] = {nlohmann::json::parse(auth)["sig"].get<std::string>(), hex_lower(scalar),
                                 encode_base64url(scalar)};
  for (const auto& r : logs.records())
    for (const auto& secret : secrets) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
}

}  // namespace
}  // namespace peer
