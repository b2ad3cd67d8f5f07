#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <base/log.h>

#include "dcep.h"
#include "transport_internal.h"
#include "transport_sides.h"
#include "webrtc/transport.h"
#include "webrtc_testing/far_end.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// SCTP's timers run on one process-wide time line, so every test goes on
// from where the previous one stopped.
Instant test_clock = Instant{} + 1000h;

struct LinkShape {
  double loss = 0;
  std::chrono::milliseconds delay = 5ms;
  std::chrono::milliseconds jitter = 0ms;  // > 0 reorders
};

using Side = TransportSide;

// Two transports joined by a simulated link: `phone` is the DTLS client
// and opens channels; `desktop` is the server.
class Pair {
 public:
  explicit Pair(LinkShape shape = {}, size_t send_buffer_limit = 1048576, bool tamper_fingerprint = false,
                size_t desktop_max_message = 2 << 20, StreamScheduling scheduling = StreamScheduling::RoundRobin)
      : shape_(shape), random_(7) {
    auto phone_cert = make_certificate(std::chrono::system_clock::now());
    auto desktop_cert = make_certificate(std::chrono::system_clock::now());
    EXPECT_TRUE(phone_cert && desktop_cert);
    TransportConfig phone_config;
    phone_config.certificate = *phone_cert;
    phone_config.remote_fingerprints = {fingerprint_for(*desktop_cert)};
    phone_config.role = DtlsRole::Client;
    TransportConfig desktop_config;
    desktop_config.certificate = *desktop_cert;
    desktop_config.remote_fingerprints = {fingerprint_for(*phone_cert)};
    if (tamper_fingerprint) desktop_config.remote_fingerprints[0].digest[5] ^= 1;
    desktop_config.role = DtlsRole::Server;
    for (TransportConfig* c : {&phone_config, &desktop_config}) {
      c->local_max_message_size = 2 << 20;
      c->remote_max_message_size = 2 << 20;
      c->send_buffer_limit = send_buffer_limit;
      c->scheduling = scheduling;
    }
    desktop_config.local_max_message_size = desktop_max_message;
    now_ = test_clock;
    auto desktop = Transport::create(desktop_config, now_);
    auto phone = Transport::create(phone_config, now_);
    EXPECT_TRUE(phone && desktop);
    phone_.transport = std::move(*phone);
    desktop_.transport = std::move(*desktop);
  }
  ~Pair() { test_clock = now_ + 1s; }

  Side& phone() { return phone_; }
  Side& desktop() { return desktop_; }
  Instant now() const { return now_; }

  // Runs the link until `done` holds or `limit` of simulated time passed.
  bool run_until(std::function<bool()> done, std::chrono::seconds limit = 60s) {
    Instant end = now_ + limit;
    while (now_ < end) {
      phone_.collect();
      desktop_.collect();
      if (done()) return true;
      send(phone_, 0);
      send(desktop_, 1);
      if (on_step) on_step();
      Instant next = end;
      for (Side* s : {&phone_, &desktop_})
        if (auto t = s->transport->poll_timeout()) next = std::min(next, *t);
      if (!in_flight_.empty()) next = std::min(next, in_flight_.begin()->first);
      now_ = std::max(now_, next);
      while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
        auto [to, datagram] = std::move(in_flight_.begin()->second);
        in_flight_.erase(in_flight_.begin());
        (to == 0 ? phone_ : desktop_).transport->handle_datagram(datagram, now_);
      }
      for (Side* s : {&phone_, &desktop_})
        if (auto t = s->transport->poll_timeout(); t && *t <= now_) {
          ++s->timer_wakeups;
          s->transport->handle_timeout(now_);
        }
    }
    phone_.collect();
    desktop_.collect();
    return done();
  }

  bool connect() {
    return run_until([&] { return phone_.connected && desktop_.connected; });
  }

  // The phone opens a channel; runs until the desktop has seen it.
  uint16_t open(const std::string& label, dcep::ChannelType type = dcep::ChannelType::Reliable) {
    dcep::Open open;
    open.type = type;
    open.label = label;
    open.protocol = "p";
    auto id = open_channel(*phone_.transport, open);
    EXPECT_TRUE(id) << id.error().display();
    EXPECT_TRUE(run_until([&] { return desktop_.opened.count(*id) > 0; }));
    return *id;
  }

  std::function<void()> on_step;
  // Drops a datagram from side 0 (the phone) or 1 (the desktop) when true.
  std::function<bool(int from, const Bytes& datagram)> drop;

 private:
  void send(Side& from, int side) {
    while (auto datagram = from.transport->poll_transmit()) {
      EXPECT_LE(datagram->size(), 1150u);
      if (std::uniform_real_distribution<>(0, 1)(random_) < shape_.loss) continue;
      if (drop && drop(side, *datagram)) continue;
      auto delay = shape_.delay;
      if (shape_.jitter.count() > 0)
        delay += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, int(shape_.jitter.count()))(random_));
      in_flight_.emplace(now_ + delay + std::chrono::nanoseconds(++sequence_), std::pair{1 - side, std::move(*datagram)});
    }
  }

  LinkShape shape_;
  std::mt19937 random_;
  Instant now_;
  uint64_t sequence_ = 0;
  std::multimap<Instant, std::pair<int, Bytes>> in_flight_;
  Side phone_, desktop_;
};

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 10));
  return b;
}

