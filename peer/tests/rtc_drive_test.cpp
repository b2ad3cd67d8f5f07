/*
 * Tests how connections are driven, timed out and removed, with scripted stacks in place of real
 * ones. drive_connection polls a stack for packets, events and a wake-up instant and turns them
 * into sends, log lines and reports about the phone. run_timers ends connections that are overdue
 * and feeds stacks that are due, and reap_connections removes those that have ended. A connection
 * is marked as closing first and removed later, so many tests check that a closing one is left
 * alone and keeps its first reason. The last tests run the STUN client through the same timer
 * pass.
 */
#include "rtc/rtc_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/rtc_fixture.h"
#include "rtc/rtc_routing.h"
#include "rtc/rtc_stun.h"
#include "rtc/rtc_task.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;
namespace ev = webrtc::event;

const SocketAddress kLocal = addr("192.168.1.5:40000");
const std::vector<uint8_t> kDtls{23, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1};

struct DriveTest : RtcFixture {
  std::vector<std::shared_ptr<StackScript>> scripts;

  // A connection made `age` ago, straight into the list.
  size_t add(const std::string& phone, const std::string& sid, webrtc::Duration age = {}) {
    // The test keeps its own share of the script, so it can still be read after its connection was
    // removed. Its index stays the same too, while indexes into the connections shift on removal.
    scripts.push_back(std::make_shared<StackScript>());
    state->connections.push_back(new_phone_connection(state->next_connection_id++, phone, sid,
                                                      std::make_unique<FakeStack>(scripts.back()), now - age));
    // An hour ahead, so the timer pass leaves this stack alone unless a test moves the time
    // closer.
    state->connections.back().timeout = now + 1h;
    return state->connections.size() - 1;
  }
  PhoneConnection& conn(size_t i) { return state->connections[i]; }
  StackScript& script(size_t i) { return *scripts[i]; }
  void script_outputs(size_t i, std::vector<webrtc::Output> outputs) {
    for (auto& o : outputs) script(i).outputs.emplace_back(std::move(o));
  }
  webrtc::Output to(std::string_view destination, SocketAddress from = kLocal) {
    return webrtc::Transmit{from, addr(destination), kDtls};
  }
  // An instant as output means the stack has nothing more to do until then, which ends a turn of
  // polling.
  webrtc::Output wake() { return now + 1h; }
  FakeSocket& socket() { return *runtime.sockets.at(ip("192.168.1.5")); }
};

// The name is the phone's own text: in the log its controls are escaped,
// so it can neither forge a line nor reorder one.
TEST_F(DriveTest, APhoneNameReachesTheLogEscaped) {
  link.names["phone-a"] = "Ada\n\x7f\u202e\xc2\x9b";
  const size_t i = add("phone-a", "s1", 850ms);
  // Two turns: the first brings the event, the second a packet whose destination shows the path.
  // The line waits for both, and 850 ms is the connection's age.
  script_outputs(i, {webrtc::RtcEvent{ev::Connected{}}, wake(), to("192.168.1.7:700"), wake()});
  drive_connection(*state, i, now);
  EXPECT_THAT(lines(), ElementsAre("phone \"Ada\\n\\u007f\\u202e\\u009b\" connected on the same network in 850 ms"));
}

TEST_F(DriveTest, ConnectingOnALanPathWritesOneConnectedLineAndReportsThePhone) {
  const size_t i = add("phone-a", "s1", 850ms);
  script_outputs(i, {webrtc::RtcEvent{ev::Connected{}}, wake(), to("192.168.1.7:700"), wake()});
  drive_connection(*state, i, now);
  EXPECT_THAT(lines(), ElementsAre("phone \"Ada's phone\" connected on the same network in 850 ms"));
  EXPECT_EQ(link.reports.back(), (LinkReport{"phone-a", {"s1"}, ConnectionPath::Lan}));
  ASSERT_EQ(socket().sent.size(), 1u);
  EXPECT_EQ(socket().sent[0].destination, addr("192.168.1.7:700"));
  // The last wake-up instant becomes the connection's next deadline.
  EXPECT_EQ(conn(i).timeout, now + 1h);

  // The destination is now a known relay address, so the path changes from Lan to Relay. That is
  // reported anew, but the connected line is written only once.
  conn(i).relay_addresses.insert(addr("198.51.100.9:3478"));
  script_outputs(i, {to("198.51.100.9:3478"), wake()});
  drive_connection(*state, i, now + 1s);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(link.reports.back(), (LinkReport{"phone-a", {"s1"}, ConnectionPath::Relay}));
}

