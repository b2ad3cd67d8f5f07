#pragma once
// A UDP relay for tests: it sits between two peers on loopback (or inside a
// test's namespace) and spoils the path on purpose, since this kernel has no
// traffic shaping of its own. Datagrams to `front()` go to the target given
// at construction, sent from the back socket; datagrams to the back socket
// go to whoever last sent to the front. Each direction is shaped apart:
// loss, a fixed delay, jitter (which reorders), duplication, and a
// bottleneck rate with a bounded queue that drops what overflows it.
// One thread of its own; the destructor stops it. Seeded, so a run repeats.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace relay {

struct Shape {
  double loss = 0;        // chance that a datagram is dropped
  double duplicate = 0;   // chance that a datagram is sent twice
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // each datagram waits up to this much more
  // 0: no bottleneck. Otherwise datagrams leave at most this fast, and at
  // most `queue_bytes` wait for it; the rest is dropped at the tail.
  double bytes_per_second = 0;
  size_t queue_bytes = 256 * 1024;
};

struct Counts {
  uint64_t received = 0, sent = 0, lost = 0, duplicated = 0, overflowed = 0;
  uint64_t received_bytes = 0;
};

class UdpRelay {
 public:
  // `ip` is where both relay sockets bind (port 0); `target` gets what
  // arrives at the front.
  UdpRelay(const std::string& ip, const sockaddr_in& target, Shape toward_target, Shape toward_front_peer,
           uint32_t seed = 1)
      : target_(target), random_(seed) {
    dir_[0].shape = toward_target;
    dir_[1].shape = toward_front_peer;
    for (int i = 0; i < 2; ++i) {
      socket_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int size = 4 << 20;
      setsockopt(socket_[i], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      setsockopt(socket_[i], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      bind(socket_[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(socket_[i], reinterpret_cast<sockaddr*>(&a), &len);
      bound_[i] = a;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    for (int s : socket_) close(s);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where the peer that does not know the target sends.
  sockaddr_in front() const { return bound_[0]; }
  uint16_t front_port() const { return ntohs(bound_[0].sin_port); }
  // What the target sees datagrams come from.
  sockaddr_in back() const { return bound_[1]; }

  // Drops the next datagram in `direction` whose bytes are these, once:
  // a test that knows what it is about to send loses exactly that.
  void drop_once(int direction, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    dir_[direction].drop_once.push_back(std::move(bytes));
  }

  // 0: toward the target, 1: toward the front's peer.
  Counts counts(int direction) const {
    std::lock_guard lock(mutex_);
    return dir_[direction].counts;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::vector<uint8_t> bytes;
  };
  struct Direction {
    Shape shape;
    Counts counts;
    std::multimap<Clock::time_point, Pending> delayed;  // released at their time, into the bottleneck
    std::vector<std::vector<uint8_t>> queue;            // waiting for the bottleneck, in order
    size_t queued_bytes = 0;
    Clock::time_point next_leave{};
    std::vector<std::vector<uint8_t>> drop_once;
  };

  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      auto now = Clock::now();
      auto wake = now + std::chrono::milliseconds(5);
      {
        std::lock_guard lock(mutex_);
        for (int d = 0; d < 2; ++d) {
          release(d, now);
          if (!dir_[d].delayed.empty()) wake = std::min(wake, dir_[d].delayed.begin()->first);
          if (!dir_[d].queue.empty()) wake = std::min(wake, dir_[d].next_leave);
        }
      }
      int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count());
      pollfd fds[2] = {{socket_[0], POLLIN, 0}, {socket_[1], POLLIN, 0}};
      poll(fds, 2, std::max(ms, 0));
      for (int i = 0; i < 2; ++i) {
        for (int n = 0; n < 256; ++n) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t got = recvfrom(socket_[i], buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (got < 0) break;
          std::lock_guard lock(mutex_);
          if (i == 0) {
            front_peer_ = from;
            have_front_peer_ = true;
          }
          take(i, std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), Clock::now());
        }
      }
    }
  }

  // A datagram arrived on socket `d` (so it travels in direction `d`).
  void take(int d, std::vector<uint8_t> bytes, Clock::time_point now) {
    Direction& dir = dir_[d];
    ++dir.counts.received;
    dir.counts.received_bytes += bytes.size();
    if (auto it = std::find(dir.drop_once.begin(), dir.drop_once.end(), bytes); it != dir.drop_once.end()) {
      dir.drop_once.erase(it);
      ++dir.counts.lost;
      return;
    }
    std::uniform_real_distribution<> chance(0, 1);
    if (chance(random_) < dir.shape.loss) {
      ++dir.counts.lost;
      return;
    }
    int copies = chance(random_) < dir.shape.duplicate ? 2 : 1;
    if (copies == 2) ++dir.counts.duplicated;
    for (int c = 0; c < copies; ++c) {
      auto wait = dir.shape.delay;
      if (dir.shape.jitter.count() > 0)
        wait += std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(0, dir.shape.jitter.count())(random_));
      dir.delayed.emplace(now + wait, Pending{bytes});
    }
  }

  void release(int d, Clock::time_point now) {
    Direction& dir = dir_[d];
    while (!dir.delayed.empty() && dir.delayed.begin()->first <= now) {
      std::vector<uint8_t> bytes = std::move(dir.delayed.begin()->second.bytes);
      dir.delayed.erase(dir.delayed.begin());
      if (dir.shape.bytes_per_second <= 0) {
        forward(d, bytes);
      } else if (dir.queued_bytes + bytes.size() > dir.shape.queue_bytes) {
        ++dir.counts.overflowed;
      } else {
        dir.queued_bytes += bytes.size();
        dir.queue.push_back(std::move(bytes));
      }
    }
    size_t at = 0;
    while (at < dir.queue.size() && dir.next_leave <= now) {
      std::vector<uint8_t>& bytes = dir.queue[at++];
      forward(d, bytes);
      dir.queued_bytes -= bytes.size();
      auto cost = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(bytes.size()) / dir.shape.bytes_per_second));
      dir.next_leave = std::max(dir.next_leave, now - std::chrono::milliseconds(1)) + cost;
    }
    dir.queue.erase(dir.queue.begin(), dir.queue.begin() + ptrdiff_t(at));
  }

  void forward(int d, const std::vector<uint8_t>& bytes) {
    if (d == 1 && !have_front_peer_) return;
    const sockaddr_in& to = d == 0 ? target_ : front_peer_;
    // Out of the other socket, so each peer sees the relay where it sent.
    if (sendto(socket_[1 - d], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      ++dir_[d].counts.sent;
  }

  sockaddr_in target_;
  sockaddr_in bound_[2]{};
  int socket_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below (the counts are read from other threads)
  std::mt19937_64 random_;
  Direction dir_[2];
  sockaddr_in front_peer_{};
  bool have_front_peer_ = false;
};

}  // namespace relay