TEST(Transport, ConnectsAndTheDesktopSeesTheChannelsThePhoneOpens) {
  Pair pair;
  ASSERT_TRUE(pair.connect());
  uint16_t ctl = pair.open("ctl");
  uint16_t bytes = pair.open("bytes", dcep::ChannelType::PartialReliableTimedUnordered);
  EXPECT_EQ(ctl % 2, 0);  // the DTLS client's streams are even
  EXPECT_NE(ctl, bytes);
  const ChannelOpened& c = pair.desktop().opened.at(ctl);
  EXPECT_EQ(c.label, "ctl");
  EXPECT_EQ(c.protocol, "p");
  EXPECT_TRUE(c.ordered);
  const ChannelOpened& b = pair.desktop().opened.at(bytes);
  EXPECT_EQ(b.label, "bytes");
  EXPECT_FALSE(b.ordered);
  EXPECT_TRUE(pair.desktop().transport->is_open(ctl));
  EXPECT_FALSE(pair.desktop().transport->is_open(99));
  EXPECT_TRUE(pair.phone().opened.empty());  // a peer's own channels raise no open event
}

TEST(Transport, ConnectsOverALossyReorderingLink) {
  Pair pair({.loss = 0.2, .delay = 20ms, .jitter = 30ms});
  ASSERT_TRUE(pair.connect());
  uint16_t ctl = pair.open("ctl");
  ASSERT_TRUE(pair.desktop().transport->write(ctl, Bytes{'h', 'i'}, false));
  ASSERT_TRUE(pair.run_until([&] { return !pair.phone().messages.empty(); }));
  EXPECT_EQ(pair.phone().messages[0].data, (Bytes{'h', 'i'}));
}

TEST(Transport, AWrongFingerprintRefusesTheConnection) {
  Pair pair({}, 1048576, /*tamper_fingerprint=*/true);
  ASSERT_TRUE(pair.run_until([&] { return pair.desktop().failed.has_value(); }));
  EXPECT_NE(pair.desktop().failed->find("fingerprint"), std::string::npos);
  EXPECT_FALSE(pair.desktop().connected);
  pair.run_until([&] { return pair.phone().closed || pair.phone().failed; }, 5s);
  EXPECT_FALSE(pair.phone().connected);
  EXPECT_FALSE(pair.desktop().transport->write(0, Bytes{1}, true));
}

TEST(Transport, MessagesOfEverySizeArriveWholeBothWays) {
  Pair pair({.loss = 0.02, .delay = 5ms, .jitter = 10ms});
  ASSERT_TRUE(pair.connect());
  uint16_t id = pair.open("bytes");
  const std::vector<size_t> sizes = {0, 1, 16384, 262144, 1536 * 1024};
  for (bool binary : {true, false}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Each goes when the one before has left, so even the largest is taken.
      ASSERT_EQ(pair.desktop().transport->write(id, pattern(sizes[i], uint8_t(i)), binary), Write::Accepted);
      ASSERT_EQ(pair.phone().transport->write(id, pattern(sizes[i], uint8_t(i + 1)), binary), Write::Accepted);
      ASSERT_TRUE(pair.run_until([&] {
        return pair.phone().messages.size() == i + 1 && pair.desktop().messages.size() == i + 1;
      })) << sizes[i];
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(pair.phone().messages[i].data, pattern(sizes[i], uint8_t(i))) << sizes[i];
      EXPECT_EQ(pair.phone().messages[i].binary, binary);
      EXPECT_EQ(pair.desktop().messages[i].data, pattern(sizes[i], uint8_t(i + 1))) << sizes[i];
    }
    pair.phone().messages.clear();
    pair.desktop().messages.clear();
  }
  EXPECT_EQ(pair.desktop().transport->buffered_amount(id), 0u);
}

