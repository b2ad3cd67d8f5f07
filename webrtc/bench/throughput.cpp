// Throughput of one data channel from our stack to chromium on loopback,
// against chromium to chromium measured in the same run and the same
// namespace (see tests/interop_session.h). Prints MB/s of each and the ratio.
// Then, for each of SCTP's stream schedulings, byte-range frames (16 KiB
// under 262143 bytes of flow control, "done" after the last) with the page
// pinging on "ctl" every 20 ms: the pings' round trips (median, p90, max),
// the frames' MB/s and whether every "done" followed its frames.
// Needs root (for the namespace) and `npm ci` in tests/interop.
// Arguments: [frames per transfer (4096)] [transfers per scheduling (3)]

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "../tests/interop_session.h"

using namespace interop;

namespace {

constexpr uint64_t kSize = 64ull << 20;
constexpr int kRounds = 3;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

bool connect(Session& s) {
  if (!s.wait_ready()) return false;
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
  if (!open) std::fprintf(stderr, "no channel: %s\n", s.failure().value_or("").c_str());
  return open;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Pings on "ctl" while frames stream on "bytes", with one scheduling.
bool pings_during_frames(StreamScheduling scheduling, int frames, int transfers) {
  const char* name = scheduling == StreamScheduling::RoundRobin ? "round robin" : "first come";
  Session s(false);
  s.set_scheduling(scheduling);
  if (!connect(s)) return false;
  for (int t = 0; t < transfers; ++t) {
    json r = s.eval(fmt::format("rtc.frames({})", frames), 240s);
    if (!r.is_object()) {
      std::fprintf(stderr, "%s transfer %d failed: %s\n", name, t, s.last_error().c_str());
      return false;
    }
    std::vector<double> rtts = r["rtts"].get<std::vector<double>>();
    double mb_s = double(frames) * 16384 / 1e6 / (r["ms"].get<double>() / 1000);
    std::printf("%s: ctl round trip median %.1f ms, p90 %.1f ms, max %.1f ms over %zu pings; frames %.1f MB/s; "
                "done after %d of %d frames; load %s\n",
                name, percentile(rtts, 0.5), percentile(rtts, 0.9), percentile(rtts, 1.0), rtts.size(), mb_s,
                r["atDone"].get<int>(), frames, load().c_str());
    std::fflush(stdout);
  }
  return true;
}

int inside(int frames, int transfers) {
  if (!set_up_network()) {
    std::fprintf(stderr, "could not set up the namespace\n");
    return 1;
  }
  Session s(false);
  if (!connect(s)) return 1;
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
  std::printf("best: ours %.1f MB/s, chromium %.1f MB/s, ratio %.0f %%; load %s\n", ours, theirs,
              100 * ours / theirs, load().c_str());
  std::fflush(stdout);
  // Taking turns, so that a change of load falls on both.
  for (int t = 0; t < transfers; ++t)
    for (auto scheduling : {StreamScheduling::RoundRobin, StreamScheduling::FirstCome})
      if (!pings_during_frames(scheduling, frames, 1)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 4096;
  int transfers = argc > 2 ? std::atoi(argv[2]) : 3;
  if (frames <= 0 || transfers <= 0) {
    std::fprintf(stderr, "usage: %s [frames per transfer] [transfers per scheduling]\n", argv[0]);
    return 2;
  }
  if (inside_namespace()) return inside(frames, transfers);
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for a network namespace\n");
    return 1;
  }
  std::string output;
  int status = rerun_in_namespace({std::to_string(frames), std::to_string(transfers)}, output, 1800s);
  std::fputs(output.c_str(), stdout);
  return status == 0 ? 0 : 1;
}
