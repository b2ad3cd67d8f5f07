// The blocking pool, the per-connection gate in front of it, and the road of
// a finished reply back into the connection task.

#include "serve_blocking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/rtc_fakes.h"
#include "rtc_loop.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;

// Keeps the bodies it is given; the test runs them.
struct HeldBodies final : BlockingSpawner {
  void spawn(uint64_t connection_id, BlockingBody body) override { held.push_back({connection_id, std::move(body)}); }
  std::string run_first() {
    auto job = std::move(held.front());
    held.erase(held.begin());
    return job.second();
  }
  std::vector<std::pair<uint64_t, BlockingBody>> held;
};

BlockingBody answer(std::string text) {
  return [text] { return text; };
}

TEST(BlockingGate, AConnectionRunsAFewBodiesAtOnceAndTheRestWaitTheirTurn) {
  HeldBodies pool;
  PhoneConnection c;
  c.id = 7;
  for (int i = 0; i < 5; ++i) spawn_blocking_reply(c, pool, answer("r" + std::to_string(i)));
  ASSERT_EQ(pool.held.size(), kBlockingPerConnection);
  EXPECT_EQ(pool.held[0].first, 7u);
  EXPECT_EQ(c.blocking_waiting.size(), 5 - kBlockingPerConnection);

  // Each answer lets the next one start, in the order asked; none is lost.
  std::vector<std::string> answered;
  while (!pool.held.empty()) {
    answered.push_back(pool.run_first());
    take_blocking_replies(c, pool, {answered.back()});
  }
  EXPECT_THAT(answered, ElementsAre("r0", "r1", "r2", "r3", "r4"));
  EXPECT_THAT(c.replies, ElementsAre("r0", "r1", "r2", "r3", "r4"));
  EXPECT_EQ(c.blocking_in_flight, 0u);
}

TEST(BlockingGate, NothingStartsWhileTheReplyQueueIsBackedUp) {
  HeldBodies pool;
  PhoneConnection c;
  for (size_t i = 0; i < kReplyBacklog; ++i) c.replies.push_back("unread");
  spawn_blocking_reply(c, pool, answer("library"));
  EXPECT_TRUE(pool.held.empty());
  EXPECT_FALSE(start_waiting_bodies(c, pool));
  c.replies.pop_front();  // the sender wrote one
  EXPECT_TRUE(start_waiting_bodies(c, pool));
  EXPECT_EQ(pool.held.size(), 1u);
}

TEST(BlockingPool, RunsBodiesOnItsThreadsAndDeliversEachTextWithItsConnection) {
  RtcInbox inbox;
  {
    BlockingPool pool(2, [&](BlockingReplies r) { return inbox.send_replies(std::move(r)); });
    // Two bodies run at once: each waits for the other to have started.
    std::promise<void> a_started, b_started;
    auto b_seen = b_started.get_future().share();
    auto a_seen = a_started.get_future().share();
    pool.spawn(1, [&, b_seen] {
      a_started.set_value();
      b_seen.wait();
      return std::string("from 1");
    });
    pool.spawn(2, [&, a_seen] {
      b_started.set_value();
      a_seen.wait();
      return std::string("from 2");
    });
    std::map<uint64_t, std::vector<std::string>> got;
    for (int i = 0; i < 2; ++i) {
      auto input = inbox.wait(std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(input);
      auto& r = std::get<BlockingReplies>(*input);
      got[r.connection_id] = r.texts;
    }
    EXPECT_THAT(got[1], ElementsAre("from 1"));
    EXPECT_THAT(got[2], ElementsAre("from 2"));
  }
}

TEST(BlockingPool, ABodyThatFinishesAfterTheTaskEndedIsDropped) {
  RtcInbox inbox;
  inbox.close();
  std::promise<void> ran;
  {
    BlockingPool pool(1, [&](BlockingReplies r) { return inbox.send_replies(std::move(r)); });
    pool.spawn(1, [&] {
      ran.set_value();
      return std::string("late");
    });
    ran.get_future().wait();
  }  // the pool waits for the running body
  EXPECT_FALSE(inbox.wait(std::chrono::steady_clock::now()));
}

struct RepliesIntoTheTask : RtcFixture {
  size_t add(const std::string& phone) {
    state->connections.push_back(new_phone_connection(state->next_connection_id++, phone, "s",
                                                      std::make_unique<FakeStack>(std::make_shared<StackScript>()),
                                                      now));
    state->connections.back().timeout = now + 1h;
    return state->connections.size() - 1;
  }
};

TEST_F(RepliesIntoTheTask, AReplyReachesItsConnectionAndOneForAnEndedConnectionIsDropped) {
  add("phone-a");
  add("phone-b");
  RtcInbox inbox;
  BlockingPool pool(1, [&](BlockingReplies r) { return inbox.send_replies(std::move(r)); });
  pool.spawn(state->connections[1].id, answer("{\"t\":\"library\"}"));
  pool.spawn(99, answer("{\"t\":\"compare\"}"));
  for (int i = 0; i < 2; ++i) {
    auto input = inbox.wait(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(input);
    ASSERT_TRUE(handle_rtc_input(*state, std::move(*input), now));
  }
  EXPECT_TRUE(state->connections[0].replies.empty());
  EXPECT_THAT(state->connections[1].replies, ElementsAre("{\"t\":\"library\"}"));
}

}  // namespace
}  // namespace peer