TEST(Transport, WritesFollowTheSendBufferRules) {
  constexpr size_t limit = 300000;
  Pair pair({}, limit);
  ASSERT_FALSE(pair.desktop().transport->write(0, Bytes{1}, true));  // not connected yet
  ASSERT_TRUE(pair.connect());
  uint16_t id = pair.open("bytes");
  Transport& desktop = *pair.desktop().transport;
  EXPECT_FALSE(desktop.write(id + 2, Bytes{1}, true));              // unknown channel
  EXPECT_FALSE(desktop.write(id, Bytes((2 << 20) + 1, 0), true));   // larger than the peer takes

  desktop.set_buffered_amount_low_threshold(id, 65536);
  // Nothing reaches the phone: SCTP's own buffer fills, then ours.
  std::vector<Write> outcomes;
  size_t accepted = 0;
  for (int i = 0; i < 40; ++i) {
    auto w = desktop.write(id, Bytes(65536, 1), true);
    ASSERT_TRUE(w);
    outcomes.push_back(*w);
    if (*w == Write::Accepted) ++accepted;
    EXPECT_LE(desktop.buffered_amount(id), limit);
  }
  EXPECT_EQ(outcomes.back(), Write::NotNow);
  EXPECT_GT(desktop.buffered_amount(id), limit - 65536);
  // As the phone reads, the amount falls; at the threshold the event fires once.
  ASSERT_TRUE(pair.run_until([&] { return desktop.buffered_amount(id) == 0; }));
  EXPECT_EQ(pair.desktop().low, std::vector<uint16_t>{id});
  // A message bigger than the whole limit still goes when nothing waits.
  auto big = desktop.write(id, Bytes(limit + 1, 2), true);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, Write::Accepted);
  ASSERT_TRUE(pair.run_until([&] { return pair.phone().messages.size() == accepted + 1; }));
}

TEST(Transport, LargeTransferUnderFlowControl) {
  // 16 MiB in 64 KiB messages, written whenever the buffer takes them.
  Pair pair({.loss = 0.01, .delay = 2ms, .jitter = 2ms});
  ASSERT_TRUE(pair.connect());
  uint16_t id = pair.open("bytes");
  constexpr size_t total = 16 << 20, chunk = 65536;
  size_t written = 0, received = 0, not_now = 0;
  uint64_t sent_sum = 0, received_sum = 0;
  Transport& desktop = *pair.desktop().transport;
  Bytes next;  // made once, kept while the stack says "not now"
  pair.on_step = [&] {
    while (written < total) {
      if (next.empty()) next = pattern(chunk, uint8_t(written / chunk));
      auto w = desktop.write(id, next, true);
      ASSERT_TRUE(w);
      if (*w == Write::NotNow) {
        ++not_now;
        break;
      }
      for (uint8_t b : next) sent_sum = sent_sum * 31 + b;
      next.clear();
      written += chunk;
      EXPECT_LE(desktop.buffered_amount(id), size_t{1048576});
    }
    for (Message& m : pair.phone().messages) {
      for (uint8_t b : m.data) received_sum = received_sum * 31 + b;
      received += m.data.size();
    }
    pair.phone().messages.clear();
  };
  ASSERT_TRUE(pair.run_until([&] { return received == total; }, 600s));
  EXPECT_EQ(sent_sum, received_sum);
  EXPECT_GT(not_now, 0u);
}

