/*
 * Tests the client side of the meeting point's protocol in two layers, both on made-up time. The
 * first part feeds a bare MeetingSession with texts, frames, closes and elapsed time, and checks
 * what it wants written, when it next wants waking and how it ended. Its handshake runs challenge,
 * auth, ready; texts can be queued only after that, and whoever drives it reports each text back
 * as written. The second part runs a whole Link in a harness, where the same messages lead to
 * store writes, events, relayed answers, connections and log lines. It also covers the sleeps
 * between attempts and the status shown meanwhile.
 */
#include "meeting/meeting_session.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/log.h"
#include "pairing/pairing.h"
#include "support/link_harness.h"
#include "support/meeting_standin.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

using namespace std::chrono_literals;
using peer_test::LinkHarness;
using peer_test::TestPhone;

// Limits each of the two waits of the handshake: for the challenge, and then for the answer to
// auth.
constexpr auto kReadLimit = 15s;
// The tick of a ready session. Each tick either pings or, after too long a silence, ends the
// session, so silence is noticed at a multiple of 25 s from ready and not in between.
constexpr auto kPing = 25s;

// A session on made-up time; what it would write is kept, each text
// reported written at once, and what it hands the link after "ready".
struct Session {
  // Declared before session, whose construction uses it.
  Identity me = identity_from_key(generate_identity_key());
  Instant mono = Instant{} + 1h;
  MeetingSession session;
  std::vector<std::string> sent;
  // Leaves out the empty results, such as those for the challenge or for a text that isn't JSON.
  std::vector<MeetingHeard> heard;

  explicit Session(size_t outgoing_limit = kMeetingOutgoingLimit)
      : session(me, kReadLimit, kPing, outgoing_limit) {
    // Starts the wait for the challenge: with no input at all the session ends 15 s after this
    // instant.
    session.opened(mono);
  }

  void flush() {
    // Asks again after each report until nothing is left, so one call drains several queued texts
    // in order.
    while (auto t = session.next_transmit()) {
      sent.push_back(t->text);
      session.written(mono, *t);
    }
  }
  void text(std::string_view t) {
    // A monostate means the session dealt with the text itself or dropped it, and the Link has
    // nothing to act on.
    if (auto h = session.text_received(mono, t); !std::holds_alternative<std::monostate>(h)) heard.push_back(std::move(h));
    flush();
  }
  void pass(std::chrono::milliseconds d) {
    mono += d;
    if (auto at = session.deadline(); at && *at <= mono) session.time_passed(mono);
    flush();
  }
  // Time passes in small steps, as a driver woken at each deadline sees it.
  void pass_slowly(std::chrono::milliseconds d) {
    const auto end = mono + d;
    // Each deadline is handled at its own time, with a flush in between, so a 50 s wait yields two
    // pings and not one late one. A deadline exactly at the end still fires, which is what lets
    // the table place an end to the millisecond. The max keeps time from running backwards if a
    // deadline has already passed. An ended session has no deadline, which leaves the loop.
    while (auto at = session.deadline()) {
      if (*at > end) break;
      mono = std::max(mono, *at);
      session.time_passed(mono);
      flush();
    }
    mono = end;
  }
  void challenge() { text(R"({"t":"challenge","nonce":"n-1"})"); }
  void to_ready(const std::string& ready = R"({"t":"ready"})") {
    challenge();
    text(ready);
  }
  // Tells three states apart: no result yet, a result without failure (empty text) and a failure
  // with its text. The first gets a text of its own so that a running session can't pass for one
  // that ended well.
  std::string end_text() const {
    const auto& e = session.ended();
    if (!e) return "(running)";
    return *e ? "" : e->error().display();
  }
};

