// Throughput of one data channel from our stack to chromium on loopback,
// against chromium to chromium measured in the same run and the same
// namespace (see tests/interop_session.h). Prints MB/s of each and the ratio.
// Needs root (for the namespace) and `npm ci` in tests/interop.

#include <cstdio>

#include "../tests/interop_session.h"

using namespace interop;

namespace {

constexpr uint64_t kSize = 64ull << 20;
constexpr int kRounds = 3;

int inside() {
  if (!set_up_network()) {
    std::fprintf(stderr, "could not set up the namespace\n");
    return 1;
  }
  Session s(false);
  if (!s.wait_ready()) return 1;
  json offer = s.eval("rtc.offer()");
  if (!offer.is_string()) return 1;
  auto answered = s.answer(offer.get<std::string>());
  if (!answered) {
    std::fprintf(stderr, "%s\n", answered.error().display().c_str());
    return 1;
  }
  bool open = s.pump_until(
      [&] {
        return s.page_event("open", "bytes") && s.has_event([](const RtcEvent& e) {
                 auto* o = std::get_if<event::ChannelOpened>(&e);
                 return o && o->label == "bytes";
               });
      },
      30s);
  if (!open) {
    std::fprintf(stderr, "no channel: %s\n", s.failure().value_or("").c_str());
    return 1;
  }
  double ours = 0, theirs = 0;
  for (int round = 0; round < kRounds; ++round) {
    json r = s.eval(fmt::format("rtc.receive({})", kSize), 120s);
    json l = s.eval(fmt::format("rtc.loopback({})", kSize), 120s);
    if (!r.is_object() || !l.is_object() || r["ours"] != r["theirs"]) {
      std::fprintf(stderr, "round %d failed: %s\n", round, s.last_error().c_str());
      return 1;
    }
    double a = double(kSize) / 1e6 / (r["ms"].get<double>() / 1000);
    double b = double(kSize) / 1e6 / (l["ms"].get<double>() / 1000);
    std::printf("round %d: ours to chromium %.1f MB/s, chromium to chromium %.1f MB/s\n", round, a, b);
    ours = std::max(ours, a);
    theirs = std::max(theirs, b);
  }
  std::printf("best: ours %.1f MB/s, chromium %.1f MB/s, ratio %.0f %%\n", ours, theirs, 100 * ours / theirs);
  return 0;
}

}  // namespace

int main() {
  if (inside_namespace()) return inside();
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for a network namespace\n");
    return 1;
  }
  std::string output;
  int status = rerun_in_namespace({}, output, 600s);
  std::fputs(output.c_str(), stdout);
  return status == 0 ? 0 : 1;
}
