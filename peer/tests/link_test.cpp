#include "link/link.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "link/subscribers.h"
#include "rtc/rtc_task.h"
#include "support/link_harness.h"
#include "support/peer_fixture.h"
#include "support/rtc_fakes.h"

namespace peer {
namespace {

using namespace std::chrono_literals;

using peer_test::LinkHarness;
using peer_test::TestPhone;

std::vector<std::string> names(const std::vector<PeerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(to_app_event(e).name);
  return out;
}

// The writes' operations, without their tickets.
std::vector<StoreOp> ops(const std::vector<StoreWrite>& writes) {
  std::vector<StoreOp> out;
  for (const auto& w : writes) out.push_back(w.op);
  return out;
}

// The phone link as the connection task reaches it.
PeerPort& port(LinkHarness& f) { return f.link->rtc().link; }

TEST(PeerStatusEvents, OnlyAChangedStatusIsPublished) {
  LinkHarness f;
  const auto fail = [&](const char* error) {
    f.turn([&](Link& l, Instant now) { (void)l.meeting_attempt_ends(now, base::fail(error)); });
  };
  f.turn([](Link& l, Instant now) { l.meeting_attempt_begins(now); });  // first: always published
  f.turn([](Link& l, Instant now) { l.meeting_attempt_begins(now); });
  fail("refused");
  f.turn([](Link& l, Instant now) { l.meeting_attempt_begins(now); });
  fail("refused");
  fail("other");
  const auto events = f.take_events();
  std::vector<std::pair<MeetingState, std::optional<std::string>>> seen;
  for (const auto& e : events) seen.emplace_back(std::get<events::StatusChanged>(e).status.meeting,
                                                 std::get<events::StatusChanged>(e).status.error);
  EXPECT_EQ(seen, (std::vector<std::pair<MeetingState, std::optional<std::string>>>{
                      {MeetingState::Connecting, std::nullopt},
                      {MeetingState::Offline, "refused"},
                      {MeetingState::Connecting, "refused"},
                      {MeetingState::Offline, "refused"},
                      {MeetingState::Offline, "other"},
                  }));
  const PeerStatus last = std::get<events::StatusChanged>(events.back()).status;
  EXPECT_EQ(last.vantry_id, f.vantry_id());
  EXPECT_EQ(last.vantry_name, "Studio");
  EXPECT_EQ(f.link->status(), last);
}

TEST(PeerEvents, GoToEverySubscriberFromNowOnAndDropGoneOnes) {
  Subscribers subscribers;
  auto early = subscribers.subscribe();
  subscribers.publish({events::PhonesChanged{}});
  auto late = subscribers.subscribe();
  {
    auto gone = subscribers.subscribe();
  }
  subscribers.publish({events::PairingEnded{PairingEndReason::Cancelled}, events::PhonesChanged{}});
  EXPECT_EQ(names(peer_test::drain(early)), (std::vector<std::string>{"phones-changed", "pairing-ended", "phones-changed"}));
  EXPECT_EQ(names(peer_test::drain(late)), (std::vector<std::string>{"pairing-ended", "phones-changed"}));

  // Once closed, every stream ends after what it already holds, a later
  // subscriber's at once, and nothing more is sent.
  subscribers.publish({events::PhonesChanged{}});
  subscribers.close();
  subscribers.publish({events::PhonesChanged{}});
  auto after = subscribers.subscribe();
  PeerEvent event;
  EXPECT_EQ(early.recv_for(std::chrono::milliseconds(0), event), base::RecvStatus::Ok);
  EXPECT_EQ(early.recv_for(std::chrono::milliseconds(0), event), base::RecvStatus::Closed);
  EXPECT_EQ(after.recv_for(std::chrono::milliseconds(0), event), base::RecvStatus::Closed);
}

TEST(PhoneLinks, PublishOnlyChangesAndTouchLastSeenOnEveryEmptyList) {
  LinkHarness f;
  TestPhone phone;
  f.pair(phone.id);
  const std::string& id = phone.device_id();
  f.make_writes = false;

  // A first report with no connections: an entry, nothing published, seen now.
  port(f).set_phone_link(id, {}, std::nullopt);
  f.pass(std::chrono::nanoseconds(0));
  EXPECT_EQ(ops(f.writes), (std::vector<StoreOp>{store_write::TouchLastSeen{id, "2026-01-01T00:00:00.000Z"}}));
  f.writes.clear();
  f.finish_writes();
  EXPECT_TRUE(f.take_events().empty());

  f.turn([&](Link&, Instant) { port(f).set_phone_link(id, {"s1"}, ConnectionPath::Lan); });
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"phones-changed", "peer-status-changed"}));
  EXPECT_EQ(f.link->status().phones_connected, 1u);

  // Same count, other path: the list changes, the status does not.
  f.turn([&](Link&, Instant) { port(f).set_phone_link(id, {"s2"}, ConnectionPath::Relay); });
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"phones-changed"}));
  f.turn([&](Link&, Instant) { port(f).set_phone_link(id, {"s3"}, ConnectionPath::Relay); });
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_TRUE(f.writes.empty());

  f.wall += 5000;
  f.turn([&](Link&, Instant) { port(f).set_phone_link(id, {}, ConnectionPath::Relay); });  // ended, a path still reported
  EXPECT_EQ(ops(f.writes), (std::vector<StoreOp>{store_write::TouchLastSeen{id, "2026-01-01T00:00:05.000Z"}}));
  // The list that shows the new time is told once it is written.
  EXPECT_TRUE(f.take_events().empty());
  f.finish_writes();
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"phones-changed", "peer-status-changed"}));

  const auto phones = f.link->phones();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_FALSE(phones[0].connected);
  EXPECT_EQ(to_json(phones[0]), R"({"deviceId":")" + id + R"(","name":"Phone","pairedAt":"2026-01-01T00:00:00.000Z",)"
                                R"("lastSeenAt":"2026-01-01T00:00:05.000Z","connected":false,"path":null})");

  // Entries of phones that are not stored still count as connected.
  f.turn([&](Link&, Instant) { port(f).set_phone_link("unknown-phone", {"a", "b"}, ConnectionPath::Internet); });
  EXPECT_EQ(f.link->status().phones_connected, 1u);
}