TEST_F(DriveTest, AClosingConnectionIsNeitherPolledNorReported) {
  const size_t i = add("phone-a", "s1");
  conn(i).end(end_reason::kGaveUp);
  // A report is pending here, so its absence shows that closing is checked first.
  conn(i).path_changed = true;
  script_outputs(i, {to("192.168.1.7:700")});
  drive_connection(*state, i, now);
  EXPECT_EQ(script(i).polls, 0);
  EXPECT_TRUE(link.reports.empty());
  EXPECT_TRUE(socket().sent.empty());
}

// Events are acted on only once their turn has ended with a wake-up instant. Here the error comes
// first, so the Connected event is lost with the turn: no connected line, no report.
TEST_F(DriveTest, APollErrorDiscardsTheEventsOfItsTurn) {
  const size_t i = add("phone-a", "s1");
  script_outputs(i, {webrtc::RtcEvent{ev::Connected{}}});
  script(i).outputs.emplace_back(base::fail("the SCTP association was lost"));
  drive_connection(*state, i, now);
  EXPECT_FALSE(conn(i).connected);
  EXPECT_EQ(conn(i).end_reason, "connection error");
  EXPECT_THAT(lines(), ElementsAre("connection error: the SCTP association was lost"));
  EXPECT_TRUE(link.reports.empty());
}