struct Text {
  std::string text;
};
// A frame with no text for the session, such as the server's ping; just its arrival counts.
struct Frame {};
struct Close {
  // The table uses 0 for a close without a code, and the end text then prints "(0)".
  uint16_t code;
};
// The stream ends with no close frame, so the end text carries no code.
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
  // Compares just the start of the text, for failures that go on with details of the JSON error.
  bool prefix = false;
};
// GoogleTest prints a parameter through this operator, so a failing case shows its name.
std::ostream& operator<<(std::ostream& os, const EndCase& c) { return os << c.name; }

const Text kChallenge{R"({"t":"challenge","nonce":"n-1"})"};
const Text kReady{R"({"t":"ready"})"};

std::vector<Step> steps(std::initializer_list<Step> s) { return s; }
// Both handshake texts arrive at the opening instant, so the waits that follow count from ready.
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
    if (std::holds_alternative<Frame>(step)) s.session.frame_received(s.mono);
    if (const auto* close = std::get_if<Close>(&step)) s.session.close_received(s.mono, close->code);
    if (std::holds_alternative<End>(step)) s.session.stream_ended(s.mono);
    // Goes through each deadline on the way. An Alive step placed 1 ms before the expected end
    // then proves that the session didn't end early.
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
  // An ended session asks for no more wake-ups and has nothing left to write, so its driver can
  // stop.
  EXPECT_FALSE(s.session.deadline());
  EXPECT_FALSE(s.session.next_transmit());
}

// Some of the times, from opening: FramesRestartTheWait hears frames at 10 s and 20 s and ends at
// 35 s. TheAnswerHasAWaitOfItsOwn gets its challenge at 14 s, which starts a fresh 15 s, so it
// ends at 29 s. AnyFrameCountsAsHeard last hears something at 140 s, a text that isn't even JSON;
// it still runs at 210 s and has ended by 290 s. ErrorCodeCut keeps 197 characters plus three
// dots, 200 in all. Code 4000 means "another copy" only after ready; in the handshake it is
// reported like other codes.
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
  EXPECT_EQ(auth["id"], s.me.vantry_id);
  EXPECT_EQ(auth["pub"], s.me.public_key);
  // The same signature must fail for a different nonce. That proves it covers the nonce, so an
  // auth text can't be replayed to a later challenge.
  EXPECT_TRUE(peer_test::standin_auth_valid(auth["id"], auth["pub"], auth["sig"], "n-1"));
  EXPECT_FALSE(peer_test::standin_auth_valid(auth["id"], auth["pub"], auth["sig"], "another nonce"));
}

TEST(MeetingSession, ReadyHandsOverTheIceServersOnlyAsAnArrayAndLaterMessagesAsTheyAre) {
  Session s;
  s.to_ready(R"({"t":"ready","iceServers":[{"urls":"stun:127.0.0.1:3478"}]})");
  EXPECT_TRUE(s.session.ready());
  s.text(R"({"t":"presence","id":"x"})");
  s.text("not json");
  s.text("7");
  // Five texts went in. The challenge and "not json" leave nothing here, while the bare 7 is valid
  // JSON and is passed on, so checking a message's shape is left to the receiver.
  ASSERT_EQ(s.heard.size(), 3u);
  EXPECT_EQ(std::get<MeetingReady>(s.heard[0]).ice_servers,
            (std::vector<nlohmann::json>{{{"urls", "stun:127.0.0.1:3478"}}}));
  EXPECT_EQ(std::get<nlohmann::json>(s.heard[1]), nlohmann::json::parse(R"({"t":"presence","id":"x"})"));
  EXPECT_EQ(std::get<nlohmann::json>(s.heard[2]), 7);
  // A missing list and one that is an object are treated alike: the session still becomes ready,
  // with no list.
  for (const char* ready : {R"({"t":"ready"})", R"({"t":"ready","iceServers":{"urls":"stun:x"}})"}) {
    Session other;
    other.to_ready(ready);
    ASSERT_EQ(other.heard.size(), 1u);
    EXPECT_FALSE(std::get<MeetingReady>(other.heard[0]).ice_servers) << ready;
  }
}

