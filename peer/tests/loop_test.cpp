/*
 * Checks how a LinkLoop runs work against its Link: a turn calls back with the Link and the
 * clock's reading, then passes on what the Link produced. The tests run turns directly, or post
 * tasks and poll the I/O context themselves, so the loop's work happens on the test's own thread.
 * Outlets append events, store writes and replies to vectors that the tests compare. SetUp
 * attaches the Link before any turn, and once the loop is closed, further turns and posts are
 * dropped.
 */
#include "link/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "rtc/rtc_task.h"
#include "support/link_harness.h"
#include "support/rtc_fakes.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A loop on an I/O context the test runs, with a Link on fakes and a
// made-up time.
struct LoopTest : ::testing::Test {
  boost::asio::io_context io;
  // The loop's clock reads this member at each call, so a test moves time by changing it, even in
  // the middle of a turn.
  Instant now = Instant{} + std::chrono::hours(1);
  PairedPhones phones;
  FakeRuntime runtime;
  FakeStacks stacks;
  peer_test::HeldJobs pool;
  std::vector<PeerEvent> events;
  std::vector<StoreWrite> writes;
  std::vector<ShellReply> replies;
  // Declared after the vectors its outlets append to, so it is destroyed before them.
  LinkLoop loop{io, PeerClock{[this] { return now; }, [] { return int64_t{1767225600000}; }},
                LinkLoop::Outlets{[this](std::vector<PeerEvent>& e) { events.insert(events.end(), e.begin(), e.end()); },
                                  [this](StoreWrite w) { writes.push_back(std::move(w)); },
                                  [this](ShellReply r) { replies.push_back(std::move(r)); }}};
  base::log::Capture log;

  void SetUp() override {
    runtime.addresses = {ip("192.168.1.5")};
    phones.put(PhoneRecord{"phone-a", "Ada's phone", "pub", {}, "2026-01-01T00:00:00.000Z", std::nullopt});
    LinkParts parts{peer_test::harness_config(), identity_from_key(generate_identity_key()), phones,
                    std::make_shared<peer_test::NoLibrary>(), nullptr, runtime, stacks, pool, MeetingTimings{},
                    kMeetingOutgoingLimit, [] { return int64_t{1767225600000}; }};
    loop.attach(std::make_unique<Link>(std::move(parts)));
    log.clear();
  }
  std::vector<std::string> lines() { return log.messages("peer::rtc"); }
};

TEST_F(LoopTest, EveryInputIsFollowedByTheTimerPassAndTheReaping) {
  stacks.next = std::make_shared<StackScript>();
  stacks.next->accepts_first_byte = 23;
  loop.turn([](Link& link, Instant at) { handle_rtc_command(link.rtc(), rtc::Offer{"phone-a", "s1", kOffer}, at); });
  ASSERT_EQ(loop.link().rtc().connections.size(), 1u);
  // The datagram below starts with 23, the byte the script accepts, so it reaches this stack and
  // brings out the error. The connection must be gone when that same turn returns, without io
  // being polled. Time stands still between the turns, hence "after 0 ms".
  stacks.made[0]->input_error = "broken";
  const std::vector<uint8_t> bytes = {23, 0xFE};
  loop.turn([&](Link& link, Instant at) { link.datagram(at, addr("192.168.1.5:40000"), addr("192.168.1.7:700"), bytes); });
  EXPECT_TRUE(loop.link().rtc().connections.empty());
  EXPECT_THAT(lines(), ElementsAre("connection error: broken",
                                   StartsWith("phone \"Ada's phone\" couldn't connect (connection error, after 0 ms)")));
}

TEST_F(LoopTest, EffectsGoToTheirOutletsInOrder) {
  loop.turn([](Link& link, Instant at) {
    link.meeting_attempt_begins(at);
    link.remove_phone(at, 7, "phone-a", false);
    link.remove_phone(at, 8, "not-paired", false);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::StatusChanged>(events[0]));
  EXPECT_EQ(writes, (std::vector<StoreWrite>{{store_write::Remove{"phone-a"}, 1}}));
  // Call 8 fails at once and is answered in this turn. Call 7 shows up as the write numbered 1
  // instead, and nothing here reports that write back.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].call, 8u);
  EXPECT_EQ(replies[0].status.error().display(), "that phone isn't paired");
}

// A turn that takes 200 ms of the clock: the sweep due 250 ms after the
// turn began is 50 ms away when the timer is armed, not 250.
TEST_F(LoopTest, TheTimerCountsFromTheClocksReadingWhenArmed) {
  const auto before = std::chrono::steady_clock::now();
  loop.turn([&](Link& link, Instant at) {
    // Moves the clock after the turn took its reading, so "at" is now 200 ms old.
    now += std::chrono::milliseconds(200);
    (void)link.pairing_start(at);
  });
  const auto after = std::chrono::steady_clock::now();
  // The timer is armed at some real moment between the two readings, so 50 ms on top of each gives
  // the bounds. Counting 250 ms from the turn's start would overshoot the upper one.
  EXPECT_GE(loop.timer_expiry(), before + std::chrono::milliseconds(50));
  EXPECT_LE(loop.timer_expiry(), after + std::chrono::milliseconds(50));
}

// The Link's last turn hands its writes to the store: a last-seen time
// that waited behind one on its way.
TEST_F(LoopTest, ClosingHandsTheLinksLastWritesToTheStore) {
  loop.turn([](Link& link, Instant) { link.rtc().link.set_phone_link("phone-a", {}, std::nullopt); });
  // The first write is out and nothing reports it done, so this one is held back until close().
  loop.turn([](Link& link, Instant) { link.rtc().link.set_phone_link("phone-a", {}, std::nullopt); });
  ASSERT_EQ(writes.size(), 1u) << "one on its way";
  loop.close();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], (StoreWrite{store_write::TouchLastSeen{"phone-a", "2026-01-01T00:00:00.000Z"}, std::nullopt}));
}

TEST_F(LoopTest, PostedTasksRunInOrderOnTheLoopThread) {
  std::vector<int> ran;
  std::thread::id loop_thread;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i)
      loop.post([&, i](Link&, Instant) {
        ran.push_back(i);
        loop_thread = std::this_thread::get_id();
      });
  });
  // All 100 tasks are queued before io is polled, and "ran" is then touched by this thread alone,
  // so it needs no lock.
  other.join();
  io.poll();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
}

TEST_F(LoopTest, DetachingClosesTheStacksWithoutALineAndDropsLaterInputs) {
  loop.turn([](Link& link, Instant at) { handle_rtc_command(link.rtc(), rtc::Offer{"phone-a", "s1", kOffer}, at); });
  ASSERT_EQ(stacks.made.size(), 1u);
  log.clear();
  loop.close();
  EXPECT_TRUE(stacks.made[0]->closed);
  EXPECT_TRUE(lines().empty());
  bool ran = false;
  loop.post([&](Link&, Instant) { ran = true; });
  loop.turn([&](Link&, Instant) { ran = true; });
  // poll() stops the context when no work is left, and a pending timer would count as work.
  io.poll();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(io.stopped());  // no timer left waiting
}

}  // namespace
}  // namespace peer