// A meeting point floods presences of paired phones: one last-seen write
// per phone is on its way, the times that come meanwhile wait as one (the
// latest), and the user's Remove waits behind at most those.
TEST(Presence, AFloodKeepsOneLastSeenWritePerPhone) {
  LinkHarness f;
  TestPhone a, b;
  f.pair(a.id);
  f.pair(b.id);
  f.connect_settled();
  f.make_writes = false;
  const auto presence = [&](const TestPhone& phone, int64_t at) {
    f.text({{"t", "presence"}, {"id", phone.device_id()}, {"online", true}, {"lastSeenAt", base::millis_to_rfc3339(at)}});
  };
  for (int i = 0; i < 20000; ++i) presence(i % 2 ? a : b, f.wall + i);
  presence(a, f.wall - 1000);  // older than what waits: changes nothing
  EXPECT_EQ(ops(f.writes), (std::vector<StoreOp>{store_write::TouchLastSeen{b.device_id(), base::millis_to_rfc3339(f.wall)},
                                                 store_write::TouchLastSeen{a.device_id(), base::millis_to_rfc3339(f.wall + 1)}}));
  EXPECT_TRUE(f.take_events().empty()) << "nothing is told before it is written";

  EXPECT_FALSE(f.ask([&](Link& l, Instant now, uint64_t call) { l.remove_phone(now, call, b.device_id(), true); }));
  EXPECT_EQ(f.writes.size(), 3u);
  f.writes.clear();
  f.finish_writes();
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_TRUE(f.replies[0].status);
  // Each raised time, then the removal, each told after its write.
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"phones-changed", "phones-changed", "phones-changed"}));
  EXPECT_EQ(ops(f.writes), (std::vector<StoreOp>{store_write::TouchLastSeen{b.device_id(), base::millis_to_rfc3339(f.wall + 19998)},
                                                 store_write::TouchLastSeen{a.device_id(), base::millis_to_rfc3339(f.wall + 19999)}}));
  f.writes.clear();
  f.finish_writes();
  EXPECT_EQ(names(f.take_events()), (std::vector<std::string>{"phones-changed"})) << "a's; b is gone";
  EXPECT_TRUE(f.writes.empty());
  EXPECT_EQ(f.phones.get(a.device_id())->last_seen_at, base::millis_to_rfc3339(f.wall + 19999));

  // Nothing waits any more: the next presence is written at once.
  presence(a, f.wall + 30000);
  EXPECT_EQ(f.writes.size(), 1u);
}