TEST(Transport, AMessageWrittenOnceTheFramesHaveDrainedArrivesAfterEveryFrame) {
  // How the byte-range sender ends a range: 64 frames of 16 KiB on "bytes"
  // under flow control across both channels, then "done" on "ctl" once the
  // bytes written before it have drained from "bytes". Counting only our own
  // queue, "done" went out while SCTP still held frames, and its round robin
  // put "done" ahead of them.
  for (auto scheduling : {StreamScheduling::RoundRobin, StreamScheduling::FirstCome}) {
    SCOPED_TRACE(scheduling == StreamScheduling::RoundRobin ? "round robin" : "first come");
    Pair pair({.delay = 5ms}, 1048576, false, 2 << 20, scheduling);
    ASSERT_TRUE(pair.connect());
    uint16_t ctl = pair.open("ctl");
    uint16_t bytes = pair.open("bytes");
    Transport& desktop = *pair.desktop().transport;
    constexpr int rounds = 20, frames = 64;
    constexpr size_t frame = 16384;
    int round = 0, frame_at = 0;
    size_t written = 0, threshold = 0;
    bool done_pending = false;
    // The phone's SACKs stop for 1.5 s now and then: SCTP times out, its
    // congestion window falls to one packet and it holds most of what it
    // took unsent. Nothing toward the phone is lost, so every frame's first
    // sending arrives, in order.
    Instant start = pair.now();
    pair.drop = [&](int from, const Bytes&) { return from == 0 && (pair.now() - start) % 4s < 1500ms; };
    pair.on_step = [&] {
      if (done_pending && written - std::min(written, desktop.buffered_amount(bytes)) >= threshold) {
        ASSERT_EQ(desktop.write(ctl, Bytes{'d', 'o', 'n', 'e'}, false), Write::Accepted);
        done_pending = false;
        ++round;
      }
      while (round < rounds && !done_pending &&
             desktop.buffered_amount(ctl) + desktop.buffered_amount(bytes) <= 262143) {
        auto w = desktop.write(bytes, pattern(frame, uint8_t(frame_at)), true);
        ASSERT_TRUE(w);
        if (*w == Write::NotNow) break;
        written += frame;
        if (++frame_at == frames) {
          frame_at = 0;
          threshold = written;
          done_pending = true;
        }
      }
    };
    ASSERT_TRUE(pair.run_until([&] {
      return std::count_if(pair.phone().messages.begin(), pair.phone().messages.end(),
                           [](const Message& m) { return !m.binary; }) == rounds;
    }, 600s));
    // Every "done" comes after its round's 64 frames and before the next round's.
    int seen = 0, dones = 0;
    for (const Message& m : pair.phone().messages) {
      if (m.binary) {
        ++seen;
        continue;
      }
      ++dones;
      EXPECT_EQ(seen, dones * frames) << "\"done\" " << dones << " overtook its frames";
    }
    EXPECT_EQ(desktop.buffered_amount(bytes), 0u);
  }
}

