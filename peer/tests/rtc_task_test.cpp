/*
 * Drives the task's handlers the way its loop would, with the clock, the link to the phones, the
 * sockets and the stacks all faked. A command, event or batch of replies changes the state, then
 * the timer pass and the reaping act on what it left behind, and the tests read the signals, log
 * lines and connections that result. Handlers only mark a connection as ended in several cases, so
 * a test that expects it gone has to run that second step. Time moves only when a test changes
 * now.
 */
#include "rtc/rtc_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtc/rtc_drive.h"
#include "support/rtc_fixture.h"
#include "rtc/rtc_routing.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds short forms of the commands and views of the state to the shared fixture.
struct RtcTaskTest : RtcFixture {
  void offer(const std::string& phone, const std::string& sid, const std::string& sdp = kOffer) {
    handle_rtc_command(*state, rtc::Offer{phone, sid, sdp}, now);
  }
  // One turn of the loop after a source: timers, then reaping.
  void after_source() {
    run_timers(*state, now);
    reap_connections(*state, now);
  }
  // Keeps the order of the connection list, so the tests can also tell which session is the
  // oldest.
  std::vector<std::string> sids_of(const std::string& phone) {
    std::vector<std::string> out;
    for (const auto& c : state->connections)
      if (c.phone == phone) out.push_back(c.sid);
    return out;
  }
  std::vector<std::string> signal_types() {
    std::vector<std::string> out;
    for (const auto& s : link.signals) out.push_back(s.message.at("t").get<std::string>());
    return out;
  }
};

TEST_F(RtcTaskTest, AnOfferGetsTheAnswerThenTheEndOfCandidates) {
  offer("phone-a", "s1");
  ASSERT_EQ(state->connections.size(), 1u);
  ASSERT_EQ(link.signals.size(), 2u);
  EXPECT_EQ(link.signals[0].phone, "phone-a");
  EXPECT_EQ(link.signals[0].message, (nlohmann::json{{"t", "answer"}, {"sid", "s1"}, {"ts", 1700000000000},
                                                     {"sdp", "v=0 answer"}}));
  // The null candidate tells the phone that no more candidates will follow.
  EXPECT_EQ(link.signals[1].message,
            (nlohmann::json{{"t", "ice"}, {"sid", "s1"}, {"ts", 1700000000000}, {"candidate", nullptr}}));
  // The socket was bound and offered to the stack before the answer.
  ASSERT_EQ(stacks.made[0]->locals.size(), 1u);
  EXPECT_EQ(stacks.made[0]->locals[0].address, addr("192.168.1.5:40000"));
  // The new stack is given the time and polled while the offer is still being handled, without
  // waiting for the timer pass.
  EXPECT_EQ(stacks.made[0]->timeouts, 1);
  EXPECT_GT(stacks.made[0]->polls, 0);
}