// The stop writes the last-seen times still waiting behind a write.
TEST(Presence, TheStopWritesTheTimesThatWaited) {
  LinkHarness f;
  TestPhone a;
  f.pair(a.id);
  f.connect_settled();
  f.make_writes = false;
  for (int i = 0; i < 3; ++i)
    f.text({{"t", "presence"}, {"id", a.device_id()}, {"lastSeenAt", base::millis_to_rfc3339(f.wall + i)}});
  f.quit();
  EXPECT_EQ(ops(f.writes), (std::vector<StoreOp>{store_write::TouchLastSeen{a.device_id(), base::millis_to_rfc3339(f.wall)},
                                                 store_write::TouchLastSeen{a.device_id(), base::millis_to_rfc3339(f.wall + 2)}}));
  EXPECT_EQ(f.phones.get(a.device_id())->last_seen_at, base::millis_to_rfc3339(f.wall + 2));
}

// A paired phone sends offers as fast as it can: bad ones, the same session
// again and again, and more sessions than it may have at once. Each kind of
// line is written at most 3 times in 10 s, then counted in one line.
TEST(PhoneLog, APhonesRepeatedRefusalsGoUnderTheBudget) {
  LinkHarness f;
  TestPhone phone;
  f.pair(phone.id);
  // One phone gets three refusals in 10 s: the bad offers come from many.
  std::vector<TestPhone> others(17);
  for (const auto& other : others) f.pair(other.id);
  base::log::Capture log;
  const auto offer = [&](const TestPhone& from, const std::string& sid, const std::string& sdp) {
    f.turn([&](Link& l, Instant now) { handle_rtc_command(l.rtc(), rtc::Offer{from.device_id(), sid, sdp}, now); });
  };
  for (int i = 0; i < 50; ++i) {
    offer(others[i % others.size()], "bad", "not an offer");
    offer(phone, "same", testing::kOffer);
    offer(phone, fmt::format("s{}", i), testing::kOffer);
  }
  const auto count = [&](const std::string& start) {
    const auto lines = log.messages("peer::rtc");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  const auto contains = [&](const std::string& part) {
    const auto lines = log.messages("peer::rtc");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("bad offer: "), 3);
  EXPECT_EQ(contains("couldn't connect (the phone started over"), 3);
  EXPECT_EQ(contains("couldn't connect (too many attempts at once"), 3);
  f.pass(10s);
  EXPECT_EQ(count("bad offer: 47 more like this in the last 10 s"), 1);
  EXPECT_EQ(count("a phone couldn't connect (the phone started over): "), 1);
  EXPECT_EQ(count("a phone couldn't connect (too many attempts at once): "), 1);
  EXPECT_LE(log.messages("peer::rtc").size(), 12u);
}

TEST(PhoneList, ShowsLiveConnectionsInPairingOrder) {
  LinkHarness f;
  TestPhone older, newer;
  f.pair(newer.id, 1, "2026-01-02T00:00:00.000Z");
  f.pair(older.id, 1, "2026-01-01T00:00:00.000Z");
  f.turn([&](Link&, Instant) { port(f).set_phone_link(newer.device_id(), {"s"}, ConnectionPath::Internet); });
  const auto phones = f.link->phones();
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].device_id, older.device_id());
  EXPECT_FALSE(phones[0].connected);
  EXPECT_EQ(phones[1].device_id, newer.device_id());
  EXPECT_TRUE(phones[1].connected);
  EXPECT_EQ(phones[1].path, ConnectionPath::Internet);
}