TEST(Transport, WritesLeaveInTheOrderTheyWereMadeAcrossChannels) {
  // How the byte-range sender serves 200 reads, three at a time: a "head"
  // on "ctl", then the read's frames on "bytes" in turn with the other
  // reads' under flow control, a "done" on "ctl" after its last frame. The
  // phone drops a frame whose head it has not seen, so each frame must come
  // after every "ctl" message written before it.
  for (auto scheduling : {StreamScheduling::RoundRobin, StreamScheduling::FirstCome}) {
    SCOPED_TRACE(scheduling == StreamScheduling::RoundRobin ? "round robin" : "first come");
    Pair pair({.delay = 5ms}, 1048576, false, 2 << 20, scheduling);
    ASSERT_TRUE(pair.connect());
    Transport& phone = *pair.phone().transport;
    Transport& desktop = *pair.desktop().transport;
    auto ctl = webrtc_testing::open_channel(phone, "ctl");
    auto bytes = webrtc_testing::open_channel(phone, "bytes");
    ASSERT_TRUE(ctl && bytes);
    ASSERT_TRUE(pair.run_until([&] { return pair.desktop().opened.size() == 2; }));

    // Every message carries its place in the order of writes; a frame also
    // how many "ctl" messages were written before it.
    struct Read {
      uint32_t id;
      int frames_left;
    };
    constexpr uint32_t reads = 200;
    std::deque<std::string> replies;
    std::deque<Read> active;
    uint32_t started = 0, finished = 0, sequence = 0, ctl_written = 0;
    auto text = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    // SACKs stop for 1.5 s now and then, so SCTP holds what it took unsent.
    Instant start = pair.now();
    pair.drop = [&](int from, const Bytes&) { return from == 0 && (pair.now() - start) % 4s < 1500ms; };
    pair.on_step = [&] {
      for (;;) {
        if (!replies.empty()) {
          const std::string reply = fmt::format("{} {}", sequence, replies.front());
          auto w = desktop.write(*ctl, text(reply), false);
          ASSERT_TRUE(w);
          if (*w == Write::NotNow) return;
          replies.pop_front();
          ++sequence;
          ++ctl_written;
          continue;
        }
        if (started < reads && active.size() < 3) {
          replies.push_back(fmt::format("head {}", started));
          active.push_back({started, 1 + int(started % 7)});
          ++started;
          continue;
        }
        if (active.empty() || desktop.buffered_amount(*ctl) + desktop.buffered_amount(*bytes) > 262143) return;
        Read read = active.front();
        Bytes frame = pattern(read.frames_left == 1 ? 1000 + read.id : 16384, uint8_t(read.id));
        for (int i = 0; i < 4; ++i) {
          frame[i] = uint8_t(sequence >> (24 - 8 * i));
          frame[4 + i] = uint8_t(ctl_written >> (24 - 8 * i));
          frame[8 + i] = uint8_t(read.id >> (24 - 8 * i));
        }
        auto w = desktop.write(*bytes, frame, true);
        ASSERT_TRUE(w);
        if (*w == Write::NotNow) return;
        ++sequence;
        active.pop_front();
        if (--read.frames_left == 0) {
          replies.push_back(fmt::format("done {}", read.id));
          ++finished;
        } else {
          active.push_back(read);
        }
      }
    };
    ASSERT_TRUE(pair.run_until([&] {
      return std::count_if(pair.phone().messages.begin(), pair.phone().messages.end(),
                           [](const Message& m) { return !m.binary; }) == 2 * reads;
    }, 600s));
    EXPECT_EQ(finished, reads);

    uint32_t ctl_seen = 0, overtaken = 0;
    std::set<uint32_t> heads;
    std::optional<uint32_t> first_overtaken;
    auto be32 = [](const Bytes& b, size_t at) {
      return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    };
    for (const Message& m : pair.phone().messages) {
      if (!m.binary) {
        ++ctl_seen;
        unsigned seq = 0, id = 0;
        char kind[8] = {};
        if (std::sscanf(std::string(m.data.begin(), m.data.end()).c_str(), "%u %7s %u", &seq, kind, &id) == 3 &&
            std::string(kind) == "head")
          heads.insert(id);
        continue;
      }
      ASSERT_GE(m.data.size(), 12u);
      if (ctl_seen < be32(m.data, 4) || !heads.count(be32(m.data, 8))) {
        ++overtaken;
        if (!first_overtaken) first_overtaken = be32(m.data, 8);
      }
    }
    EXPECT_EQ(heads.size(), reads);
    EXPECT_EQ(overtaken, 0u) << "frames came before a \"ctl\" message written ahead of them, first of read "
                             << first_overtaken.value_or(0);
  }
}

TEST(Transport, MessagesPastTheirLifetimeStillLeaveTheBufferedAmount) {
  // A channel whose messages live 1 ms, while nothing the desktop sends
  // arrives for 3 s: SCTP gives up on what it held, sent or not, and the
  // amount must still fall to 0 (a sender waiting for it would wait forever).
  // Lifetimes, like every SCTP time, run on the time the pair is fed, so the
  // outcome is the same however fast the build runs.
  Pair pair({.delay = 5ms});
  ASSERT_TRUE(pair.connect());
  dcep::Open open;
  open.type = dcep::ChannelType::PartialReliableTimed;
  open.reliability = 1;
  open.label = "short-lived";
  auto id = open_channel(*pair.phone().transport, open);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pair.run_until([&] { return pair.desktop().opened.count(*id) > 0; }));
  Transport& desktop = *pair.desktop().transport;
  bool blocked = true;
  pair.drop = [&](int from, const Bytes&) { return blocked && from == 1; };
  size_t accepted = 0;
  auto write_some = [&] {
    for (int i = 0; i < 40; ++i) {
      auto w = desktop.write(*id, Bytes(16384, uint8_t(i)), true);
      ASSERT_TRUE(w);
      accepted += *w == Write::Accepted;
    }
  };
  write_some();
  EXPECT_GT(desktop.buffered_amount(*id), 0u);
  pair.run_until([] { return false; }, 3s);
  write_some();
  blocked = false;
  ASSERT_TRUE(pair.run_until([&] { return desktop.buffered_amount(*id) == 0; }, 60s))
      << desktop.buffered_amount(*id) << " bytes still counted";
  // What was not given up arrives; the rest never does.
  pair.run_until([&] { return pair.phone().messages.size() == accepted; }, 30s);
  EXPECT_FALSE(pair.desktop().failed);
  EXPECT_LT(pair.phone().messages.size(), accepted) << "nothing was given up: the case proves nothing";
}