TEST_F(RtcTaskTest, AnUnpairedPhoneGetsNothingAndTouchesNothing) {
  // A paired phone comes first so that there is a socket, a stack and a connection that the
  // stranger's offers could disturb.
  offer("phone-a", "s1");
  link.signals.clear();
  log.clear();
  const auto opened = runtime.opened.size();
  offer("stranger", "s1");
  // Even an unreadable offer gets no bye here: whether the phone is paired is settled before its
  // SDP matters.
  handle_rtc_command(*state, rtc::Offer{"stranger", "s1", "garbage"}, now);
  EXPECT_TRUE(link.signals.empty());
  EXPECT_EQ(stacks.made.size(), 1u);
  EXPECT_EQ(runtime.opened.size(), opened);
  EXPECT_EQ(state->connections.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(RtcTaskTest, BadOffersGetTheByeAndNoConnection) {
  struct Case {
    const char* what;
    std::string sdp;
    std::optional<std::string> accept_error;
    std::optional<std::string> create_error;
    const char* line;
  };
  // The first three fail on their text. The last two carry a good offer and fail in the stack, one
  // when it accepts the offer and one when it is created.
  const Case cases[] = {
      {"empty", "", std::nullopt, std::nullopt, "bad offer: "},
      {"garbled", "v=0\r\nthis is not sdp", std::nullopt, std::nullopt, "bad offer: "},
      {"oversized", kOffer + std::string(70000, 'a'), std::nullopt, std::nullopt, "bad offer: "},
      {"refused", kOffer, "an ice-lite peer", std::nullopt, "couldn't answer an offer: an ice-lite peer"},
      {"no certificate", kOffer, std::nullopt, "no key", "couldn't answer an offer: no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += kRefusedOfferSpan;  // each case with no refusal counted yet
    link.signals.clear();
    log.clear();
    const size_t made_before = stacks.made.size();
    if (c.accept_error) {
      stacks.next = std::make_shared<StackScript>();
      stacks.next->accept_error = c.accept_error;
    }
    stacks.fail_next = c.create_error;
    offer("phone-a", "s1", c.sdp);
    EXPECT_TRUE(state->connections.empty());
    ASSERT_EQ(link.signals.size(), 1u);
    // The phone learns the same short reason in all five cases; what exactly went wrong is only in
    // the log.
    EXPECT_EQ(link.signals[0].message,
              (nlohmann::json{{"t", "bye"}, {"sid", "s1"}, {"ts", 1700000000000}, {"reason", "bad_offer"}}));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], HasSubstr(c.line));
    // Some cases fail before a stack exists. Where one was made it must be closed, since no
    // connection is left to own it.
    if (stacks.made.size() > made_before) {
      EXPECT_TRUE(stacks.made.back()->closed);
    }
  }
}

// A phone that floods offers nobody can answer gets a few byes; after that
// its offers are dropped before anything is made for them (no stack, no
// bye, its live connection kept), while another phone is answered as ever,
// and once its oldest refusal is old enough it is read again.
TEST_F(RtcTaskTest, AFloodOfRefusedOffersIsDroppedUnreadAfterAFew) {
  struct Case {
    const char* what;
    std::string sdp;
    std::optional<std::string> accept_error;
  };
  const Case cases[] = {
      {"garbled", "v=0\r\nthis is not sdp", std::nullopt},
      {"refused by the stack", kOffer, "an ice-lite peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += kRefusedOfferSpan;
    // The sessions of the case before are removed so that "live" is the phone's only connection.
    state->connections.clear();
    offer("phone-a", "live");
    ASSERT_EQ(state->connections.size(), 1u);
    link.signals.clear();
    const size_t made_before = stacks.made.size();
    const Instant flood = now;
    for (int i = 0; i < 500; ++i) {
      if (c.accept_error) {
        stacks.next = std::make_shared<StackScript>();
        stacks.next->accept_error = c.accept_error;
      }
      offer("phone-a", fmt::format("bad{}", i), c.sdp);
      if (i == 250) {
        // Dropped offers leave their failing script unused in the factory. It is cleared here, or
        // phone-b's good offer would be refused with it.
        stacks.next = nullptr;
        offer("phone-b", "b1");
      }
      now += 1ms;
    }
    stacks.next = nullptr;
    // Only bad0, bad1 and bad2 get a bye. The answer and the end of candidates belong to phone-b,
    // which has a count of its own.
    EXPECT_EQ(signal_types(), (std::vector<std::string>{"bye", "bye", "bye", "answer", "ice"}));
    EXPECT_EQ(link.signals[3].phone, "phone-b");
    EXPECT_LE(stacks.made.size() - made_before, kRefusedOffersAtOnce + 1) << "three refused, one for phone-b";
    EXPECT_EQ(sids_of("phone-a"), std::vector<std::string>{"live"}) << "the dropped offers end nothing";

    // A good offer is dropped too until the first refusal is 10 s old.
    link.signals.clear();
    // The three refusals happened at 0, 1 and 2 ms of the flood, so all of them still count at
    // this instant. One millisecond later the first is old enough and makes room. The offers
    // dropped in between must not count as refusals, or the phone would stay shut out for longer.
    now = flood + kRefusedOfferSpan - 1ms;
    offer("phone-a", "good");
    EXPECT_TRUE(link.signals.empty());
    now = flood + kRefusedOfferSpan;
    offer("phone-a", "good");
    EXPECT_EQ(signal_types(), (std::vector<std::string>{"answer", "ice"}));
  }
}

TEST_F(RtcTaskTest, TheSameSessionStartsOverAndIsLoggedBeforeTheNewOneExists) {
  offer("phone-a", "s1");
  // The same session id from another phone is a different session, and its stack must stay open
  // below.
  offer("phone-b", "s1");
  log.clear();
  offer("phone-a", "s1");
  EXPECT_EQ(sids_of("phone-a"), std::vector<std::string>{"s1"});
  // Ids go on counting and are not reused, so replies meant for the old session cannot reach the
  // new one.
  EXPECT_EQ(state->connections.back().id, 3u);
  EXPECT_TRUE(stacks.made[0]->closed);
  EXPECT_FALSE(stacks.made[1]->closed);
  ASSERT_FALSE(lines().empty());
  EXPECT_THAT(lines()[0], HasSubstr("phone \"Ada's phone\" couldn't connect (the phone started over, after 0 ms)"));
  // The new stack was made after the old one was gone.
  EXPECT_EQ(stacks.made.size(), 3u);
}

TEST_F(RtcTaskTest, AFourthAttemptEndsTheOldestAndAPhoneKeepsThree) {
  // This is the oldest connection of all. It must survive, because the limit counts each phone by
  // itself.
  offer("phone-b", "other");
  for (const char* sid : {"s1", "s2", "s3"}) {
    offer("phone-a", sid);
    now += 1s;
  }
  log.clear();
  offer("phone-a", "s4");
  EXPECT_EQ(sids_of("phone-a"), (std::vector<std::string>{"s2", "s3", "s4"}));
  EXPECT_EQ(sids_of("phone-b"), std::vector<std::string>{"other"});
  ASSERT_EQ(lines().size(), 1u);
  // s1 began at 0 s and the clock moved three times by 1 s, so it ends after 3 s.
  EXPECT_THAT(lines()[0], HasSubstr("(too many attempts at once, after 3 s)"));
}

TEST_F(RtcTaskTest, AFloodOfOffersFromOnePhoneStaysAtThreeConnections) {
  // These offers are all good, so they do not count towards the refusal limit. Each is answered
  // and pushes out the phone's oldest session.
  for (int i = 0; i < 200; ++i) offer("phone-a", fmt::format("s{}", i));
  EXPECT_EQ(sids_of("phone-a"), (std::vector<std::string>{"s197", "s198", "s199"}));
  size_t open = 0;
  for (const auto& s : stacks.made) open += !s->closed;
  EXPECT_EQ(open, 3u);
}

TEST_F(RtcTaskTest, LocalOfferedListsEverySocketAndTheLearnedAddressEvenWhenRefused) {
  runtime.addresses = {ip("192.168.1.5"), ip("10.1.2.3")};
  state->learned_srflx = addr("203.0.113.5:50000");
  state->learned_base = addr("192.168.1.5:40000");
  bind_peer_sockets(*state);
  stacks.next = std::make_shared<StackScript>();
  // The stack will turn down the second socket's address. The record must name it all the same,
  // while the stack's own list holds just the other two.
  stacks.next->refused_locals = {addr("10.1.2.3:40001")};
  offer("phone-a", "s1");
  EXPECT_THAT(state->connections[0].local_offered,
              ElementsAre("host 192.168.1.5:40000", "host 10.1.2.3:40001", "srflx 203.0.113.5:50000"));
  const auto& locals = stacks.made[0]->locals;
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[1].type, webrtc::CandidateType::ServerReflexive);
  // The learned address is offered together with the local socket it was learned through.
  EXPECT_EQ(locals[1].related, addr("192.168.1.5:40000"));
}

// Starts each test with one connected session's worth of state: phone-a's s1 is the first
// connection and its stack the first made, so connection() and stack() belong together.
struct CandidateTest : RtcTaskTest {
  void SetUp() override {
    RtcTaskTest::SetUp();
    offer("phone-a", "s1");
  }
  void candidate(std::optional<std::string> line, const std::string& sid = "s1") {
    handle_rtc_command(*state, rtc::Candidate{"phone-a", sid, std::move(line)}, now);
  }
  PhoneConnection& connection() { return state->connections[0]; }
  StackScript& stack() { return *stacks.made[0]; }
};

TEST_F(CandidateTest, AHostCandidateIsTrimmedStrippedParsedAndAdded) {
  // Blanks at both ends and the repeated "a=" must go before the line can be parsed.
  candidate("  a=a=candidate:1 1 udp 2122260223 192.168.1.7 700 typ host generation 0 \t");
  EXPECT_THAT(connection().phone_offered, ElementsAre("host 192.168.1.7:700"));
  ASSERT_EQ(stack().remotes.size(), 1u);
  EXPECT_EQ(stack().remotes[0].address, addr("192.168.1.7:700"));
}

TEST_F(CandidateTest, ARelayCandidatesAddressIsRemembered) {
  candidate("candidate:2 1 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0");
  EXPECT_THAT(connection().phone_offered, ElementsAre("relay 198.51.100.9:3478"));
  // This set is what note_transmit looks in to class a destination as a relay, so the address has
  // to be stored with its port.
  EXPECT_TRUE(connection().relay_addresses.contains(addr("198.51.100.9:3478")));
}

// A phone that sends relay candidates without end must not grow the
// connection's set of relay addresses without end: it is kept to as many
// as the record.
TEST_F(CandidateTest, AFloodOfRelayCandidatesKeepsTheirAddressesBounded) {
  for (int i = 0; i < 100'000; ++i)
    candidate(fmt::format("candidate:2 1 udp 41885439 198.{}.{}.{} 3478 typ relay raddr 0.0.0.0 rport 0", 51 + i / 65536,
                          (i / 256) % 256, i % 256));
  EXPECT_EQ(connection().relay_addresses.size(), kMaxPhoneCandidates);
  EXPECT_EQ(connection().phone_offered.size(), kMaxPhoneCandidates);
  // The earliest addresses are kept and later ones turned away.
  EXPECT_TRUE(connection().relay_addresses.contains(addr("198.51.0.0:3478")));
  EXPECT_FALSE(connection().relay_addresses.contains(addr("198.51.0.64:3478")));
}

TEST_F(CandidateTest, HiddenLocalNamesAreLookedUpOtherJunkIsSkipped) {
  candidate("a=candidate:1 1 udp 2122260223 4f1e-aa.local 54321 typ host");
  // The lookup gets the whole candidate line, without its "a=", so the rest of the candidate is
  // still at hand once the name is resolved.
  EXPECT_THAT(runtime.local_lookups, ElementsAre("candidate:1 1 udp 2122260223 4f1e-aa.local 54321 typ host"));
  EXPECT_THAT(connection().phone_offered, ElementsAre("a hidden .local address"));

  // The .local ending is matched in lower case and in full, so ".LOCAL" and ".locals" are both
  // skipped. Port 99999 is above 65535 and does not parse.
  for (const char* junk : {"candidate:1 1 udp 2122260223 4F1E-AA.LOCAL 54321 typ host", "candidate:1 1 udp 1 x.locals 9 typ host",
                           "\x01\x02 garbage", "candidate:1 1 udp 1 10.0.0.1 99999 typ host"})
    candidate(junk);
  EXPECT_EQ(runtime.local_lookups.size(), 1u);
  EXPECT_EQ(connection().phone_offered.size(), 1u);
  // One line for each of the four, and the text the phone sent is not repeated in the log.
  EXPECT_EQ(lines(), std::vector<std::string>(4, "skipped a remote candidate"));
}

TEST_F(CandidateTest, NoneEmptyOrUnknownSessionsChangeNothing) {
  candidate(std::nullopt);
  // Nothing remains of this line after trimming and stripping, so it is treated like no candidate
  // and not logged as a skipped one.
  candidate(" a=a= ");
  candidate("candidate:1 1 udp 2122260223 192.168.1.7 700 typ host", "unknown");
  // The session id exists, but for another phone. Both have to match.
  handle_rtc_command(*state, rtc::Candidate{"phone-b", "s1", "candidate:1 1 udp 1 192.168.1.7 700 typ host"}, now);
  EXPECT_TRUE(connection().phone_offered.empty());
  EXPECT_TRUE(stack().remotes.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(CandidateTest, AFloodOfCandidatesKeepsTheRecordAndTheLookupsBounded) {
  // .local names first, then addresses that fill the record, then more
  // names: the lookups have their own bound, the record its own.
  for (int i = 0; i < 3; ++i) candidate(fmt::format("candidate:1 1 udp 1 early{}.local 700 typ host", i));
  for (int i = 0; i < 1000; ++i) {
    candidate(fmt::format("candidate:1 1 udp 1 10.0.{}.{} 700 typ host", i / 250, i % 250));
    candidate(fmt::format("candidate:1 1 udp 1 n{}.local 700 typ host", i));
  }
  EXPECT_EQ(connection().phone_offered.size(), kMaxPhoneCandidates);
  ASSERT_EQ(runtime.local_lookups.size(), kMaxLocalLookups);
  EXPECT_EQ(runtime.local_lookups.front(), "candidate:1 1 udp 1 early0.local 700 typ host");
  // The three early names and n0 to n4 make eight lookups, after which further names start none.
  EXPECT_EQ(runtime.local_lookups.back(), "candidate:1 1 udp 1 n4.local 700 typ host");
  // Another connection has lookups of its own.
  offer("phone-a", "s2");
  handle_rtc_command(*state, rtc::Candidate{"phone-a", "s2", "candidate:1 1 udp 1 other.local 700 typ host"}, now);
  EXPECT_EQ(runtime.local_lookups.size(), kMaxLocalLookups + 1);
}

TEST_F(RtcTaskTest, ByesAndRemovalsEndTheirConnectionsAndUnknownOnesDoNothing) {
  offer("phone-a", "s1");
  offer("phone-a", "s2");
  offer("phone-b", "s1");
  link.signals.clear();
  log.clear();
  // Neither the session nor the phone is known here, so the reaping that follows must find nothing
  // to remove.
  handle_rtc_command(*state, rtc::Bye{"phone-a", "nope"}, now);
  handle_rtc_command(*state, rtc::PhoneRemoved{"phone-c"}, now);
  after_source();
  EXPECT_EQ(state->connections.size(), 3u);
  EXPECT_TRUE(lines().empty());

  handle_rtc_command(*state, rtc::Bye{"phone-a", "s1"}, now);
  // The bye only marks the connection. It stays in the list until it is reaped, so index 0 still
  // refers to it.
  EXPECT_EQ(state->connections[0].end_reason, "the phone gave up");
  handle_rtc_command(*state, rtc::PhoneRemoved{"phone-a"}, now);
  // The removal covers all of the phone's connections, but one that is already ending keeps its
  // first reason.
  EXPECT_EQ(state->connections[0].end_reason, "the phone gave up");
  EXPECT_EQ(state->connections[1].end_reason, "the phone was removed");
  after_source();
  EXPECT_EQ(sids_of("phone-b"), std::vector<std::string>{"s1"});
  EXPECT_EQ(state->connections.size(), 1u);
  // The phone ended these sessions itself or is no longer paired, so no bye goes back.
  EXPECT_TRUE(link.signals.empty());
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(RtcTaskTest, TheFirstStunUrlThatParsesStartsALookup) {
  // Turns a JSON array into the list of entries that the command carries.
  const auto servers = [](nlohmann::json list) {
    return rtc::IceServers{std::vector<nlohmann::json>(list.begin(), list.end())};
  };
  // "turn:t" and "x" are passed over, the third URL is used, and "stun:later" is not looked up
  // because the search stops at the first match.
  handle_rtc_command(*state, servers(nlohmann::json::parse(R"([{"urls":"turn:t"},{"urls":["x", "stun:s.example:19302",
      "stun:later"]}])")), now);
  // A colon with no port behind it does not parse, so no lookup starts.
  handle_rtc_command(*state, servers(nlohmann::json::parse(R"([{"urls":"stun:h:"}])")), now);
  // A number in place of a URL must be skipped without an error, and a list with no STUN URL
  // starts nothing.
  handle_rtc_command(*state, servers(nlohmann::json::parse(R"([{"urls":7},{"urls":"turn:x"}])")), now);
  // The brackets are removed from the host, and with no port given the STUN default of 3478 is
  // used.
  handle_rtc_command(*state, servers(nlohmann::json::parse(R"([{"urls":["stun:[2001:db8::1]"]}])")), now);
  EXPECT_EQ(runtime.stun_lookups, (std::vector<std::pair<std::string, uint16_t>>{{"s.example", 19302},
                                                                                   {"2001:db8::1", 3478}}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(RtcTaskTest, StatusPushesAreSpacedByHalfASecondAndOnlyAfterHello) {
  offer("phone-a", "s1");
  offer("phone-b", "s1");
  // The reference stays good through the calls below because no connection is added or ended after
  // it is taken.
  PhoneConnection& hello = state->connections[0];
  hello.said_hello = true;
  hello.last_status_push = now;
  // The last push was at now, so the next may go out 500 ms later. The four events at 100 to 400
  // ms must all leave that time as it is, or a steady stream of events would put the push off for
  // ever.
  const auto push_at = now + 500ms;
  const auto pushed_at = hello.last_status_push;
  for (int i = 1; i <= 4; ++i) {
    now += 100ms;
    handle_core_event(*state, vantry_core::CoreEvent::status_changed({}), now);
    after_source();
    EXPECT_EQ(hello.next_status_push, push_at);
  }
  // Nothing went out during the burst, even though the timer pass ran after each event.
  EXPECT_EQ(hello.last_status_push, pushed_at);
  EXPECT_FALSE(state->connections[1].next_status_push);
  EXPECT_EQ(next_deadline(*state, now), push_at);
  // The burst's one push goes out when it is due, from the timer pass.
  now = push_at;
  after_source();
  EXPECT_EQ(hello.last_status_push, push_at);
  EXPECT_FALSE(hello.next_status_push);

  // Long after the last push, the push is due at once.
  hello.next_status_push.reset();
  hello.last_status_push = now - 10s;
  handle_core_event(*state, vantry_core::CoreEvent::status_changed({}), now);
  // The last push plus 500 ms is already 9.5 s in the past, so the due time is now and not that
  // earlier instant.
  EXPECT_EQ(hello.next_status_push, now);
}

TEST_F(RtcTaskTest, RepliesGoToTheirConnectionAndAreDroppedWhenItIsGone) {
  offer("phone-a", "s1");
  const uint64_t id = state->connections[0].id;
  handle_replies(*state, id, {"one", "two"}, now);
  EXPECT_THAT(state->connections[0].replies, ElementsAre("one", "two"));
  // Replies still waiting bring the loop back after 20 ms to try them again.
  EXPECT_EQ(next_deadline(*state, now), now + 20ms);
  // No connection has this id, so the replies are dropped and must not end up with another one.
  handle_replies(*state, id + 7, {"lost"}, now);
  EXPECT_EQ(state->connections[0].replies.size(), 2u);
}

TEST_F(RtcTaskTest, TheDeadlineIsTheEarliestOfWhatIsDue) {
  // With nothing due the loop still wakes after one second.
  EXPECT_EQ(next_deadline(*state, now), now + 1s);
  offer("phone-a", "s1");
  state->connections[0].timeout = now + 300ms;
  EXPECT_EQ(next_deadline(*state, now), now + 300ms);
  state->stun.next_send = now + 200ms;
  EXPECT_EQ(next_deadline(*state, now), now + 200ms);
  // A datagram waiting for room in the socket asks for a retry after 1 ms, ahead of the timers set
  // above.
  state->sockets[0].send_queue.push_back({{1}, addr("192.0.2.1:9")});
  EXPECT_EQ(next_deadline(*state, now), now + 1ms);
  state->connections[0].timeout = now - 5s;
  // A time already past is returned as it is and not moved up to now, so the caller has to cope
  // with a deadline behind the clock.
  EXPECT_EQ(next_deadline(*state, now), now - 5s);
}

}  // namespace
}  // namespace peer