TEST(MeetingSession, PingsEachIntervalWhileTheServerTalks) {
  Session s;
  s.to_ready();
  // Drops the auth text, so that the pings are counted alone.
  s.sent.clear();
  for (int i = 0; i < 10; ++i) {
    // One second short of the ping interval. If a frame from the server put off the next ping,
    // frames this close together would keep it from being sent at all. The ticks run from ready
    // instead: 25, 50 and so on to 225 s make nine pings in 240 s.
    s.pass_slowly(24s);
    s.session.frame_received(s.mono);  // the server's own ping
  }
  EXPECT_FALSE(s.session.ended());
  // 240 s: a ping at every 25 s tick, nothing else.
  EXPECT_EQ(s.sent, std::vector<std::string>(9, R"({"t":"ping"})"));
}

TEST(MeetingSession, TextsQueueOnlyWhileReadyAndAreLostWithTheConnection) {
  Session s;
  s.challenge();
  EXPECT_FALSE(s.session.queue("1"));
  s.text(R"({"t":"ready"})");
  s.sent.clear();
  // The phone's id travels with the text and comes back out with the transmit, which lets the Link
  // tell which stored removal has been written.
  EXPECT_TRUE(s.session.queue("2", "phone-a"));
  EXPECT_TRUE(s.session.queue("3"));
  const auto first = s.session.next_transmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "2");
  EXPECT_EQ(first->removal_of, "phone-a");
  // At this point "2" has been handed out but not reported written, and "3" is still queued.
  s.session.close_received(s.mono, 4002);
  // Ended: what was queued is never written, and nothing more is taken.
  EXPECT_FALSE(s.session.next_transmit());
  EXPECT_FALSE(s.session.queue("4"));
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
    // A new session for each case, since a write failure ends it.
    Session s;
    // The transmit is made up, not taken from next_transmit(): the text depends on the kind alone,
    // even in a session that has no challenge yet. An auth failure gives the bare reason, with no
    // prefix.
    s.session.write_failed(MeetingTransmit{c.kind, "x", std::nullopt, std::nullopt}, "broken pipe");
    EXPECT_EQ(s.end_text(), c.expected);
  }
}

