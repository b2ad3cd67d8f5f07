// The test relay does what the path tests say it does: what they prove over
// "5 % loss and 20 ms" rests on it.

#include "udp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Socket() {
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t len = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~Socket() { close(fd); }
  void send_to(const sockaddr_in& to, uint32_t n) {
    sendto(fd, &n, sizeof n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Everything that arrives until `quiet` passes without a datagram.
  std::vector<std::pair<uint32_t, Clock::time_point>> drain(std::chrono::milliseconds quiet) {
    std::vector<std::pair<uint32_t, Clock::time_point>> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(quiet.count())) <= 0) return got;
      uint32_t n = 0;
      if (recv(fd, &n, sizeof n, 0) == sizeof n) got.emplace_back(n, Clock::now());
    }
  }
};

TEST(UdpRelay, ShapesEachDirectionAsAsked) {
  struct Case {
    const char* name;
    relay::Shape shape;
    size_t min_arrived, max_arrived;
    bool reorders;
  };
  constexpr uint32_t count = 2000;
  for (const Case& c : {Case{"clean", {}, count, count, false},
                        Case{"5 % loss", {.loss = 0.05}, 1800, 1960, false},
                        Case{"all duplicated", {.duplicate = 1.0}, 2 * count, 2 * count, false},
                        Case{"jitter", {.jitter = 5ms}, count, count, true}}) {
    SCOPED_TRACE(c.name);
    Socket a, b;
    relay::UdpRelay relay("127.0.0.1", b.address, c.shape, {});
    for (uint32_t i = 0; i < count; ++i) a.send_to(relay.front(), i);
    auto got = b.drain(200ms);
    EXPECT_GE(got.size(), c.min_arrived);
    EXPECT_LE(got.size(), c.max_arrived);
    bool in_order = std::is_sorted(got.begin(), got.end(), [](auto& x, auto& y) { return x.first < y.first; });
    EXPECT_EQ(!in_order, c.reorders);
    auto counts = relay.counts(0);
    EXPECT_EQ(counts.received, count);
    EXPECT_EQ(counts.sent, got.size());
  }
}

TEST(UdpRelay, DelaysAndAnswersTheFrontsPeer) {
  Socket a, b;
  relay::UdpRelay relay("127.0.0.1", b.address, {.delay = 20ms}, {.delay = 20ms});
  auto sent = Clock::now();
  a.send_to(relay.front(), 7);
  auto there = b.drain(100ms);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_GE(there[0].second - sent, 20ms);
  // The answer goes to the back socket and comes out of the front to `a`.
  b.send_to(relay.back(), 8);
  auto back = a.drain(100ms);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].first, 8u);
}

TEST(UdpRelay, ABottleneckQueuesThenDropsAtTheTail) {
  Socket a, b;
  // 400 bytes/s (one 4-byte datagram each 10 ms) behind a queue of ten: a
  // burst of 100 keeps its head, in order, and loses most of the rest.
  relay::UdpRelay relay("127.0.0.1", b.address, {.bytes_per_second = 400, .queue_bytes = 40}, {});
  for (uint32_t i = 0; i < 100; ++i) a.send_to(relay.front(), i);
  auto got = b.drain(200ms);
  ASSERT_GE(got.size(), 10u);
  EXPECT_LT(got.size(), 20u);
  EXPECT_EQ(got[0].first, 0u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].first, got[i - 1].first);  // a queue keeps order
  // Paced, not passed on as the burst came (the relay allows 1 ms of slack).
  EXPECT_GE(got.back().second - got.front().second, 8 * 10ms);
  EXPECT_GT(relay.counts(0).overflowed, 0u);
}

TEST(UdpRelay, DropsOnceTheDatagramItWasToldOf) {
  Socket a, b;
  relay::UdpRelay relay("127.0.0.1", b.address, {}, {});
  uint32_t doomed = 5;
  relay.drop_once(0, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&doomed), reinterpret_cast<uint8_t*>(&doomed) + 4));
  for (uint32_t i : {4u, 5u, 6u, 5u}) a.send_to(relay.front(), i);
  auto got = b.drain(100ms);
  std::vector<uint32_t> values;
  for (auto& [n, at] : got) values.push_back(n);
  EXPECT_EQ(values, (std::vector<uint32_t>{4, 6, 5}));  // the second 5 passes
  EXPECT_EQ(relay.counts(0).lost, 1u);
}

}  // namespace