TEST(Transport, AnIdleConnectionWakesOnceASecondAndActivityStillGetsItsTimers) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  Pair pair({.delay = 5ms});
  ASSERT_TRUE(pair.connect());
  uint16_t id = pair.open("ctl");
  Transport& desktop = *pair.desktop().transport;
  Transport& phone = *pair.phone().transport;
  ASSERT_TRUE(desktop.write(id, Bytes{'h', 'i'}, false));
  ASSERT_TRUE(pair.run_until([&] { return pair.phone().messages.size() == 1; }));
  pair.run_until([] { return false; }, 1s);

  // Nothing to send or resend: only the slow timers run.
  const size_t desktop_before = pair.desktop().timer_wakeups, phone_before = pair.phone().timer_wakeups;
  pair.run_until([] { return false; }, 10s);
  const size_t desktop_wakeups = pair.desktop().timer_wakeups - desktop_before;
  const size_t phone_wakeups = pair.phone().timer_wakeups - phone_before;
  EXPECT_LE(desktop_wakeups, 100u);
  EXPECT_LE(phone_wakeups, 100u);
  RecordProperty("desktop_wakeups_in_10_idle_seconds", static_cast<int>(desktop_wakeups));

  // Heartbeats go on: with nothing written, each datagram is one or its ack.
  size_t desktop_sent = 0, phone_sent = 0;
  pair.drop = [&](int from, const Bytes&) {
    ++(from == 1 ? desktop_sent : phone_sent);
    return false;
  };
  pair.run_until([] { return false; }, 70s);
  EXPECT_GE(desktop_sent, 2u);
  EXPECT_GE(phone_sent, 2u);

  // A message lost on the way is resent when the retransmission timeout
  // (220 ms at least) runs out, counted from when it was written.
  bool lost = false;
  pair.drop = [&](int from, const Bytes&) {
    if (from != 1 || lost) return false;
    return lost = true;
  };
  Instant written = pair.now();
  ASSERT_TRUE(desktop.write(id, Bytes{'a', 'g', 'a', 'i', 'n'}, false));
  ASSERT_TRUE(pair.run_until([&] { return pair.phone().messages.size() == 2; }, 10s));
  EXPECT_TRUE(lost);
  EXPECT_GE(pair.now() - written, 220ms) << duration_cast<milliseconds>(pair.now() - written).count() << " ms";
  EXPECT_LE(pair.now() - written, 220ms + 100ms) << duration_cast<milliseconds>(pair.now() - written).count() << " ms";

  // What the desktop receives is acknowledged within the delayed-SACK time
  // (200 ms), not at the next idle tick.
  pair.run_until([] { return false; }, 5s);
  std::optional<Instant> sack_sent;
  pair.drop = [&](int from, const Bytes&) {
    if (from == 1 && !sack_sent) sack_sent = pair.now();
    return false;
  };
  written = pair.now();
  ASSERT_TRUE(phone.write(id, Bytes{'o', 'k'}, false));
  ASSERT_TRUE(pair.run_until([&] { return sack_sent.has_value(); }, 5s));
  EXPECT_LE(*sack_sent - written, 5ms + 200ms + 20ms)
      << duration_cast<milliseconds>(*sack_sent - written).count() << " ms";
}

