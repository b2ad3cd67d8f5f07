// Texts from the meeting point, which may be anyone: a session fed any texts
// at made-up times never crashes, every text it writes back is one JSON
// object of bounded size, and its log lines stay escaped and cut. The input
// is the texts, one a line; a line "~N" lets N seconds pass instead. Seeds
// start with a challenge and "ready", so the rest reaches the dispatch of
// what the meeting point relays.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_link.h"
#include "meeting_session.h"

namespace {

// The wait a line "~N" asks for, at most a day.
std::optional<std::chrono::seconds> wait_line(std::string_view line) {
  if (line.empty() || line[0] != '~') return std::nullopt;
  unsigned seconds = 0;
  const auto [end, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), seconds);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return std::chrono::seconds(std::min(seconds, 86'400u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = peer_fuzz::fuzz_link();
  f.now = peer::Instant{} + std::chrono::hours(1);
  {
    peer::MeetingSession session(*f.shared, std::chrono::seconds(15), [] {});
    session.opened(f.now);
    const auto flush = [&] {
      while (auto t = session.next_transmit()) {
        peer_fuzz::check_outgoing(t->text);
        session.written(f.now, *t);
      }
    };
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty() && !session.ended()) {
      const size_t cut = std::min(input.find('\n'), input.size());
      const std::string_view line = input.substr(0, cut);
      input.remove_prefix(std::min(cut + 1, input.size()));
      if (const auto wait = wait_line(line)) {
        f.now += *wait;
        if (const auto due = session.deadline(); due && *due <= f.now) session.time_passed(f.now);
      } else {
        session.text_received(f.now, line);
      }
      flush();
    }
  }
  f.drain_rtc();
  return 0;
}