// The phone opens what the desktop sealed to it.
nlohmann::json open_as_phone(const LinkHarness& f, const PhoneRecord& r, const nlohmann::json& send) {
  EXPECT_EQ(send["t"], "send");
  EXPECT_EQ(send["kind"], "signal");
  EXPECT_EQ(send["to"], r.device_id);
  const PublicKey desktop = *parse_phone_public_key(f.identity.public_key);
  auto text = open_signal(r.k, desktop, f.vantry_id(), r.device_id, send["body"].get<std::string>());
  EXPECT_TRUE(text) << text.error().display();
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(SendSignal, SealsForStoredPhonesWhileAConnectionIsReady) {
  LinkHarness f;
  TestPhone phone;
  const PhoneRecord r = f.pair(phone.id);
  const nlohmann::json answer = {{"t", "answer"}, {"sid", "s1"}, {"sdp", "v=0"}, {"ts", 1}};
  port(f).send_signal(phone.device_id(), answer);  // no connection: lost
  f.connect();
  (void)f.written();
  port(f).send_signal("not-stored", answer);
  port(f).send_signal(phone.device_id(), answer);
  port(f).send_signal(phone.device_id(), answer);
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["body"], sent[1]["body"]);  // a fresh iv each time
  EXPECT_EQ(open_as_phone(f, r, sent[0]), answer);
  // Keys in ascending order, compact.
  port(f).send_signal(phone.device_id(), answer);
  EXPECT_EQ(f.unwritten().at(0).text.find(R"({"body":")"), 0u);
  f.disconnect();
  port(f).send_signal(phone.device_id(), answer);
  EXPECT_TRUE(f.unwritten().empty());
}

TEST(RemovePhone, OnlineSaysByeToEachConnectionThenUnregisters) {
  LinkHarness f;
  TestPhone phone;
  const PhoneRecord r = f.pair(phone.id);
  f.turn([&](Link&, Instant) { port(f).set_phone_link(phone.device_id(), {"s1", "s2"}, ConnectionPath::Lan); });
  f.connect_settled();
  f.make_writes = false;

  EXPECT_FALSE(f.ask([&](Link& l, Instant now, uint64_t call) { l.remove_phone(now, call, phone.device_id(), true); }))
      << "answered once the store has written the removal";
  ASSERT_EQ(f.writes.size(), 1u);
  EXPECT_EQ(f.writes[0].op, StoreOp(store_write::Remove{phone.device_id()}));
  // While it is written the phone counts as unpaired.
  EXPECT_TRUE(f.link->phones().empty());
  f.finish_writes();
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_TRUE(f.replies[0].status);
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(open_as_phone(f, r, sent[0]), (nlohmann::json{{"t", "bye"}, {"sid", "s1"}, {"ts", f.wall}, {"reason", "removed"}}));
  EXPECT_EQ(open_as_phone(f, r, sent[1])["sid"], "s2");
  EXPECT_EQ(sent[2].dump(), R"({"phone":")" + phone.device_id() + R"(","t":"pairing.remove"})");
  f.finish_writes();
  EXPECT_FALSE(f.phones.get(phone.device_id()));
  EXPECT_TRUE(f.phones.pending_removals().empty());  // written, so cleared
  EXPECT_EQ(names(f.take_events()), std::vector<std::string>{"phones-changed"});
  // Still counted until the connection task reports the connections closed.
  EXPECT_EQ(f.link->status().phones_connected, 1u);

  const auto again = f.ask([&](Link& l, Instant now, uint64_t call) { l.remove_phone(now, call, phone.device_id(), true); });
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().display(), "that phone isn't paired");
}

TEST(RemovePhone, WithoutConnectionsSendsNoByeButStillUnregisters) {
  LinkHarness f;
  TestPhone phone;
  f.pair(phone.id);
  f.connect();
  (void)f.written();
  ASSERT_TRUE(f.ask([&](Link& l, Instant now, uint64_t call) { l.remove_phone(now, call, phone.device_id(), true); }).value());
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "pairing.remove");
}