TEST(MeetingBackoffRule, DoublesToTheCapAndRestartsOnlyAfterALongReadyConnection) {
  // First sleep, cap, and the time a ready connection must outlast for the sleeps to start over.
  MeetingBackoff b(1s, 30s, 10s);
  struct Step {
    bool ready;
    std::chrono::milliseconds lasted;
    std::chrono::milliseconds sleep;
  };
  // One backoff runs through all rows, so each depends on those before it. After 16 s the doubled
  // 32 s is capped at 30 s. A restart needs both conditions: ready for 9 s or exactly 10 s goes on
  // doubling (4 s, 8 s), and so does an attempt of 60 s that didn't get to ready (16 s), while
  // 10.001 s of ready returns to 1 s.
  const Step steps[] = {
      {false, 0ms, 1s},   {false, 0ms, 2s},    {false, 0ms, 4s},       {false, 0ms, 8s},   {false, 0ms, 16s},
      {false, 0ms, 30s},  {false, 0ms, 30s},   {true, 11s, 1s},        {false, 0ms, 2s},   {true, 9s, 4s},
      {true, 10s, 8s},    {false, 60s, 16s},   {true, 10'001ms, 1s},   {true, 11s, 1s},
  };
  for (const Step& s : steps) EXPECT_EQ(b.after_attempt(s.ready, s.lasted), s.sleep) << s.lasted.count();
}

// --- The Link's side of the meeting point, on made-up time -----------------

// The phone's texts as the meeting point relays them.
nlohmann::json relayed(const std::string& from, const char* kind, const std::string& body) {
  // The body is a string with JSON inside it, not a nested object; the Link drops a message whose
  // body is an object.
  return {{"t", "msg"}, {"from", from}, {"kind", kind}, {"body", body}};
}

TEST(MeetingLink, ReadyRegistersStoredPhonesThenRemovalsBeforeAnythingElse) {
  LinkHarness f;
  TestPhone first, second, gone;
  // Paired in the opposite order to their dates, so the expected list shows that registration goes
  // by pairing date and not by insertion.
  f.pair(second.id, 7, "2026-01-02T00:00:00.000Z");
  f.pair(first.id, 7, "2026-01-01T00:00:00.000Z");
  f.pair(gone.id, 7, "2026-01-03T00:00:00.000Z");
  // Leaves a phone that is no longer stored but whose removal the meeting point hasn't been told
  // of, as after a removal while offline.
  f.phones.erase(gone.device_id());
  f.phones.queue_removal(gone.device_id());

  f.connect(R"({"t":"ready","iceServers":[{"urls":"stun:127.0.0.1:3478"}]})"_json);
  EXPECT_EQ(f.link->status().meeting, MeetingState::Connected);
  // Before anything is written, a signal's answer queues behind them.
  f.turn([&](Link& l, Instant now) { l.remove_phone(now, 0, first.device_id(), false); });
  // Both removals stay stored while their texts merely wait. Queued texts are lost with the
  // connection, so clearing a row on queueing could leave the meeting point never hearing of the
  // removal.
  EXPECT_EQ(f.phones.pending_removals().size(), 2u);
  f.writes.clear();
  // The first phone is still added although it has been removed since: its add was queued at
  // ready. Its removal comes last, so the meeting point ends up without it.
  EXPECT_EQ(f.written(), (std::vector<nlohmann::json>{
                             {{"t", "pairing.add"}, {"phone", first.device_id()}, {"pub", first.id.public_key}},
                             {{"t", "pairing.add"}, {"phone", second.device_id()}, {"pub", second.id.public_key}},
                             {{"t", "pairing.remove"}, {"phone", gone.device_id()}},
                             {{"t", "pairing.remove"}, {"phone", first.device_id()}},
                         }));
  // A removal's row goes once its text is written.
  EXPECT_EQ(f.writes, (std::vector<StoreWrite>{{store_write::ClearPendingRemoval{gone.device_id()}, std::nullopt},
                                               {store_write::ClearPendingRemoval{first.device_id()}, std::nullopt}}));
  EXPECT_TRUE(f.phones.pending_removals().empty());
  // The STUN server goes to the connection task.
  EXPECT_EQ(f.runtime.stun_lookups, (std::vector<std::pair<std::string, uint16_t>>{{"127.0.0.1", 3478}}));
}

TEST(MeetingLink, IceServersGoToTheConnectionTaskOnlyAsAnArray) {
  for (const char* ready : {R"({"t":"ready"})", R"({"t":"ready","iceServers":{"urls":"stun:x"}})"}) {
    // A new Link for each text, so an earlier ready can't influence the lookups.
    LinkHarness f;
    f.connect(nlohmann::json::parse(ready));
    EXPECT_EQ(f.link->status().meeting, MeetingState::Connected);
    EXPECT_TRUE(f.runtime.stun_lookups.empty()) << ready;
  }
}

// A server that keeps sending while it reads nothing: every answer waits
// unwritten, so past a bound the connection is given up.
TEST(MeetingLink, AServerThatStopsReadingIsLeftOnceTooMuchWaits) {
  constexpr size_t kLimit = 64 << 10;
  LinkHarness f(peer_test::harness_config(), std::make_shared<peer_test::NoLibrary>(),
                identity_from_key(generate_identity_key()), kLimit);
  f.connect();
  TestPhone stranger;
  // The reqId without its padding, {"n":1,"pad":""}, is 16 bytes long. Reserving 20 keeps the
  // whole within the limit up to which a reqId is echoed.
  const auto pair_request = [&](int n) {
    // The longest reqId echoed makes each answer large.
    const nlohmann::json body = {{"t", "pair.request"}, {"reqId", {{"n", n}, {"pad", std::string(kEchoedReqIdLimit - 20, 'p')}}}};
    return relayed(stranger.device_id(), "pair", body.dump());
  };
  // Held while the driver is busy, then written in order.
  for (int n = 1; n <= 3; ++n) f.text(pair_request(n));
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(nlohmann::json::parse(sent[n - 1]["body"].get<std::string>())["reqId"]["n"], n);

  const nlohmann::json request = pair_request(1);
  // Taken from a real answer, so the sums below follow the format if it changes.
  const size_t answer = sent[0].dump().size();
  size_t waiting = 0;
  // The second condition ends the loop at twice the limit if the session doesn't give up by
  // itself.
  while (!f.link->meeting_ended() && waiting <= 2 * kLimit) {
    f.text(request);
    waiting += answer;
  }
  EXPECT_EQ(f.link->meeting_ended()->error().display(), "the meeting point stopped reading");
  // The sum includes the answer that broke the limit, so it may exceed the limit by up to one
  // answer. The lower bound makes sure the session didn't give up much too soon.
  EXPECT_GT(waiting, kLimit - 2 * answer);
  EXPECT_LE(waiting, kLimit + answer);
  // What was waiting goes with the connection and isn't written afterwards.
  EXPECT_TRUE(f.written().empty());
}

TEST(MeetingLink, RelaysPairAndSignalMessagesAndPresence) {
  LinkHarness f;
  TestPhone phone;
  const PhoneRecord stored = f.pair(phone.id);
  f.connect_settled();

  // Carries no lastSeenAt, so the current time is stored.
  f.text(nlohmann::json{{"t", "presence"}, {"id", phone.device_id()}, {"online", true}});
  EXPECT_TRUE(f.phones.get(phone.device_id())->last_seen_at.has_value());
  const auto seen = f.take_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::PhonesChanged>(seen[0]));

  // A pair request without its fields is denied back to the phone.
  f.text(relayed(phone.device_id(), "pair", R"({"t":"pair.request","reqId":3})"));
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "send");
  EXPECT_EQ(sent[0]["to"], phone.device_id());
  EXPECT_EQ(sent[0]["kind"], "pair");
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"t":"pair.deny","reqId":3,"reason":"bad_code"})"));

  // A sealed offer reaches the connection task, which answers it.
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  // Stamped with the harness's wall time and sealed below with the key stored at pairing, as a
  // signal from a paired phone would be.
  const nlohmann::json offer = {{"t", "offer"}, {"sid", "s1"}, {"sdp", peer::testing::kOffer}, {"ts", f.wall}};
  f.text(phone.relayed_signal(stored.k, f.vantry_id(), offer.dump(), iv));
  ASSERT_EQ(f.link->rtc().connections.size(), 1u);
  EXPECT_EQ(f.link->rtc().connections[0].phone, phone.device_id());
  const auto answers = f.written();
  ASSERT_EQ(answers.size(), 2u);  // the answer and the end of candidates
  for (const auto& answer : answers) {
    EXPECT_EQ(answer["t"], "send");
    EXPECT_EQ(answer["to"], phone.device_id());
    EXPECT_EQ(answer["kind"], "signal");
  }
  EXPECT_FALSE(f.link->meeting_ended());
}

