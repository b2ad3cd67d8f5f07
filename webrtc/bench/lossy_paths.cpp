// What SCTP's retransmission settings cost on spoiled paths, from our stack
// to chromium through the test relay (see tests/interop_session.h):
// - ranges of 200,000 bytes whose last datagram is lost once (only the
//   retransmission timeout mends it), beside the same ranges lost nothing;
// - 8 MiB at 5 % loss and 20 ms each way;
// - 1 MiB transfers through a 2.5 MB/s bottleneck behind a queue of 100 ms,
//   with the bytes we sent against the bytes delivered.
// Each prints its times, MB/s and the DATA chunks SCTP sent again.
// Needs root (for the namespace) and `npm ci` in tests/interop.
// Arguments: [rounds (3)]

#include <usrsctp.h>

#include <algorithm>
#include <cstdio>

#include "../tests/interop_session.h"

using namespace interop;

namespace {

// The counter is cumulative for the whole process, so callers read it before and after a run and
// subtract. The unsigned difference stays right even if the counter wraps once.
uint32_t data_retransmissions() {
  struct sctpstat stat{};
  usrsctp_get_stat(&stat);
  return stat.sctps_sendretransdata;
}

// The page makes the offer and our stack answers it; the session is then pumped for up to 30 s.
// "bytes" must be open at both ends, while "ctl" is checked only in the page.
bool connect(Session& s) {
  if (!s.wait_ready()) return false;
  json offer = s.eval("rtc.offer()");
  if (!offer.is_string()) return false;
  auto answered = s.answer(offer.get<std::string>());
  if (!answered) {
    std::fprintf(stderr, "%s\n", answered.error().display().c_str());
    return false;
  }
  bool open = s.pump_until(
      [&] {
        return s.page_event("open", "bytes") && s.page_event("open", "ctl") && s.has_event([](const RtcEvent& e) {
                 auto* o = std::get_if<event::ChannelOpened>(&e);
                 return o && o->label == "bytes";
               });
      },
      30s);
  if (!open) std::fprintf(stderr, "no channel: %s\n", s.failure().value_or("").c_str());
  return open;
}

// Takes the sample at index p * n, capped at the last one: with 20 values, 0.5 picks index 10 and
// 1 gives 20, capped to 19. The early return for an empty list also keeps size() - 1 from
// wrapping. The vector is a copy, so the caller's order is kept.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

bool tail_losses(int rounds) {
  // Neither direction is shaped, so the only loss asked for is the one each range requests through
  // its flag.
  Session s(false, {}, std::pair{relay::Shape{}, relay::Shape{}});
  if (!connect(s)) return false;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> clean, tail;
    for (bool drop : {false, true}) {
      for (int i = 0; i < 20; ++i) {
        json r = s.eval(fmt::format("rtc.range(200000, {})", drop ? "true" : "false"));
        // A range that comes back short ends the benchmark, so a partial transfer never enters the
        // medians.
        if (!r.is_object() || r["got"] != 200000) {
          std::fprintf(stderr, "range failed: %s\n", s.last_error().c_str());
          return false;
        }
        (drop ? tail : clean).push_back(r["ms"].get<double>());
      }
    }
    std::printf("ranges of 200000 bytes: lost nothing median %.0f ms, max %.0f ms; last datagram lost median %.0f ms, "
                "max %.0f ms\n",
                percentile(clean, 0.5), percentile(clean, 1), percentile(tail, 0.5), percentile(tail, 1));
    std::fflush(stdout);
  }
  return true;
}

bool lossy_bulk(int rounds) {
  // The same shape applies both ways, so acknowledgements are lost and delayed too, and a round
  // trip takes at least 40 ms.
  relay::Shape shape{.loss = 0.05, .delay = 20ms};
  Session s(false, {}, std::pair{shape, shape});
  if (!connect(s)) return false;
  constexpr uint64_t size = 8 << 20;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t again = data_retransmissions();
    json r = s.eval(fmt::format("rtc.receive({})", size), 300s);
    if (!r.is_object() || r["ours"] != r["theirs"]) {
      std::fprintf(stderr, "transfer failed: %s\n", s.last_error().c_str());
      return false;
    }
    // MB here means 10^6 bytes although the size is in MiB: 8388608 bytes in 4 s print as 2.10
    // MB/s.
    std::printf("8 MiB at 5 %% loss and 20 ms: %.2f MB/s, %u chunks sent again\n",
                double(size) / 1e6 / (r["ms"].get<double>() / 1000), data_retransmissions() - again);
    std::fflush(stdout);
  }
  return true;
}

bool queue_bulk(int rounds) {
  // A full queue of 250000 bytes drains at 2.5e6 bytes/s in 0.1 s, which is the 100 ms in the
  // printed line. The other direction stays unshaped.
  relay::Shape queue{.bytes_per_second = 2.5e6, .queue_bytes = 250000};
  Session s(false, {}, std::pair{relay::Shape{}, queue});
  if (!connect(s)) return false;
  constexpr uint64_t size = 1 << 20;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t again = data_retransmissions();
    // The relay's counts run on across rounds, so this snapshot is subtracted from the one taken
    // after the eight transfers.
    const relay::Counts before = s.relay()->counts(1);
    double ms = 0;
    for (int t = 0; t < 8; ++t) {
      json r = s.eval(fmt::format("rtc.receive({})", size), 120s);
      if (!r.is_object() || r["ours"] != r["theirs"]) {
        std::fprintf(stderr, "transfer failed: %s\n", s.last_error().c_str());
        return false;
      }
      // Adds up only the times the page reports, so the gaps between transfers do not lower the
      // rate.
      ms += r["ms"].get<double>();
    }
    const relay::Counts after = s.relay()->counts(1);
    std::printf("8 x 1 MiB through a 100 ms queue: %.2f MB/s, %.3f bytes sent per byte delivered, %u chunks sent "
                "again, %llu datagrams overflowed\n",
                double(8 * size) / 1e6 / (ms / 1000), double(after.received_bytes - before.received_bytes) / double(8 * size),
                data_retransmissions() - again, static_cast<unsigned long long>(after.overflowed - before.overflowed));
    std::fflush(stdout);
  }
  return true;
}

int inside(int rounds) {
  if (!set_up_network()) {
    std::fprintf(stderr, "could not set up the namespace\n");
    return 1;
  }
  // The benchmarks run in this order and the first failure skips the rest, giving exit status 1.
  return tail_losses(rounds) && lossy_bulk(rounds) && queue_bulk(rounds) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument ends in the usage message.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  // The program runs twice: the outer process starts itself again in a namespace with the same
  // rounds, and that inner run takes this branch and does the measuring.
  if (inside_namespace()) return inside(rounds);
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for a network namespace\n");
    return 1;
  }
  std::string output;
  int status = rerun_in_namespace({std::to_string(rounds)}, output, 1800s);
  // The inner run's output is printed even when it failed, so rounds finished before the failure
  // can still be read.
  std::fputs(output.c_str(), stdout);
  return status == 0 ? 0 : 1;
}
