/*
 * Checks how a connection's life is recorded and put into words: durations, the log line about its
 * end, candidate texts, and the events that connect or end it. The connections are built by hand
 * without a stack, and instants are passed in, so nothing waits on a real clock. The events set
 * the flags, times and reason on the connection, and the outcome line is later made from those
 * same fields.
 */
#include "rtc/rtc_state.h"

#include <gtest/gtest.h>

#include "support/rtc_fakes.h"

namespace peer {
namespace {

using namespace peer::testing;

const Instant t0 = Instant{} + 100h;

TEST(DurationText, TruncatesToWholeMillisecondsSecondsOrMinutes) {
  // Values are cut, not rounded, so 999.999 ms stays at 999 ms. Minutes begin at 120 s, which is
  // why 119999 ms is still 119 s, and hours are not used.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ms, "0 ms"},           {std::chrono::microseconds(999999), "999 ms"},
      {400ms, "400 ms"},       {1000ms, "1 s"},
      {30400ms, "30 s"},       {119999ms, "119 s"},
      {120000ms, "2 min"},     {150s, "2 min"},
      {std::chrono::hours(3), "180 min"},
  };
  for (const auto& [span, want] : cases) EXPECT_EQ(duration_text(span), want) << span.count();
}

TEST(Outcome, ConnectedConnectionsTellTheReasonAndHowLongTheyLasted) {
  PhoneConnection c = new_phone_connection(1, "phone-a", "s1", nullptr, t0);
  c.connected = true;
  c.connected_at = t0 + 2s;
  // The time runs from connected_at and not from creation: 119.9 s gives 119 s. With no reason set
  // the text falls back to "closed".
  EXPECT_EQ(describe_outcome(c, "Ada", t0 + 2s + 119900ms), "phone \"Ada\" disconnected (closed) after 119 s");
  c.end(end_reason::kPhoneClosed);
  // The first reason stands, so this second end changes nothing in the lines below.
  c.end(end_reason::kConnectionError);
  EXPECT_EQ(describe_outcome(c, "Ada", t0 + 2s + 150s), "phone \"Ada\" disconnected (the phone closed it) after 2 min");
  EXPECT_EQ(describe_outcome(c, "Ada", t0 + 2s + 400ms), "phone \"Ada\" disconnected (the phone closed it) after 400 ms");
}

TEST(Outcome, UnconnectedConnectionsListBothSidesCandidatesAndCounters) {
  PhoneConnection c = new_phone_connection(1, "phone-a", "s1", nullptr, t0);
  c.local_offered = {"host 192.168.1.5:40000", "srflx 203.0.113.5:50000"};
  c.phone_offered = {"host 192.168.1.7:700", "a hidden .local address"};
  c.checks_sent = 12;
  c.packets_back = 3;
  c.end(end_reason::kNoConnection);
  // A connection that never connected is timed from its creation, so 30.4 s shows as 30 s. The
  // other 30 s belongs to the fixed reason text.
  EXPECT_EQ(describe_outcome(c, "Ada", t0 + 30400ms),
            "phone \"Ada\" couldn't connect (no connection within 30 s, after 30 s): this computer offered "
            "[host 192.168.1.5:40000, srflx 203.0.113.5:50000], the phone [host 192.168.1.7:700, a hidden .local "
            "address]; 12 checks sent, 3 packets back");
  PhoneConnection bare = new_phone_connection(2, "phone-a", "s2", nullptr, t0);
  EXPECT_EQ(describe_outcome(bare, "Ada", t0),
            "phone \"Ada\" couldn't connect (closed, after 0 ms): this computer offered [], the phone []; 0 checks "
            "sent, 0 packets back");
}

TEST(CandidateTexts, KindThenAddressWithIpv6InBrackets) {
  std::vector<PeerSocket> sockets(2);
  sockets[0].local_address = addr("10.1.2.3:5000");
  sockets[1].local_address = addr("[2001:db8::1]:50000");
  EXPECT_EQ(local_candidate_texts(sockets), (std::vector<std::string>{"host 10.1.2.3:5000", "host [2001:db8::1]:50000"}));
  EXPECT_EQ(describe_candidate(webrtc::CandidateType::PeerReflexive, addr("1.2.3.4:5")), "prflx 1.2.3.4:5");
}

TEST(ConnectionLife, StartAndEndOfAConnectionsLife) {
  namespace ev = webrtc::event;
  // One object serves all the cases, so what it does for a connection must depend on that
  // connection and not on events from earlier cases.
  ConnectionLife life;
  struct Case {
    const char* what;
    std::vector<webrtc::RtcEvent> events;
    bool connected;
    std::optional<std::string_view> reason;
  };
  // Losing ICE gives a different reason before and after connecting. Closing ctl or bytes ends the
  // connection, but another label does not. Closing channel 0 before any was opened must not match
  // a channel id that is not set yet, and after a second ctl opens, closing the new id 7 counts.
  const Case cases[] = {
      {"connected", {ev::Connected{}}, true, std::nullopt},
      {"no answer", {ev::IceStateChanged{webrtc::IceState::Disconnected}}, false, "no answer to the checks"},
      {"dropped", {ev::Connected{}, ev::IceStateChanged{webrtc::IceState::Disconnected}}, true,
       "the connection dropped"},
      {"checking", {ev::IceStateChanged{webrtc::IceState::Checking}}, false, std::nullopt},
      {"bytes closed", {ev::ChannelOpened{1, "ctl", ""}, ev::ChannelOpened{3, "bytes", ""}, ev::ChannelClosed{3}},
       false, "the phone closed it"},
      {"third channel closed", {ev::ChannelOpened{1, "ctl", ""}, ev::ChannelOpened{5, "x", ""}, ev::ChannelClosed{5}},
       false, std::nullopt},
      {"closed before any open", {ev::ChannelClosed{0}}, false, std::nullopt},
      {"ctl reopened", {ev::ChannelOpened{1, "ctl", ""}, ev::ChannelOpened{7, "ctl", ""}, ev::ChannelClosed{7}},
       false, "the phone closed it"},
  };
  for (const Case& c : cases) {
    PhoneConnection conn = new_phone_connection(1, "p", "s", nullptr, t0);
    for (const auto& e : c.events) life.handle_event(conn, e, t0 + 5s);
    EXPECT_EQ(conn.connected, c.connected) << c.what;
    EXPECT_EQ(conn.end_reason, c.reason) << c.what;
    // A connection is closing exactly when it has a reason, so the two must be set together.
    EXPECT_EQ(conn.closing, c.reason.has_value()) << c.what;
    if (c.connected) {
      EXPECT_EQ(conn.connected_at, t0 + 5s) << c.what;
      EXPECT_TRUE(conn.path_changed) << c.what;
    }
  }
}

}  // namespace
}  // namespace peer
