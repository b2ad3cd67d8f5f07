/*
 * Tests the inbox that feeds the RTC loop and the loop that empties it. Commands, datagrams, core
 * events and replies each enter through their own send call and leave through one wait, which
 * takes from them in fair shares. Datagrams have a limited number of places, and a full channel
 * hands the datagram back with a promise to call. The loop handles one input at a time, follows it
 * with the timer pass and the reaping, and ends at Stop.
 */
#include "rtc_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/rtc_fakes.h"

namespace peer {
namespace {

using namespace peer::testing;

// The one byte of content tells the datagrams apart.
ReceivedDatagram datagram(uint8_t tag) { return {addr("192.168.1.5:40000"), addr("192.168.1.7:700"), {tag}}; }

TEST(RtcInbox, AFullDatagramChannelHandsTheDatagramBackAndCallsWhenThereIsRoom) {
  RtcInbox inbox(2);
  int woken = 0;
  EXPECT_FALSE(inbox.try_send_datagram(datagram(1), [&] { ++woken; }));
  EXPECT_FALSE(inbox.try_send_datagram(datagram(2), [&] { ++woken; }));
  // An empty result means taken; a datagram in it means full, and the caller keeps it. Only this
  // refused call leaves its callback behind, which is why one take brings `woken` to 1 and not 3.
  auto back = inbox.try_send_datagram(datagram(3), [&] { ++woken; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, std::vector<uint8_t>{3});
  EXPECT_EQ(woken, 0);
  auto first = inbox.wait(std::chrono::steady_clock::now());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ReceivedDatagram>(*first).bytes, std::vector<uint8_t>{1});
  EXPECT_EQ(woken, 1);
  // The sender has to offer it again itself. It goes in behind datagram 2, so the order is kept.
  EXPECT_FALSE(inbox.try_send_datagram(std::move(*back), [&] { ++woken; }));
  EXPECT_EQ(std::get<ReceivedDatagram>(*inbox.wait(std::chrono::steady_clock::now())).bytes, std::vector<uint8_t>{2});
  EXPECT_EQ(std::get<ReceivedDatagram>(*inbox.wait(std::chrono::steady_clock::now())).bytes, std::vector<uint8_t>{3});
}

TEST(RtcInbox, ClosingDropsEverythingWakesWaitersAndRefusesSends) {
  RtcInbox inbox(1);
  int woken = 0;
  (void)inbox.try_send_datagram(datagram(1), {});
  ASSERT_TRUE(inbox.try_send_datagram(datagram(2), [&] { ++woken; }));
  EXPECT_TRUE(inbox.send_command(rtc::Stop{}));
  inbox.close();
  // Closing calls the waiting sender as well, or it would wait forever for room.
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(inbox.send_command(rtc::Stop{}));
  EXPECT_FALSE(inbox.send_core_event(vantry_core::CoreEvent::library_changed()));
  // After closing, the empty result doesn't mean it was taken: the datagram is dropped, and no
  // callback is kept.
  EXPECT_FALSE(inbox.try_send_datagram(datagram(3), [&] { ++woken; }));
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(inbox.wait(std::chrono::steady_clock::now()));
}

TEST(RtcInbox, NoSourceIsStarved) {
  RtcInbox inbox(10000);
  for (int i = 0; i < 1000; ++i) {
    inbox.send_command(rtc::Bye{"p", "s"});
    (void)inbox.try_send_datagram(datagram(0), {});
    inbox.send_core_event(vantry_core::CoreEvent::library_changed());
    inbox.send_replies({1, {"x"}});
  }
  std::map<size_t, int> taken;
  // Each source has more queued than all 400 takes together. An even share would be 100, so a
  // minimum of 50 leaves room for the order of taking.
  for (int i = 0; i < 400; ++i) ++taken[inbox.wait(std::chrono::steady_clock::now())->index()];
  // Commands, datagrams, core events, replies: each taken a fair share.
  for (size_t source : {0u, 2u, 3u, 4u}) EXPECT_GT(taken[source], 50) << source;
}

struct RtcLoopTest : RtcFixture {
  RtcInbox inbox;
};

TEST_F(RtcLoopTest, CommandsAreHandledInOrderUntilStopAndLaterOnesAreDropped) {
  inbox.send_command(rtc::Offer{"phone-a", "s1", kOffer});
  inbox.send_command(rtc::Stop{});
  inbox.send_command(rtc::Offer{"phone-a", "s2", kOffer});
  // Everything is queued beforehand, so the loop runs on this thread and returns when it reaches
  // Stop.
  run_rtc(*state, inbox);
  ASSERT_EQ(state->connections.size(), 1u);
  EXPECT_EQ(state->connections[0].sid, "s1");
  EXPECT_EQ(link.signals.size(), 2u);
  EXPECT_TRUE(inbox.closed());
  // Stopping writes no outcome line and sends nothing; the stacks close
  // with the state.
  EXPECT_TRUE(lines().empty());
  state.reset();
  EXPECT_TRUE(stacks.made[0]->closed);
  EXPECT_EQ(link.signals.size(), 2u);
}

TEST_F(RtcLoopTest, EveryInputIsFollowedByTheTimerPassAndTheReaping) {
  stacks.next = std::make_shared<StackScript>();
  // Makes the stack claim datagrams that begin with 23, so the one below reaches this connection.
  stacks.next->accepts_first_byte = 23;
  ASSERT_TRUE(handle_rtc_input(*state, RtcCommand(rtc::Offer{"phone-a", "s1", kOffer}), now));
  stacks.made[0]->input_error = "broken";
  // A single call takes the datagram, meets the error, ends the connection and removes it. True
  // means the loop goes on; only Stop returns false.
  ASSERT_TRUE(handle_rtc_input(*state, ReceivedDatagram{addr("192.168.1.5:40000"), addr("192.168.1.7:700"), {23, 0xFE}},
                               now));
  EXPECT_TRUE(state->connections.empty());
  EXPECT_THAT(lines(), ::testing::ElementsAre("connection error: broken",
                                              ::testing::StartsWith("phone \"Ada's phone\" couldn't connect "
                                                                    "(connection error, after 0 ms)")));
  EXPECT_FALSE(handle_rtc_input(*state, RtcCommand(rtc::Stop{}), now));
}

}  // namespace
}  // namespace peer
