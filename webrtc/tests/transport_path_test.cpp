// Two transports over real UDP on loopback with a spoiling relay between
// them, on the real clock: what SCTP does over a path with loss, delay,
// reordering and a queue. Everything in this process is fed the same
// steady clock, as the transport asks.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "dcep.h"
#include "transport_internal.h"
#include "transport_sides.h"
#include "udp_relay.h"
#include "webrtc/transport.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

struct Peer : TransportSide {
  int udp = -1;
  sockaddr_in address{};
  sockaddr_in to{};  // where it sends; the desktop learns it from the first datagram
  bool knows_to = false;
  std::deque<Bytes> outbox;  // what the socket could not take yet
};

// The phone (DTLS client, opens the channels) sends to the relay's front;
// the relay passes it on to the desktop and the desktop's answers back.
class Path {
 public:
  Path(relay::Shape to_desktop, relay::Shape to_phone, uint32_t seed = 1) {
    for (Peer* p : {&phone_, &desktop_}) {
      p->udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int size = 1 << 20;  // as the phone link's sockets have
      setsockopt(p->udp, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      setsockopt(p->udp, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      sockaddr_in a = loopback();
      bind(p->udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(p->udp, reinterpret_cast<sockaddr*>(&a), &len);
      p->address = a;
    }
    relay_ = std::make_unique<relay::UdpRelay>("127.0.0.1", desktop_.address, to_desktop, to_phone, seed);
    phone_.to = relay_->front();
    phone_.knows_to = true;

    auto phone_cert = make_certificate(std::chrono::system_clock::now());
    auto desktop_cert = make_certificate(std::chrono::system_clock::now());
    EXPECT_TRUE(phone_cert && desktop_cert);
    TransportConfig pc, dc;
    pc.certificate = *phone_cert;
    pc.remote_fingerprints = {fingerprint_for(*desktop_cert)};
    pc.role = DtlsRole::Client;
    dc.certificate = *desktop_cert;
    dc.remote_fingerprints = {fingerprint_for(*phone_cert)};
    dc.role = DtlsRole::Server;
    for (TransportConfig* c : {&pc, &dc}) {
      c->remote_max_message_size = 262144;
      c->send_buffer_limit = 1048576;
    }
    auto now = Clock::now();
    desktop_.transport = std::move(*Transport::create(dc, now));
    phone_.transport = std::move(*Transport::create(pc, now));
  }
  ~Path() {
    phone_.transport.reset();
    desktop_.transport.reset();
    close(phone_.udp);
    close(desktop_.udp);
  }

  Peer& phone() { return phone_; }
  Peer& desktop() { return desktop_; }
  relay::UdpRelay& relay() { return *relay_; }

  // Runs both sides on the real clock until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (Peer* p : {&phone_, &desktop_}) p->collect();
      if (done()) return true;
      if (on_step) on_step();
      for (Peer* p : {&phone_, &desktop_}) flush(*p);
      auto now = Clock::now();
      if (now >= deadline) return false;
      auto wake = std::min(deadline, now + 20ms);
      for (Peer* p : {&phone_, &desktop_})
        if (auto t = p->transport->poll_timeout()) wake = std::min(wake, *t);
      int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
      pollfd fds[2] = {{phone_.udp, POLLIN, 0}, {desktop_.udp, POLLIN, 0}};
      poll(fds, 2, std::max(ms, 0));
      for (Peer* p : {&phone_, &desktop_}) receive(*p);
      now = Clock::now();
      for (Peer* p : {&phone_, &desktop_})
        if (auto t = p->transport->poll_timeout(); t && *t <= now) p->transport->handle_timeout(now);
    }
  }

  bool connect() {
    return run_until([&] { return phone_.connected && desktop_.connected; }, 20s);
  }

  uint16_t open(const std::string& label) {
    dcep::Open open;
    open.label = label;
    auto id = open_channel(*phone_.transport, open);
    EXPECT_TRUE(id) << id.error().display();
    EXPECT_TRUE(run_until([&] { return desktop_.opened.count(*id) > 0; }, 10s));
    return *id;
  }

  std::function<void()> on_step;

 private:
  // What the socket cannot take now waits, in order, for the next round.
  void flush(Peer& p) {
    while (auto d = p.transport->poll_transmit()) p.outbox.push_back(std::move(*d));
    while (!p.outbox.empty() && p.knows_to) {
      const Bytes& d = p.outbox.front();
      if (sendto(p.udp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to) < 0 &&
          (errno == EAGAIN || errno == ENOBUFS))
        return;
      p.outbox.pop_front();
    }
  }

  void receive(Peer& p) {
    uint8_t buffer[65536];
    for (int n = 0; n < 512; ++n) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(p.udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) return;
      if (!p.knows_to) {
        p.to = from;
        p.knows_to = true;
      }
      p.transport->handle_datagram({buffer, size_t(got)}, Clock::now());
    }
  }