// A value nested far deeper than any message needs would overflow the
// stack wherever it is copied or logged; it is refused as it arrives.
TEST(MeetingLink, DeeplyNestedValuesAreRefusedAndTheSessionLivesOn) {
  const std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
  LinkHarness f;
  TestPhone phone;
  const PhoneRecord stored = f.pair(phone.id);
  const std::string id = phone.device_id();
  f.connect_settled();
  f.writes.clear();
  // Ends right after the body's key; the caller adds the body as a quoted JSON string and the
  // closing brace.
  const std::string relayed_pair = R"({"t":"msg","from":")" + id + R"(","kind":"pair","body":)";
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const std::string deep_signal = R"({"t":"offer","sid":"s1","sdp":"v=0","ts":)" + std::to_string(f.wall) +
                                  R"(,"x":)" + deep + "}";
  // The first, second and fourth nest in the relayed message itself. The third hides the nesting
  // in the body string, and the fifth in the sealed signal, so there the outer message parses as
  // shallow. The depth therefore has to be limited at each parse, not just at the first.
  const std::string texts[] = {
      R"({"t":"error","code":)" + deep + R"(,"ref":"r"})",
      R"({"t":"error","code":"c","ref":)" + deep + "}",
      relayed_pair + nlohmann::json(R"({"t":"pair.request","reqId":)" + deep + "}").dump() + "}",
      R"({"t":"presence","id":")" + id + R"(","lastSeenAt":)" + deep + "}",
      R"({"t":"msg","from":")" + id + R"(","kind":"signal","body":")" +
          seal_signal(stored.k, phone.key, id, f.vantry_id(), deep_signal, iv) + R"("})",
  };
  for (const std::string& text : texts) {
    f.text(text);
    EXPECT_FALSE(f.link->meeting_ended());
    EXPECT_TRUE(f.written().empty());
    EXPECT_TRUE(f.link->rtc().connections.empty());
    EXPECT_TRUE(f.take_events().empty());
  }
  EXPECT_TRUE(f.writes.empty());
  // The presence text is refused as a whole. It isn't taken as one without a time, which would
  // have stored the current time.
  EXPECT_EQ(f.phones.get(id)->last_seen_at, std::nullopt);
  // Still reading: an ordinary message after them is handled.
  f.text(relayed_pair + nlohmann::json(R"({"t":"pair.request","reqId":3})").dump() + "}");
  EXPECT_EQ(f.written().size(), 1u);

  // In the handshake a deep answer ends the attempt as any malformed one does.
  Session s;
  // Before ready a message that can't be parsed ends the session, whereas the same fault after
  // ready costs just that message.
  s.to_ready(R"({"t":"ready","iceServers":[)" + deep + "]}");
  EXPECT_FALSE(s.session.ready());
  // The first 34 characters are the fixed part of the text; the parser's details follow.
  EXPECT_EQ(s.end_text().substr(0, 34), "bad message from the meeting point");
}

