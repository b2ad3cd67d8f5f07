/*
 * Exercises the state that the parts of the peer share: the published status, the event streams,
 * the live connections of each phone, the sender to the meeting connection and the store of paired
 * phones. Calls on that shared object change the state, and the tests then look at what came out:
 * events through a subscription, messages through the fixture's queue, and records through the
 * store. Subscriptions carry just what is sent after they are made, so the tests do their setup
 * first and subscribe after it. In the fixture, written() takes the queued messages as sent and
 * dropped() takes them as lost, a difference that decides whether a removal stays pending.
 */
#include "shared.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "peer/peer.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

using peer_test::drain;
using peer_test::PeerFixture;
using peer_test::TestPhone;

// Reduces events to the names the app sees, so that a test can compare both which events came and
// in what order.
std::vector<std::string> names(const std::vector<PeerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(to_app_event(e).name);
  return out;
}

TEST(PeerStatusEvents, OnlyAChangedStatusIsPublished) {
  PeerFixture f;
  auto rx = f.shared->subscribe();
  f.shared->set_meeting_state(MeetingState::Connecting, std::nullopt);  // first: always published
  f.shared->set_meeting_state(MeetingState::Connecting, std::nullopt);
  // A change of either the state or the error counts. Of the six calls, the second and the fourth
  // repeat the one before them and publish nothing, which leaves four events.
  f.shared->set_meeting_state(MeetingState::Offline, "refused");
  f.shared->set_meeting_state(MeetingState::Offline, "refused");
  f.shared->set_meeting_state(MeetingState::Offline, "other");
  f.shared->set_meeting_state(MeetingState::Offline, std::nullopt);
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::optional<std::string>> errors;
  // std::get throws if the event is of another type, so this also checks that nothing but status
  // changes was published.
  for (const auto& e : events) errors.push_back(std::get<events::StatusChanged>(e).status.error);
  EXPECT_EQ(errors, (std::vector<std::optional<std::string>>{std::nullopt, "refused", "other", std::nullopt}));
  const PeerStatus last = std::get<events::StatusChanged>(events.back()).status;
  EXPECT_EQ(last.meeting, MeetingState::Offline);
  EXPECT_EQ(last.vantry_id, f.vantry_id());
  EXPECT_EQ(last.vantry_name, "Studio");
  EXPECT_EQ(f.shared->status(), last);
}

TEST(PeerEvents, GoToEverySubscriberFromNowOnAndDropGoneOnes) {
  PeerFixture f;
  auto early = f.shared->subscribe();
  f.shared->send_event(events::PhonesChanged{});
  auto late = f.shared->subscribe();
  {
    // The receiver is destroyed at the end of the block, so the sends below meet a subscriber that
    // no longer exists and must still reach the others.
    auto gone = f.shared->subscribe();
  }
  f.shared->send_event(events::PairingEnded{PairingEndReason::Cancelled});
  f.shared->send_event(events::PhonesChanged{});
  EXPECT_EQ(names(drain(early)), (std::vector<std::string>{"phones-changed", "pairing-ended", "phones-changed"}));
  EXPECT_EQ(names(drain(late)), (std::vector<std::string>{"pairing-ended", "phones-changed"}));

  // Once closed, every stream ends after what it already holds, a later
  // subscriber's at once, and nothing more is sent.
  f.shared->send_event(events::PhonesChanged{});
  f.shared->close_events();
  f.shared->send_event(events::PhonesChanged{});
  auto after = f.shared->subscribe();
  PeerEvent event;
  // One event was sent before the close and is still delivered; the one sent after it is not, so
  // the next read reports Closed. The zero timeout means that a stream left open would fail the
  // test instead of hanging it.
  EXPECT_EQ(early.recv_for(std::chrono::milliseconds(0), event), base::RecvStatus::Ok);
  EXPECT_EQ(early.recv_for(std::chrono::milliseconds(0), event), base::RecvStatus::Closed);
  EXPECT_EQ(after.recv_for(std::chrono::milliseconds(0), event), base::RecvStatus::Closed);
}