TEST_F(DriveTest, TransmitsFromAVanishedSocketAreDroppedSilently) {
  const size_t i = add("phone-a", "s1");
  // The first packet names a local address with no socket, as when a network has gone away. It is
  // skipped and the next one still goes out.
  script_outputs(i, {to("192.168.1.7:700", addr("10.9.9.9:1234")), to("192.168.1.7:700"), wake()});
  drive_connection(*state, i, now);
  EXPECT_EQ(socket().sent.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(DriveTest, OneCallStopsAfter4096Turns) {
  const size_t i = add("phone-a", "s1");
  const std::vector<webrtc::Output> round{webrtc::RtcEvent{ev::BufferedAmountLow{1}}, now + 1h};
  // Refills the script whenever it runs dry, so this stack never falls quiet. Without the limit on
  // turns, one connection could hold the loop forever.
  script(i).on_idle_poll = [&round](StackScript& s) { s.outputs.insert(s.outputs.end(), round.begin(), round.end()); };
  drive_connection(*state, i, now);
  // Each turn: the event, then the wake-up instant.
  EXPECT_EQ(script(i).polls, 2 * kMaxDriveTurns);
}

// Only the phone's older connection that had connected is replaced. The pending attempt goes on,
// and the other phone's is kept although it has the same sid, so the sid alone must not decide.
TEST_F(DriveTest, ANewerConnectedConnectionReplacesOlderConnectedOnesOnly) {
  const size_t old_connected = add("phone-a", "s1");
  const size_t pending = add("phone-a", "s2");
  const size_t other_phone = add("phone-b", "s1");
  const size_t newer = add("phone-a", "s3");
  conn(old_connected).connected = true;
  conn(other_phone).connected = true;
  // Connected before any path is known: no line yet, but the replacement
  // and the report happen.
  script_outputs(newer, {webrtc::RtcEvent{ev::Connected{}}, wake()});
  drive_connection(*state, newer, now);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(conn(old_connected).end_reason, "replaced by a newer connection");
  EXPECT_FALSE(conn(pending).closing);
  EXPECT_FALSE(conn(other_phone).closing);
  // The replaced connection is closing and the pending one isn't connected, so only s3 is listed,
  // with no path known yet.
  EXPECT_EQ(link.reports.back(), (LinkReport{"phone-a", {"s3"}, std::nullopt}));
}

// The limit is strict: at 30,000 ms an attempt still stands, at 30,001 ms it ends. It applies only
// to attempts, so a connection made five minutes ago is left alone.
TEST_F(DriveTest, TheConnectLimitIsMoreThanThirtySeconds) {
  const size_t at_limit = add("phone-a", "s1", 30s);
  const size_t past = add("phone-a", "s2", 30001ms);
  const size_t connected = add("phone-b", "s1", 5min);
  conn(connected).connected = true;
  const size_t had_reason = add("phone-b", "s2", 31s);
  conn(had_reason).end(end_reason::kGaveUp);
  run_timers(*state, now);
  EXPECT_FALSE(conn(at_limit).closing);
  EXPECT_EQ(conn(past).end_reason, "no connection within 30 s");
  EXPECT_FALSE(conn(connected).closing);
  // The first reason stays, so the log names what really ended the connection and not a limit that
  // passed afterwards.
  EXPECT_EQ(conn(had_reason).end_reason, "the phone gave up");
}

TEST_F(DriveTest, ACloseDeadlineThatHasComeEndsTheConnection) {
  const size_t due = add("phone-a", "s1");
  // A deadline equal to now counts as come; one a millisecond later doesn't.
  conn(due).close_deadline = now;
  const size_t later = add("phone-a", "s2");
  conn(later).close_deadline = now + 1ms;
  const size_t had_reason = add("phone-a", "s3");
  conn(had_reason).close_deadline = now - 1s;
  conn(had_reason).end(end_reason::kPhoneClosed);
  run_timers(*state, now);
  EXPECT_EQ(conn(due).end_reason, "refused a removed phone");
  EXPECT_FALSE(conn(later).closing);
  EXPECT_EQ(conn(had_reason).end_reason, "the phone closed it");
}

TEST_F(DriveTest, TheTimerPassFeedsDueAndBusyStacksOnly) {
  const size_t due = add("phone-a", "s1");
  conn(due).timeout = now;
  const size_t busy = add("phone-a", "s2");
  // A queued reply makes the stack busy: it is fed although its own timeout is an hour away.
  conn(busy).replies.push_back("reply");
  const size_t idle = add("phone-a", "s3");
  const size_t failing = add("phone-b", "s1");
  conn(failing).timeout = now - 1s;
  // An error from the timer ends the connection in the same way as one from polling.
  script(failing).timeout_error = "timer failed";
  run_timers(*state, now);
  EXPECT_EQ(script(due).timeouts, 1);
  EXPECT_EQ(script(busy).timeouts, 1);
  EXPECT_EQ(script(idle).timeouts, 0);
  EXPECT_EQ(script(idle).polls, 0);
  EXPECT_EQ(conn(failing).end_reason, "connection error");
  EXPECT_THAT(lines(), ElementsAre("connection error: timer failed"));
}

TEST_F(DriveTest, ReapingLogsRemovesClosesAndReportsPhonesThatLostALiveConnection) {
  const size_t live = add("phone-a", "s1");
  conn(live).connected = true;
  // A connection that was live is timed from when it connected, here 2 s; an attempt is timed from
  // when it was made, here 3 s.
  conn(live).connected_at = now - 2s;
  conn(live).path = ConnectionPath::Lan;
  const size_t attempt = add("phone-b", "s1", 3s);
  const size_t stays = add("phone-b", "s2");
  conn(live).end(end_reason::kRemoved);
  conn(attempt).end(end_reason::kGaveUp);
  reap_connections(*state, now);
  EXPECT_THAT(lines(), ElementsAre("phone \"Ada's phone\" disconnected (the phone was removed) after 2 s",
                                   "phone \"Bo's phone\" couldn't connect (the phone gave up, after 3 s): this "
                                   "computer offered [], the phone []; 0 checks sent, 0 packets back"));
  // The survivor has moved from index 2 to index 0, so indexes taken before the reaping no longer
  // hold for connections, only for scripts.
  ASSERT_EQ(state->connections.size(), 1u);
  EXPECT_EQ(state->connections[0].sid, "s2");
  EXPECT_TRUE(script(live).closed);
  EXPECT_TRUE(script(attempt).closed);
  EXPECT_FALSE(script(stays).closed);
  // phone-a lost a live connection and is reported with an empty list. phone-b lost only an
  // attempt, so nothing changed for it.
  EXPECT_THAT(link.reports, ElementsAre(LinkReport{"phone-a", {}, std::nullopt}));
}

TEST_F(DriveTest, TheReportTakesLiveConnectionsAndTheNewestOnesPath) {
  const size_t a = add("phone-a", "s1");
  const size_t b = add("phone-a", "s2");
  const size_t c = add("phone-a", "s3");
  // Its id begins with the other phone's id, so ids have to match as a whole.
  add("phone-ab", "s4");
  conn(a).connected = true;
  conn(a).path = ConnectionPath::Internet;
  conn(b).connected = true;
  conn(c).connected = true;
  conn(c).path = ConnectionPath::Lan;
  conn(c).end(end_reason::kDropped);
  update_phone_link(*state, "phone-a");
  // s3 is the newest but is closing, so s2 is the newest live one. Its path isn't known, and the
  // older one's Internet path is not used in its place.
  EXPECT_EQ(link.reports.back(), (LinkReport{"phone-a", {"s1", "s2"}, std::nullopt}));
}

// At most four characters of the id are kept, and the ellipsis is added even when nothing was cut.
TEST_F(DriveTest, TheLabelFallsBackToTheShortenedDeviceId) {
  EXPECT_EQ(phone_label(*state, "phone-a"), "Ada's phone");
  EXPECT_EQ(phone_label(*state, "k3Zq9xYw"), "k3Zq\u2026");
  EXPECT_EQ(phone_label(*state, "ab"), "ab\u2026");
  EXPECT_EQ(phone_label(*state, ""), "\u2026");
}

// The STUN client as the loop drives it: one timer pass per wake-up.
struct StunRunTest : DriveTest {
  std::vector<int64_t> sent_at_ms;
  void run_until(webrtc::Duration end) {
    // Measured from the fixture's start time and not from this call, so a second call continues on
    // the same scale.
    const auto start = t0;
    while (now - start <= end) {
      const size_t before = socket().sent.size();
      run_timers(*state, now);
      for (size_t k = before; k < socket().sent.size(); ++k)
        sent_at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
      // Jumps to the next deadline, but by at least 1 ms, so a deadline that is already due can't
      // keep the loop at one instant.
      now = std::max(next_deadline(*state, now), now + 1ms);
    }
  }
};

TEST_F(StunRunTest, AnUnansweredRunSendsFiveTimesAndGivesUpAt23Seconds) {
  handle_stun_server_resolved(*state, addr("192.0.2.10:3478"), now);
  run_until(60s);
  // The gaps double: 1, 2, 4 and 8 s. After the fifth send at 15 s another 8 s pass without an
  // answer, which gives 23 s.
  EXPECT_THAT(sent_at_ms, ElementsAre(0, 1000, 3000, 7000, 15000));
  for (const auto& d : socket().sent) {
    EXPECT_EQ(d.destination, addr("192.0.2.10:3478"));
    // Each resend repeats the same bytes, so it is the same request and not a new one.
    EXPECT_EQ(d.bytes, (std::vector<uint8_t>{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                             0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
  }
  EXPECT_THAT(lines(), ElementsAre("no answer from the STUN server; offering host candidates only"));
  EXPECT_FALSE(state->stun.next_send);
}

TEST_F(StunRunTest, AnAnswerThatIsTheBaseItselfStoresNothingAndEndsTheRun) {
  state->learned_srflx = addr("203.0.113.5:1");
  state->learned_base = kLocal;
  handle_stun_server_resolved(*state, addr("192.0.2.10:3478"), now);
  run_timers(*state, now);
  std::vector<uint8_t> answer{0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
  // The same twelve bytes that end the request, so the answer matches the run in progress.
  answer.insert(answer.end(), 12, 0xAB);
  answer.insert(answer.end(), {0, 1, 0, 8, 0, 1, 0x9C, 0x40, 192, 168, 1, 5});
  route_datagram(*state, kLocal, addr("192.0.2.10:3478"), answer, now);
  EXPECT_THAT(lines(), ElementsAre("server-reflexive address learned"));
  EXPECT_EQ(state->learned_srflx, addr("203.0.113.5:1"));  // an earlier run's address stays
  // Had the run gone on, the next minute would bring resends; the count stays at one.
  run_until(60s);
  EXPECT_EQ(socket().sent.size(), 1u);
}

TEST_F(StunRunTest, NoUsableSocketMeansNoRun) {
  runtime.addresses = {};
  include_loopback = true;
  // The state has to be built again after the changes above, because the one from the set-up
  // already has its socket.
  make_state();
  handle_stun_server_resolved(*state, addr("192.0.2.10:3478"), now);
  EXPECT_FALSE(state->stun.next_send);
  EXPECT_EQ(state->sockets.size(), 1u);  // loopback only, never a base
}

}  // namespace
}  // namespace peer