  Peer phone_, desktop_;
  std::unique_ptr<relay::UdpRelay> relay_;
};

uint64_t mix(uint64_t sum, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) sum = sum * 1099511628211ull + b;
  return sum;
}

Bytes pattern(size_t offset, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((offset + i) * 7 + ((offset + i) >> 12));
  return b;
}

// `total` bytes each way that `sends` names, in 64 KiB messages written
// whenever the send buffer takes them, with a checksum of both ends.
struct Transfer {
  size_t total;
  uint16_t channel;
  struct Way {
    size_t written = 0, received = 0;
    uint64_t sent_sum = 0, received_sum = 0;
    Bytes next;
  };
  Way to_phone, to_desktop;

  void step(Peer& desktop, Peer& phone, bool down, bool up) {
    if (down) pump(*desktop.transport, phone, to_phone);
    if (up) pump(*phone.transport, desktop, to_desktop);
  }
  bool done(bool down, bool up) const {
    return (!down || to_phone.received == total) && (!up || to_desktop.received == total);
  }

 private:
  void pump(Transport& from, Peer& to, Way& way) {
    while (way.written < total) {
      if (way.next.empty()) way.next = pattern(way.written, std::min<size_t>(65536, total - way.written));
      auto w = from.write(channel, way.next, true);
      if (!w || *w == Write::NotNow) break;
      way.sent_sum = mix(way.sent_sum, way.next);
      way.written += way.next.size();
      way.next.clear();
    }
    for (Message& m : to.messages) {
      way.received_sum = mix(way.received_sum, m.data);
      way.received += m.data.size();
    }
    to.messages.clear();
  }
};

std::string describe(Path& path) {
  auto a = path.relay().counts(0), b = path.relay().counts(1);
  return fmt::format("desktop failed: {}; phone failed: {}; to desktop {} in, {} lost, {} overflowed; "
                     "to phone {} in, {} lost, {} overflowed",
                     path.desktop().failed.value_or("no"), path.phone().failed.value_or("no"), a.received, a.lost,
                     a.overflowed, b.received, b.lost, b.overflowed);
}

TEST(TransportPath, EightMiBEachWayArriveIntactAtFivePercentLossAnd20ms) {
  relay::Shape shape{.loss = 0.05, .duplicate = 0.01, .delay = 20ms, .jitter = 2ms};
  Path path(shape, shape);
  ASSERT_TRUE(path.connect()) << describe(path);
  uint16_t id = path.open("bytes");
  Transfer t{8 << 20, id, {}, {}};
  path.on_step = [&] { t.step(path.desktop(), path.phone(), true, true); };
  ASSERT_TRUE(path.run_until([&] { return t.done(true, true); }, 300s)) << describe(path);
  EXPECT_EQ(t.to_phone.sent_sum, t.to_phone.received_sum);
  EXPECT_EQ(t.to_desktop.sent_sum, t.to_desktop.received_sum);
  EXPECT_GT(path.relay().counts(0).lost, 0u);
  EXPECT_FALSE(path.desktop().failed || path.phone().failed) << describe(path);
}

TEST(TransportPath, BulkTransfersThroughAQueueNeverEndTheAssociation) {
  // A bottleneck of 8 MB/s behind a 128 KiB queue that drops at its tail,
  // nothing lost on purpose. A fresh association's first burst overflows it
  // (the case that ended associations), so 25 associations carry four
  // transfers of 1 MiB each.
  relay::Shape queue{.bytes_per_second = 8e6, .queue_bytes = 128 << 10};
  int transfers = 0;
  uint64_t overflowed = 0;
  for (int association = 0; association < 25; ++association) {
    SCOPED_TRACE(association);
    Path path({}, queue, uint32_t(association + 1));
    ASSERT_TRUE(path.connect()) << describe(path);
    uint16_t id = path.open("bytes");
    for (int round = 0; round < 4; ++round) {
      Transfer t{1 << 20, id, {}, {}};
      path.on_step = [&] { t.step(path.desktop(), path.phone(), true, false); };
      ASSERT_TRUE(path.run_until([&] { return t.done(true, false) || path.desktop().failed; }, 60s)) << describe(path);
      ASSERT_FALSE(path.desktop().failed || path.phone().failed) << "transfer " << transfers << ": " << describe(path);
      EXPECT_EQ(t.to_phone.sent_sum, t.to_phone.received_sum);
      ++transfers;
    }
    overflowed += path.relay().counts(1).overflowed;
  }
  EXPECT_EQ(transfers, 100);
  EXPECT_GT(overflowed, 0u) << "the queue never overflowed: the path proves nothing";
}

}  // namespace
}  // namespace webrtc
