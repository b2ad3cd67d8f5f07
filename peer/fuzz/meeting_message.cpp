// Texts from the meeting point, which may be anyone: the phone link's state
// fed any texts at made-up times on one connection never crashes, every
// text it writes back is one JSON object of bounded size, and its log lines
// stay escaped and cut. The input
// is the texts, one a line; a line "~N" lets N seconds pass instead. Seeds
// start with a challenge and "ready", so the rest reaches the dispatch of
// what the meeting point relays.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_link.h"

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
  auto& h = f.h;
  // A new connection for each input; the clock only moves on.
  h.turn([](peer::Link& link, peer::Instant now) { link.meeting_attempt_begins(now); });
  h.turn([](peer::Link& link, peer::Instant now) { link.meeting_opened(now); });
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && !h.link->meeting_ended()) {
    const size_t cut = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, cut);
    input.remove_prefix(std::min(cut + 1, input.size()));
    if (const auto wait = wait_line(line))
      h.pass(*wait);
    else
      h.turn([&](peer::Link& link, peer::Instant now) { link.meeting_text(now, line); });
    f.drain_meeting();
  }
  if (!h.link->meeting_ended()) h.turn([](peer::Link& link, peer::Instant now) { link.meeting_closed(now, 1000); });
  (void)h.end_attempt();
  f.drain_meeting();
  f.forget_effects();
  return 0;
}