TEST(Transport, ClosingAChannelThenTheConnection) {
  Pair pair;
  ASSERT_TRUE(pair.connect());
  uint16_t ctl = pair.open("ctl");
  uint16_t bytes = pair.open("bytes");
  // The phone closes "bytes": the desktop sees it and can no longer write.
  pair.phone().transport->close_channel(bytes);
  ASSERT_TRUE(pair.run_until([&] {
    return pair.desktop().channels_closed.size() == 1 && pair.phone().channels_closed.size() == 1;
  }));
  EXPECT_EQ(pair.desktop().channels_closed[0], bytes);
  EXPECT_FALSE(pair.desktop().transport->is_open(bytes));
  EXPECT_FALSE(pair.desktop().transport->write(bytes, Bytes{1}, true));
  // The desktop closes "ctl" after a last message, which still arrives.
  ASSERT_TRUE(pair.desktop().transport->write(ctl, Bytes{'b', 'y', 'e'}, false));
  pair.desktop().transport->close_channel(ctl);
  ASSERT_TRUE(pair.run_until([&] { return pair.phone().channels_closed.size() == 2; }));
  ASSERT_EQ(pair.phone().messages.size(), 1u);
  EXPECT_EQ(pair.phone().messages[0].data, (Bytes{'b', 'y', 'e'}));
  // Then the phone ends the connection.
  pair.phone().transport->close();
  ASSERT_TRUE(pair.run_until([&] { return pair.desktop().closed || pair.desktop().failed; }));
  EXPECT_FALSE(pair.desktop().failed) << *pair.desktop().failed;
  EXPECT_TRUE(pair.phone().closed);
  EXPECT_FALSE(pair.desktop().transport->poll_timeout());
}

// DTLS record types, from a datagram's first byte.
constexpr uint8_t alert_record = 21, data_record = 23;

TEST(Transport, APeerThatHangsUpClosesEachOpenChannelThenTheTransport) {
  // However the hang-up reaches us: the phone's ABORT with its close_notify,
  // either one alone, or a graceful SHUTDOWN.
  struct Case {
    const char* name;
    std::optional<uint8_t> lost_record;  // records of this type from the phone never arrive
    bool graceful;
  };
  for (const Case& c : {Case{"abort and close_notify", std::nullopt, false},
                        Case{"abort alone", alert_record, false},
                        Case{"close_notify alone", data_record, false},
                        Case{"shutdown", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_TRUE(pair.connect());
    uint16_t ctl = pair.open("ctl");
    uint16_t bytes = pair.open("bytes");
    uint16_t closing = pair.open("closing");
    // One channel is half closed by us when the phone goes away.
    pair.desktop().transport->write(closing, Bytes(100000, 1), true);
    pair.desktop().transport->close_channel(closing);
    bool hung_up = false;
    pair.drop = [&](int from, const Bytes& d) { return hung_up && from == 0 && c.lost_record && d[0] == *c.lost_record; };
    hung_up = true;
    if (c.graceful) {
      // What a peer's graceful end looks like: SHUTDOWN from its SCTP.
      ASSERT_TRUE(send_shutdown(*pair.phone().transport));
    } else {
      pair.phone().transport->close();
    }
    ASSERT_TRUE(pair.run_until([&] { return pair.desktop().closed || pair.desktop().failed; }, 10s));
    EXPECT_FALSE(pair.desktop().failed) << pair.desktop().failed.value_or("");
    std::vector<uint16_t> closed = pair.desktop().channels_closed;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<uint16_t>{ctl, bytes, closing}));
    // Every channel closes before the transport says it has ended.
    ASSERT_FALSE(pair.desktop().events.empty());
    EXPECT_TRUE(std::holds_alternative<Closed>(pair.desktop().events.back()));
    EXPECT_FALSE(pair.desktop().transport->is_open(ctl));
  }
}