// Presence only ever raises a stored phone's last-seen time, and tells the
// subscribers only when it did; "online" plays no part.
TEST(MeetingLink, PresenceRaisesTheLastSeenTimeOfAStoredPhone) {
  LinkHarness f;
  TestPhone phone;
  f.pair(phone.id);
  const std::string id = phone.device_id();
  f.connect();
  // Takes away the events of connecting, so the loop counts those caused by presence.
  f.take_events();
  struct Step {
    nlohmann::json message;
    std::optional<std::string> stored;
    bool changed;
  };
  // The rows build on each other: "stored" is the value after the row, and an unchanged one
  // repeats the row above. An equal time counts as no change and raises no event.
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
  // Two days in milliseconds, which brings the wall clock to 2026-01-03T00:00:00.000Z before the
  // first row. The time in the first row is therefore in the past and stored as given.
  f.wall += 2 * 86'400'000;
  for (const Step& step : steps) {
    f.text(step.message);
    EXPECT_EQ(f.phones.get(id)->last_seen_at, step.stored) << step.message;
    const auto seen = f.take_events();
    EXPECT_EQ(seen.size(), step.changed ? 1u : 0u) << step.message;
    if (!seen.empty()) {
      EXPECT_TRUE(std::holds_alternative<events::PhonesChanged>(seen[0]));
    }
  }
  EXPECT_EQ(f.phones.list().size(), 1u);  // an unknown phone is not added
}