TEST(RemovePhone, APendingRemovalStaysUntilItsMessageIsWritten) {
  LinkHarness f;
  TestPhone offline_phone, dropped_phone;
  f.pair(offline_phone.id);
  f.pair(dropped_phone.id);
  const auto remove = [&](const TestPhone& p) {
    return f.ask([&](Link& l, Instant now, uint64_t call) { l.remove_phone(now, call, p.device_id(), true); }).value();
  };

  // Offline: nothing goes out, the removal stays queued in the store.
  ASSERT_TRUE(remove(offline_phone));
  EXPECT_EQ(f.phones.pending_removals(), std::vector<std::string>{offline_phone.device_id()});

  // Handed to a connection that is lost before writing it: still pending.
  f.connect();
  (void)f.unwritten();
  ASSERT_TRUE(remove(dropped_phone));
  ASSERT_EQ(f.unwritten().size(), 1u);
  f.disconnect();
  auto pending = f.phones.pending_removals();
  auto both = std::vector<std::string>{offline_phone.device_id(), dropped_phone.device_id()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(pending, both);
}

TEST(RemovePhone, StoreFailuresStopBeforeAnythingIsSent) {
  LinkHarness f;
  TestPhone phone;
  f.pair(phone.id);
  f.connect_settled();
  f.next_write_error = "full";
  const auto got = f.ask([&](Link& l, Instant now, uint64_t call) { l.remove_phone(now, call, phone.device_id(), true); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().display(), "full");
  EXPECT_TRUE(f.written().empty());
  EXPECT_TRUE(f.take_events().empty());
  // Still paired for the link.
  EXPECT_EQ(f.link->phones().size(), 1u);
}

// Four phones ask for rescans, over and over: one rescan runs for the
// desktop, the wait between its two steps holds no pool job, and every
// request is answered once it ends.
TEST(PhoneRescans, OneRescanForTheDesktopAnswersEveryPhoneThatAsked) {
  auto core = std::make_shared<peer_test::RescanLibrary>();
  core->set_keys({"a"});
  LinkHarness f(peer_test::harness_config(), core);
  std::vector<TestPhone> phones(4);
  std::vector<std::shared_ptr<testing::StackScript>> scripts;
  for (size_t i = 0; i < phones.size(); ++i) {
    f.pair(phones[i].id);
    const std::string sid = fmt::format("s{}", i);
    scripts.push_back(f.turn([&](Link& l, Instant now) {
      return testing::open_served_connection(l.rtc(), phones[i].device_id(), sid, now);
    }));
    f.turn([&](Link& l, Instant now) { testing::send_ctl(l.rtc(), sid, R"({"t":"hello","v":1})", now); });
    ASSERT_EQ(testing::take_ctl(*scripts[i]).size(), 1u) << "hello";
  }
  for (int round = 0; round < 5; ++round)
    for (size_t i = 0; i < phones.size(); ++i)
      f.turn([&](Link& l, Instant now) {
        testing::send_ctl(l.rtc(), fmt::format("s{}", i), fmt::format(R"({{"t":"rescan","id":{}}})", round), now);
      });
  ASSERT_EQ(f.pool.jobs.size(), 1u) << "the first step, once";
  EXPECT_EQ(f.pool.jobs[0].owner, kDesktopOwner);
  f.run_jobs();
  EXPECT_EQ(core->rescans(), 1);
  EXPECT_TRUE(f.pool.jobs.empty()) << "the wait holds no job";
  core->set_keys({"a", "b", "c"});
  // Never busy: the wait ends after three whole seconds.
  for (int i = 0; i < 29; ++i) f.pass(100ms);
  EXPECT_TRUE(f.pool.jobs.empty());
  f.pass(100ms);
  ASSERT_EQ(f.pool.jobs.size(), 1u) << "the second step";
  f.run_jobs();
  for (size_t i = 0; i < phones.size(); ++i) {
    // Three at once per connection; the others start as answers go out,
    // and wait for the next rescan.
    const auto answered = testing::take_ctl(*scripts[i]);
    EXPECT_EQ(answered, (std::vector<std::string>{R"({"id":0,"newVersions":2,"t":"rescan"})",
                                                  R"({"id":1,"newVersions":2,"t":"rescan"})",
                                                  R"({"id":2,"newVersions":2,"t":"rescan"})"}))
        << i;
  }
  EXPECT_EQ(core->rescans(), 2) << "the next rescan, for the requests that waited their turn, started at once";
  EXPECT_TRUE(f.pool.jobs.empty());
  for (int i = 0; i < 30; ++i) f.pass(100ms);
  f.run_jobs();
  for (size_t i = 0; i < phones.size(); ++i)
    EXPECT_EQ(testing::take_ctl(*scripts[i]), (std::vector<std::string>{R"({"id":3,"newVersions":0,"t":"rescan"})",
                                                                         R"({"id":4,"newVersions":0,"t":"rescan"})"}))
        << i;
  EXPECT_TRUE(f.pool.jobs.empty());
}

// A paired phone's flood of offers that can't be answered: through the
// meeting point it gets three byes, and another phone's answer waits behind
// no more than those in the connection's queue.
TEST(OfferFlood, AnotherPhonesAnswerWaitsBehindAFewByes) {
  LinkHarness f;
  TestPhone flooder, other;
  const PhoneRecord a = f.pair(flooder.id, 5);
  const PhoneRecord b = f.pair(other.id, 6);
  f.connect_settled();
  std::array<uint8_t, 12> iv{1};
  const nlohmann::json bad = {{"t", "offer"}, {"sid", "x"}, {"sdp", "v=0\r\nnot sdp"}, {"ts", f.wall}};
  const nlohmann::json good = {{"t", "offer"}, {"sid", "s1"}, {"sdp", peer::testing::kOffer}, {"ts", f.wall}};
  const nlohmann::json flood = flooder.relayed_signal(a.k, f.vantry_id(), bad.dump(), iv);
  for (int i = 0; i < 300; ++i) {
    f.text(flood);
    if (i == 150) f.text(other.relayed_signal(b.k, f.vantry_id(), good.dump(), iv));
    f.now += 1ms;
  }
  std::vector<std::string> to;
  for (const auto& sent : f.written()) to.push_back(sent.value("to", ""));
  const std::string fa = flooder.device_id(), ob = other.device_id();
  EXPECT_EQ(to, (std::vector<std::string>{fa, fa, fa, ob, ob}));
  ASSERT_EQ(f.link->rtc().connections.size(), 1u);
  EXPECT_EQ(f.link->rtc().connections[0].phone, ob);

  // Meanwhile its signals go unopened: one whose seal doesn't check
  // writes no refusal.
  base::log::Capture logs;
  nlohmann::json forged = flood;
  forged["body"] = "AAAA.AAAA.AAAA";
  f.text(forged);
  EXPECT_TRUE(logs.messages("peer::meeting").empty());
  f.now += kRefusedOfferSpan;
  f.text(forged);
  EXPECT_EQ(logs.messages("peer::meeting").size(), 1u) << "read again once its refusals are old";
}

// The rescan's first step on the pool, and the core's status events that
// come to the loop while it runs.
TEST(PhoneRescans, AScanOverBeforeTheFirstStepCameBackIsAnsweredAfterOneSecondOfIdle) {
  auto core = std::make_shared<peer_test::RescanLibrary>();
  core->set_keys({"a"});
  LinkHarness f(peer_test::harness_config(), core);
  TestPhone phone;
  f.pair(phone.id);
  auto script = f.turn([&](Link& l, Instant now) {
    return testing::open_served_connection(l.rtc(), phone.device_id(), "s0", now);
  });
  f.turn([&](Link& l, Instant now) { testing::send_ctl(l.rtc(), "s0", R"({"t":"hello","v":1})", now); });
  ASSERT_EQ(testing::take_ctl(*script).size(), 1u) << "hello";

  f.turn([&](Link& l, Instant now) { testing::send_ctl(l.rtc(), "s0", R"({"t":"rescan","id":7})", now); });
  ASSERT_EQ(f.pool.jobs.size(), 1u);
  std::stop_source stop;
  LoopTask first = f.pool.jobs.front().job(stop.get_token());
  f.pool.jobs.pop_front();
  ASSERT_EQ(core->rescans(), 1);
  // The core scans and settles before the first step's outcome is on the loop.
  vantry_core::ScanStatus status;
  for (const auto phase : {vantry_core::Phase::Scanning, vantry_core::Phase::Idle}) {
    status.phase = phase;
    f.turn([&](Link& l, Instant now) { l.core_event(now, vantry_core::CoreEvent::status_changed(status)); });
  }
  (void)testing::take_ctl(*script);  // the status pushes
  core->set_keys({"a", "b"});
  const int statuses = core->statuses();
  f.turn(first);
  int looks = 0;
  while (f.pool.jobs.empty() && looks < 40) {
    f.pass(100ms);
    ++looks;
  }
  EXPECT_EQ(looks, 11) << "idle at the first look, then 1 s";
  f.run_jobs();
  const auto sent = testing::take_ctl(*script);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), R"({"id":7,"newVersions":1,"t":"rescan"})");
  const auto pushes = std::count_if(sent.begin(), sent.end(), [](const std::string& m) {
    return m.starts_with(R"({"status":)");
  });
  EXPECT_EQ(core->statuses() - statuses, pushes) << "the looks read the phase alone; only status pushes read it all";
}