TEST(Transport, GivingUpOnAPathThatDiedIsAFailureAndOurAbortStillLeaves) {
  // From the moment the path dies nothing the phone sends arrives: no SACK
  // or heartbeat answer ever comes back, so the desktop's SCTP times out
  // until it gives up. The phone's link stays up but takes no close_notify:
  // only our ABORT can tell it. With RFC 4960's timeouts and limit it gave
  // up after 243 s with data in flight and 743 s idle: never later than
  // that, and mid-transfer not before ICE's consent (10 s) has had its say.
  struct Case {
    const char* name;
    bool in_flight;
    std::chrono::seconds at_least, at_most;
  };
  for (const Case& c : {Case{"data in flight", true, 12s, 243s}, Case{"idle", false, 12s, 743s}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_TRUE(pair.connect());
    uint16_t id = pair.open("bytes");
    pair.run_until([] { return false; }, 2s);
    pair.drop = [](int from, const Bytes& d) { return from == 0 || d[0] == alert_record; };
    const Instant died = pair.now();
    if (c.in_flight) {
      ASSERT_EQ(pair.desktop().transport->write(id, Bytes(50000, 3), true), Write::Accepted);
    }
    ASSERT_TRUE(pair.run_until([&] { return pair.desktop().failed || pair.desktop().closed; }, 1200s));
    const auto given_up_after = std::chrono::duration_cast<std::chrono::milliseconds>(pair.now() - died);
    EXPECT_GE(given_up_after, c.at_least) << given_up_after.count() << " ms";
    EXPECT_LE(given_up_after, c.at_most) << given_up_after.count() << " ms";
    RecordProperty(c.in_flight ? "given_up_in_flight_ms" : "given_up_idle_ms", int(given_up_after.count()));
    EXPECT_EQ(pair.desktop().failed.value_or("not failed"), "the SCTP association was lost");
    EXPECT_TRUE(pair.desktop().channels_closed.empty());
    ASSERT_TRUE(pair.run_until([&] { return pair.phone().closed || pair.phone().failed; }, 5s));
    // Idle, the phone's own unanswered heartbeats may end it first.
    if (c.in_flight) {
      EXPECT_TRUE(pair.phone().closed);
    }
  }
}

TEST(Transport, MisbehavingPeerMessagesAreDroppedAndTheConnectionGoesOn) {
  base::log::Capture capture;
  base::log::set_level(spdlog::level::debug);
  // The desktop takes messages of at most 1000 bytes; the phone ignores that.
  Pair pair({}, 1048576, false, 1000);
  ASSERT_TRUE(pair.connect());
  uint16_t id = pair.open("ctl");
  Transport& phone = *pair.phone().transport;
  dcep::Open again;
  again.label = "again";
  struct Case {
    const char* what;
    uint16_t stream;
    uint32_t ppid;
    Bytes message;
  };
  const std::vector<Case> cases = {
      {"too large", id, dcep::ppid_binary, Bytes(5000, 1)},
      {"unknown PPID", id, 52, Bytes{1}},
      {"no channel on the stream", 40, dcep::ppid_string, Bytes{'x'}},
      {"second open on a stream", id, dcep::ppid_control, dcep::encode_open(again)},
      {"malformed open", 42, dcep::ppid_control, Bytes{0x03, 0x00}},
      {"unasked ACK", 44, dcep::ppid_control, dcep::encode_ack()},
      {"unknown DCEP type", 46, dcep::ppid_control, Bytes{0x09}},
  };
  for (const Case& c : cases) ASSERT_TRUE(send_raw(phone, c.stream, c.ppid, c.message)) << c.what;
  ASSERT_TRUE(phone.write(id, Bytes{'o', 'k'}, false));
  ASSERT_TRUE(pair.run_until([&] { return !pair.desktop().messages.empty(); }));
  // Only the last, good message arrives, and no channel opened on the way.
  ASSERT_EQ(pair.desktop().messages.size(), 1u);
  EXPECT_EQ(pair.desktop().messages[0].data, (Bytes{'o', 'k'}));
  EXPECT_EQ(pair.desktop().opened.size(), 1u);
  EXPECT_FALSE(pair.desktop().failed);
  EXPECT_GE(capture.messages("webrtc::transport").size(), cases.size());
  base::log::set_level(spdlog::level::info);
}

TEST(Transport, JunkFromThePeerIsDroppedWithADebugLine) {
  base::log::Capture capture;
  base::log::set_level(spdlog::level::debug);
  Pair pair;
  ASSERT_TRUE(pair.connect());
  for (const Bytes& junk : {Bytes{}, Bytes{0, 1}, Bytes(70000, 23), Bytes{23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3}})
    pair.desktop().transport->handle_datagram(junk, pair.now());
  uint16_t id = pair.open("ctl");
  EXPECT_TRUE(pair.desktop().transport->write(id, Bytes{1}, false));
  EXPECT_FALSE(pair.desktop().failed);
  EXPECT_FALSE(capture.messages("webrtc::transport").empty());
  base::log::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace webrtc
