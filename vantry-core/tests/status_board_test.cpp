#include "status_board.h"

#include <gtest/gtest.h>

#include <barrier>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace vantry_core {
namespace {

// Updaters on two threads at once: whatever order their events go out in,
// the last status a subscriber holds is the status as it stands.
TEST(StatusBoard, LastEventIsCurrentStatusWhenUpdatersRace) {
  StatusBoard s;
  auto [tx, rx] = base::channel<CoreEvent>();
  s.subscribe(std::move(tx));
  constexpr uint32_t kRounds = 3000;
  std::barrier sync(2);
  uint32_t stale_rounds = 0;
  std::thread other([&] {
    for (uint32_t i = 1; i <= kRounds; ++i) {
      sync.arrive_and_wait();
      s.set_current(fmt::format("round-{}.wav", i));
      sync.arrive_and_wait();
      sync.arrive_and_wait();  // the checker looks
    }
  });
  for (uint32_t i = 1; i <= kRounds; ++i) {
    sync.arrive_and_wait();
    s.set_progress(true, i, 0, 0, i);
    sync.arrive_and_wait();
    std::optional<ScanStatus> last;
    while (auto e = rx.try_recv())
      if (e->kind == CoreEvent::Kind::Status) last = e->status;
    const ScanStatus now = s.status();
    if (!last || !(*last == now)) ++stale_rounds;
    sync.arrive_and_wait();
  }
  other.join();
  EXPECT_EQ(stale_rounds, 0u);
}

// The phase read alone follows every update, errors or not.
TEST(StatusBoard, PhaseAloneFollowsTheStatus) {
  StatusBoard s;
  EXPECT_EQ(s.phase(), Phase::Idle);
  s.set_file_error("/m/a.wav", "unreadable");
  s.set_scanning();
  EXPECT_EQ(s.phase(), Phase::Scanning);
  s.set_progress(true, 3, 1, 0, 0);
  EXPECT_EQ(s.phase(), Phase::Processing);
  s.set_current("a.wav");
  EXPECT_EQ(s.phase(), Phase::Processing);
  s.set_progress(false, 0, 0, 0, 4);
  EXPECT_EQ(s.phase(), Phase::Idle);
  EXPECT_EQ(s.status().phase, Phase::Idle);
  EXPECT_EQ(s.status().errors.size(), 1u);
}

}  // namespace
}  // namespace vantry_core
