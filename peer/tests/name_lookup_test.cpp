// Name lookups on threads of their own: answers, waits that a stop ends,
// the descriptor a loop waits on, and the bound on lookups running.

#include "name_lookup.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace peer {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Answers each lookup once the test lets it go (or after 10 s, so that a
// fault fails rather than hangs).
struct Gate {
  struct Shared {
    std::mutex lock;  // guards all
    std::condition_variable changed;
    bool open = false;
    int returned = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  NameResolver resolver() const {
    return [s = shared](const std::string& host) -> base::Result<Addresses> {
      std::unique_lock guard(s->lock);
      s->changed.wait_for(guard, 10s, [&] { return s->open; });
      ++s->returned;
      s->changed.notify_all();
      if (host == "none.test") return base::fail("no address");
      return Addresses{make_address("192.0.2.7")};
    };
  }
  void open() {
    std::lock_guard guard(shared->lock);
    shared->open = true;
    shared->changed.notify_all();
  }
  bool returned(int count) {
    std::unique_lock guard(shared->lock);
    return shared->changed.wait_for(guard, 10s, [&] { return shared->returned >= count; });
  }
};

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(NameLookups, AnswersAsTheResolverDoesAndAStopEndsTheWait) {
  Gate gate;
  NameLookups lookups(gate.resolver());
  const auto found = lookups.start("host.test");
  const auto missing = lookups.start("none.test");
  EXPECT_FALSE(found->answer());
  EXPECT_FALSE(readable(found->ready_fd(), 0));

  // A stop ends a wait on a lookup that has not answered.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(found->wait(stop.get_token()));
  stopper.join();

  gate.open();
  std::stop_source never;
  const auto answer = found->wait(never.get_token());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, Addresses{make_address("192.0.2.7")});
  EXPECT_TRUE(readable(found->ready_fd(), 5000));
  const auto none = missing->wait(never.get_token());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(NameLookups, BeyondTheBoundALookupFailsAtOnceUntilOthersEnd) {
  Gate gate;
  NameLookups lookups(gate.resolver());
  std::vector<std::shared_ptr<NameLookup>> held;
  for (size_t i = 0; i < kMaxLookupThreads; ++i) held.push_back(lookups.start("host.test"));
  EXPECT_EQ(lookups.running(), kMaxLookupThreads);
  const auto refused = lookups.start("host.test");
  const auto answer = refused->answer();
  ASSERT_TRUE(answer) << "answered at once";
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(readable(refused->ready_fd(), 0));
  // An address needs no lookup.
  const auto literal = lookups.start("2001:db8::5")->answer();
  ASSERT_TRUE(literal && *literal);
  EXPECT_EQ(**literal, Addresses{make_address("2001:db8::5")});

  // Nobody waits for the held ones any more: they end on their own.
  held.clear();
  gate.open();
  ASSERT_TRUE(gate.returned(static_cast<int>(kMaxLookupThreads)));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (lookups.running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lookups.running(), 0u);
  std::stop_source never;
  const auto again = lookups.start("host.test")->wait(never.get_token());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace peer