// A phone that asks while the last library read runs gets a rescan of its
// own, which starts once the one before has answered.
TEST(PhoneRescans, AskingDuringTheLastReadStartsTheNextRescan) {
  auto core = std::make_shared<peer_test::RescanLibrary>();
  core->set_keys({"a"});
  LinkHarness f(peer_test::harness_config(), core);
  std::vector<TestPhone> phones(2);
  std::vector<std::shared_ptr<testing::StackScript>> scripts;
  for (size_t i = 0; i < phones.size(); ++i) {
    f.pair(phones[i].id);
    const std::string sid = fmt::format("s{}", i);
    scripts.push_back(f.turn([&](Link& l, Instant now) {
      return testing::open_served_connection(l.rtc(), phones[i].device_id(), sid, now);
    }));
    f.turn([&](Link& l, Instant now) { testing::send_ctl(l.rtc(), sid, R"({"t":"hello","v":1})", now); });
    ASSERT_EQ(testing::take_ctl(*scripts[i]).size(), 1u) << "hello";
  }
  f.turn([&](Link& l, Instant now) { testing::send_ctl(l.rtc(), "s0", R"({"t":"rescan","id":1})", now); });
  f.run_jobs();
  core->set_keys({"a", "b"});
  for (int i = 0; i < 30; ++i) f.pass(100ms);
  ASSERT_EQ(f.pool.jobs.size(), 1u) << "the last library read";
  f.turn([&](Link& l, Instant now) { testing::send_ctl(l.rtc(), "s1", R"({"t":"rescan","id":2})", now); });
  ASSERT_EQ(f.pool.jobs.size(), 1u) << "nothing starts while the read runs";
  f.run_jobs();
  EXPECT_EQ(testing::take_ctl(*scripts[0]), (std::vector<std::string>{R"({"id":1,"newVersions":1,"t":"rescan"})"}));
  EXPECT_TRUE(testing::take_ctl(*scripts[1]).empty()) << "not answered by a wait that was over when it asked";
  EXPECT_EQ(core->rescans(), 2) << "the second phone's rescan asked the core again";
  core->set_keys({"a", "b", "c"});
  for (int i = 0; i < 29; ++i) f.pass(100ms);
  EXPECT_TRUE(f.pool.jobs.empty()) << "a wait of its own";
  f.pass(100ms);
  f.run_jobs();
  EXPECT_EQ(testing::take_ctl(*scripts[1]), (std::vector<std::string>{R"({"id":2,"newVersions":1,"t":"rescan"})"}));
  EXPECT_TRUE(testing::take_ctl(*scripts[0]).empty());
}

}  // namespace
}  // namespace peer