TEST(PhoneLinks, PublishOnlyChangesAndTouchLastSeenOnEveryEmptyList) {
  PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  // The first status is always published, so it is sent before subscribing. Otherwise the first
  // link report below could bring out a status event that no change had caused.
  f.shared->emit_status();
  auto rx = f.shared->subscribe();
  const std::string& id = phone.device_id();

  // A first report with no connections: an entry, nothing published, seen now.
  f.shared->set_phone_link(id, {}, std::nullopt);
  EXPECT_TRUE(drain(rx).empty());
  // get_phone gives a result around an optional: the arrow passes the first, value() the second.
  EXPECT_EQ(f.shared->store().get_phone(id)->value().last_seen_at, "2026-01-01T00:00:00.000Z");

  f.shared->set_phone_link(id, {"s1"}, ConnectionPath::Lan);
  // Going from no connection to one changes both the phone's entry in the list and the number of
  // connected phones, so two events follow, the list first.
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"phones-changed", "peer-status-changed"}));
  EXPECT_EQ(f.shared->status().phones_connected, 1u);

  // Same count, other path: the list changes, the status does not.
  f.shared->set_phone_link(id, {"s2"}, ConnectionPath::Relay);
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"phones-changed"}));
  // Just the session id differs from the call before. Ids aren't shown in the list, so there is
  // nothing to publish.
  f.shared->set_phone_link(id, {"s3"}, ConnectionPath::Relay);
  EXPECT_TRUE(drain(rx).empty());

  // The fixture's clock counts milliseconds, so last seen moves on by five seconds.
  f.wall += 5000;
  f.shared->set_phone_link(id, {}, ConnectionPath::Relay);  // ended, a path still reported
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"phones-changed", "peer-status-changed"}));
  EXPECT_EQ(f.shared->store().get_phone(id)->value().last_seen_at, "2026-01-01T00:00:05.000Z");

  const auto phones = f.shared->phones();
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 1u);
  EXPECT_FALSE((*phones)[0].connected);
  // The path is null although the last report named Relay: with no connections the path is
  // dropped. The members keep a fixed order here, not the alphabetical one of messages to the
  // meeting.
  EXPECT_EQ(to_json((*phones)[0]),
            R"({"deviceId":")" + id + R"(","name":"Phone","pairedAt":"2026-01-01T00:00:00.000Z",)"
            R"("lastSeenAt":"2026-01-01T00:00:05.000Z","connected":false,"path":null})");

  // Entries of phones that are not stored still count as connected.
  f.shared->set_phone_link("unknown-phone", {"a", "b"}, ConnectionPath::Internet);
  // Two connections of one phone count once, because the number is of phones and not of sessions.
  // The first phone's entry is still there but empty, so it adds nothing.
  EXPECT_EQ(f.shared->status().phones_connected, 1u);
}

TEST(PhoneList, ShowsLiveConnectionsInPairingOrder) {
  PeerFixture f;
  TestPhone older, newer;
  // The phone paired later is stored first, so the expected order can come from the pairing time
  // but not from the order of insertion.
  f.pair(newer, 1, "2026-01-02T00:00:00.000Z");
  f.pair(older, 1, "2026-01-01T00:00:00.000Z");
  f.shared->set_phone_link(newer.device_id(), {"s"}, ConnectionPath::Internet);
  const auto phones = Peer(f.shared).phones();
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 2u);
  EXPECT_EQ((*phones)[0].device_id, older.device_id());
  EXPECT_FALSE((*phones)[0].connected);
  EXPECT_EQ((*phones)[1].device_id, newer.device_id());
  EXPECT_TRUE((*phones)[1].connected);
  EXPECT_EQ((*phones)[1].path, ConnectionPath::Internet);
}

// The phone opens what the desktop sealed to it.
nlohmann::json open_as_phone(const PeerFixture& f, const PhoneRecord& r, const nlohmann::json& send) {
  EXPECT_EQ(send["t"], "send");
  EXPECT_EQ(send["kind"], "signal");
  EXPECT_EQ(send["to"], r.device_id);
  const PublicKey desktop = *parse_phone_public_key(f.shared->identity().public_key);
  auto text = open_signal(r.k, desktop, f.vantry_id(), r.device_id, send["body"].get<std::string>());
  EXPECT_TRUE(text) << text.error().display();
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(SendSignal, SealsForStoredPhonesWhileAConnectionIsReady) {
  PeerFixture f;
  TestPhone phone;
  const PhoneRecord r = f.pair(phone);
  const nlohmann::json answer = {{"t", "answer"}, {"sid", "s1"}, {"sdp", "v=0"}, {"ts", 1}};
  // Sending needs both a ready connection and a stored phone. This call lacks the first, and the
  // one for "not-stored" lacks the second.
  EXPECT_FALSE(f.shared->send_signal(phone.device_id(), answer));  // no connection
  f.connect();
  EXPECT_FALSE(f.shared->send_signal("not-stored", answer));
  ASSERT_TRUE(f.shared->send_signal(phone.device_id(), answer));
  ASSERT_TRUE(f.shared->send_signal(phone.device_id(), answer));
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["body"], sent[1]["body"]);  // a fresh iv each time
  EXPECT_EQ(open_as_phone(f, r, sent[0]), answer);
  // Keys in ascending order, compact.
  ASSERT_TRUE(f.shared->send_to_meeting({{"to", "x"}, {"t", "send"}, {"body", "b"}, {"kind", "pair"}}));
  // dropped() hands over the raw text, which is needed here: once parsed, as in written(), the
  // order of the keys and the spacing could no longer be seen.
  EXPECT_EQ(f.dropped().at(0).text, R"({"body":"b","kind":"pair","t":"send","to":"x"})");
  // Emptying the slot is the orderly end of a connection, after which sending fails at once. The
  // next test covers a connection that went away without doing so.
  f.shared->set_meeting_sender(std::nullopt);
  EXPECT_FALSE(f.shared->send_to_meeting({{"t", "ping"}}));
}