// Messages that can't be used change nothing, send nothing and tell nobody.
TEST(MeetingLink, UnusableMessagesAreDropped) {
  LinkHarness f;
  TestPhone phone;
  f.pair(phone.id);
  f.connect_settled();
  f.writes.clear();
  const std::string id = phone.device_id();
  // A pair request without its fields would be denied back to the phone:
  // that answer is what a wrongly routed message would produce.
  const std::string request = R"({"t":"pair.request","reqId":3})";
  // Each row spoils one thing: the type, its case, a missing or wrongly typed field, or a body
  // that isn't a string. The handshake's own messages are in the list too, as they mean nothing
  // once the session is ready.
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
    // Checked after each message, so a failure names the row that caused it.
    f.text(message);
    EXPECT_TRUE(f.written().empty()) << message;
    EXPECT_TRUE(f.link->rtc().connections.empty()) << message;
    EXPECT_TRUE(f.take_events().empty()) << message;
  }
  EXPECT_TRUE(f.writes.empty());
  EXPECT_EQ(f.link->status().meeting, MeetingState::Connected);

  // The control: the same request in a proper wrapper does get an answer, so the silence above
  // came from the wrappers.
  f.text(relayed(id, "pair", request));
  const auto answer = f.written();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["to"], id);
}

// The attempts' bookkeeping: the status through an attempt, the sleeps between.
TEST(MeetingAttempts, KeepTheLastErrorWhileReconnectingAndClearItOnReady) {
  LinkHarness f;
  f.turn([](Link& l, Instant now) { l.meeting_attempt_begins(now); });
  f.turn([](Link& l, Instant now) { (void)l.meeting_attempt_ends(now, base::fail("the meeting point refused this vantry (busy)")); });
  // Begins a second attempt and takes it to ready, which gives the last two rows below. The error
  // of the first attempt stays visible through Connecting and goes at Connected.
  f.connect();
  std::vector<std::pair<MeetingState, std::optional<std::string>>> seen;
  for (const auto& e : f.take_events())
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
  LinkHarness f;  // 1 s doubling to 30 s
  // An attempt that doesn't reach ready. Its length is added before the end is reported, because
  // the backoff judges by the time between the two.
  const auto failed = [&](std::chrono::milliseconds lasted) {
    f.turn([](Link& l, Instant now) { l.meeting_attempt_begins(now); });
    f.now += lasted;
    return f.turn([](Link& l, Instant now) {
      return l.meeting_attempt_ends(now, base::fail("the meeting point closed the connection (4002)"));
    });
  };
  // An attempt that gets to ready, lasts the given time and then loses its stream; returns the
  // sleep that follows.
  const auto ready_for = [&](std::chrono::milliseconds lasted) {
    f.connect();
    f.now += lasted;
    f.turn([](Link& l, Instant now) { l.meeting_stream_ended(now); });
    return f.end_attempt();
  };
  EXPECT_EQ(failed(0ms), 1s);
  EXPECT_EQ(failed(0ms), 2s);
  EXPECT_EQ(failed(0ms), 4s);
  // Longer than the stable 10 s, so the sleeps start over at 1 s, and the next failure gives 2 s.
  EXPECT_EQ(ready_for(11s), 1s);
  EXPECT_EQ(failed(0ms), 2s);
  EXPECT_EQ(ready_for(9s), 4s);
  EXPECT_EQ(ready_for(10s), 8s);  // exactly the stable time does not count
  EXPECT_EQ(failed(60s), 16s);    // however long, without ready
  EXPECT_EQ(failed(0ms), 30s);
  EXPECT_EQ(failed(0ms), 30s);
  EXPECT_EQ(ready_for(10'001ms), 1s);
  EXPECT_EQ(f.link->status().meeting, MeetingState::Offline);
  // The session itself calls a stream that ends after ready no failure, with an empty text. The
  // status still gives a reason for being offline.
  EXPECT_EQ(f.link->status().error, "the meeting point closed the connection");
}

TEST(MeetingLog, NamesEndsAndServerErrorsButNoSecret) {
  base::log::Capture logs;
  LinkHarness f;
  f.turn([](Link& l, Instant now) { l.meeting_attempt_begins(now); });
  // The attempt is driven by hand here, so that the auth text can be picked up between challenge
  // and ready.
  f.turn([](Link& l, Instant now) { l.meeting_opened(now); });
  f.text(R"({"t":"challenge","nonce":"n"})");
  const std::string auth = f.written().at(0).dump();
  f.text(R"({"t":"ready"})");
  f.text(R"({"t":"error","code":"slow down","ref":{"n":1}})");
  f.text("{\"t\":\"error\",\"code\":\"ccc\x7F\\n\",\"ref\":[\"\xE2\x80\xA8\"]}");
  f.turn([](Link& l, Instant now) { l.meeting_closed(now, 4000); });
  f.end_attempt();
  EXPECT_EQ(logs.messages("peer::meeting"),
            (std::vector<std::string>{R"(meeting point error "slow down" (ref {"n":1}))",
                                      R"(meeting point error "ccc\u007f\\n" (ref ["\u2028"]))",
                                      "meeting point: another copy of this vantry connected to the meeting point"}));
  const auto scalar = f.identity.private_key.scalar();
  // The signature just sent, and the private key in both hex and base64url, since a leak could
  // take either form.
  const std::string secrets[] = {nlohmann::json::parse(auth)["sig"].get<std::string>(), hex_lower(scalar),
                                 encode_base64url(scalar)};
  // Goes through the records of all log targets, not just the meeting point's.
  for (const auto& r : logs.records())
    for (const auto& secret : secrets) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
}

// A server that sends the same error over and over is logged at a bounded
// rate: three lines, then one with the count at the end of the 10 s.
TEST(MeetingLog, ARepeatedErrorIsCountedNotWrittenEachTime) {
  base::log::Capture logs;
  LinkHarness f;
  f.connect();
  // All at one instant, so they fall into one window: three are written and 10,000 - 3 = 9997 are
  // counted.
  for (int i = 0; i < 10'000; ++i) f.text(R"({"t":"error","code":"slow down"})");
  f.pass(9s);
  EXPECT_EQ(logs.messages("peer::meeting").size(), 3u);
  f.pass(1s);
  const auto lines = logs.messages("peer::meeting");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "meeting point error: 9997 more like this in the last 10 s");
  // The next window starts afresh.
  f.text(R"({"t":"error","code":"again"})");
  // Written in full at once, as the first of a new window. A missing ref is logged as null.
  EXPECT_EQ(logs.messages("peer::meeting").back(), R"(meeting point error "again" (ref null))");
}

// A relayed message longer than the limit is read and dropped; the
// connection goes on, and the drop is logged with its size.
TEST(MeetingLink, AMessageTooLongToReadIsDroppedAndTheConnectionGoesOn) {
  base::log::Capture logs;
  LinkHarness f;
  f.connect();
  f.pass(20s);
  // One byte over the 1 << 20 that are read. The Link gets the size alone, not the text.
  f.turn([](Link& l, Instant now) { l.meeting_message_dropped(now, (1u << 20) + 1); });
  EXPECT_EQ(logs.messages("peer::meeting"),
            std::vector<std::string>{"a meeting-point message of 1048577 bytes is more than the 1048576 read; dropped"});
  // It counts as hearing from the server.
  f.pass(20s);
  f.pass(20s);
  f.pass(20s);
  // By now 60 s have passed since the dropped message, with nothing else heard from the server.
  EXPECT_FALSE(f.link->meeting_ended());
  EXPECT_EQ(f.link->status().meeting, MeetingState::Connected);
}

}  // namespace
}  // namespace peer