TEST(SendToMeeting, FailsOnceTheConnectionDroppedItsQueue) {
  PeerFixture f;
  f.connect();
  // The sender is still set, so the failure has to come from the queue itself and not from an
  // empty slot.
  f.meeting.reset();  // the connection is gone, its sender still in the slot
  EXPECT_FALSE(f.shared->send_to_meeting({{"t", "ping"}}));
}

TEST(RemovePhone, OnlineSaysByeToEachConnectionThenUnregisters) {
  PeerFixture f;
  TestPhone phone;
  const PhoneRecord r = f.pair(phone);
  f.shared->set_phone_link(phone.device_id(), {"s1", "s2"}, ConnectionPath::Lan);
  f.connect();
  auto rx = f.shared->subscribe();

  ASSERT_TRUE(Peer(f.shared).remove_phone(phone.device_id()));
  const auto sent = f.written();
  // One bye for each of the two sessions, then the message that unregisters the phone. The byes
  // are sealed with the phone's record, which is gone from the store once the call returns.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(open_as_phone(f, r, sent[0]),
            (nlohmann::json{{"t", "bye"}, {"sid", "s1"}, {"ts", f.wall}, {"reason", "removed"}}));
  EXPECT_EQ(open_as_phone(f, r, sent[1])["sid"], "s2");
  EXPECT_EQ(sent[2].dump(), R"({"phone":")" + phone.device_id() + R"(","t":"pairing.remove"})");
  EXPECT_EQ(f.shared->store().get_phone(phone.device_id())->has_value(), false);
  EXPECT_EQ(*f.shared->store().pending_removals(), std::vector<std::string>{});  // written, so cleared
  const auto commands = f.rtc_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<rtc::PhoneRemoved>(commands[0]).phone_id, phone.device_id());
  // No status event comes with it: the removal leaves the links alone, so the number of connected
  // phones hasn't changed yet.
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"phones-changed"});
  // Still counted until the rtc task reports the connections closed.
  EXPECT_EQ(f.shared->status().phones_connected, 1u);

  const auto again = Peer(f.shared).remove_phone(phone.device_id());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "that phone isn't paired");
}

TEST(RemovePhone, WithoutConnectionsSendsNoByeButStillUnregisters) {
  PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  f.connect();
  ASSERT_TRUE(f.shared->remove_phone(phone.device_id(), true));
  // No link was ever reported for this phone, so there is no session to say bye to, and
  // pairing.remove is the single message.
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "pairing.remove");
}

TEST(RemovePhone, APendingRemovalStaysUntilItsMessageIsWritten) {
  PeerFixture f;
  TestPhone offline_phone, dropped_phone;
  f.pair(offline_phone);
  f.pair(dropped_phone);

  // Offline: nothing goes out, the removal stays queued in the store.
  ASSERT_TRUE(f.shared->remove_phone(offline_phone.device_id(), true));
  EXPECT_EQ(*f.shared->store().pending_removals(), std::vector<std::string>{offline_phone.device_id()});

  // Handed to a connection that is lost before writing it: still pending.
  f.connect();
  ASSERT_TRUE(f.shared->remove_phone(dropped_phone.device_id(), true));
  // Just the second phone's message is in the queue. Making a connection doesn't by itself send
  // the removal that was left from before, so that one is still pending too.
  ASSERT_EQ(f.dropped().size(), 1u);
  auto pending = *f.shared->store().pending_removals();
  // Both lists are sorted because the ids differ from what the order of pairing would suggest, and
  // the test is about which removals are pending, not their order.
  std::sort(pending.begin(), pending.end());
  auto both = std::vector<std::string>{offline_phone.device_id(), dropped_phone.device_id()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(pending, both);
}

TEST(RemovePhone, StoreFailuresStopBeforeAnythingIsSent) {
  PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  f.connect();
  auto db = std::move(*base::sql::Connection::open(f.tmp / "peers.sqlite3"));
  // The trigger is made through a second connection but belongs to the database file, so it also
  // acts on the store's writes. It makes the insert into pending_removals fail with the text
  // "full".
  ASSERT_TRUE(db.exec("CREATE TRIGGER no_queue BEFORE INSERT ON pending_removals BEGIN SELECT RAISE(ABORT, 'full'); END;"));
  auto rx = f.shared->subscribe();
  const auto got = f.shared->remove_phone(phone.device_id(), true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "full");
  // The removal is recorded before anyone is told of it. With that step failing, no message goes
  // to the meeting, no command to the rtc side and no event to subscribers, so none of them acts
  // on a removal that wasn't saved.
  EXPECT_TRUE(f.written().empty());
  EXPECT_TRUE(f.rtc_commands().empty());
  EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
}  // namespace peer
