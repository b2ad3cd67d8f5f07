#pragma once
// The harness of the interop tests and the throughput benchmark: Debian's
// chromium driven by playwright-core (driver.mjs, page.js) inside a network
// namespace made for the run, and our stack on a real UDP socket. The
// namespace has loopback and a veth pair whose both ends stay inside:
// chromium gathers candidates only on the interface of the default route,
// and loopback never is one. Offer and answer travel the driver's pipes.
// Every run has hard time limits and ends its own processes by id.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "udp_relay.h"
#include "webrtc/rtc.h"

extern char** environ;

namespace interop {

using namespace webrtc;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// SHA-256, fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(std::span<const uint8_t> d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string hex() {
    uint8_t out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    std::string text;
    for (uint8_t b : out) text += fmt::format("{:02x}", b);
    return text;
  }

 private:
  EVP_MD_CTX* ctx_;
};

constexpr const char* kInner = "WEBRTC_INTEROP_INNER";
constexpr const char* kLocalIp = "10.99.0.1";
const std::filesystem::path kDriverDir = WEBRTC_INTEROP_DIR;

// Starts a child in its own process group with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  static Child start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    Child c;
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&c.pid, argv[0].c_str(), &actions, &attr, args.data(), env.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(to_child[0]);
    close(from_child[1]);
    c.in = to_child[1];
    c.out = from_child[0];
    return c;
  }

  // Waits until `deadline` for the child to end; then kills its group. Returns the wait status.
  int finish(Clock::time_point deadline) {
    if (in >= 0) close(in);
    in = -1;
    int status = 0;
    while (pid > 0) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (Clock::now() >= deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      usleep(20000);
    }
    if (pid > 0) kill(-pid, SIGKILL);  // anything it left behind
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
    return status;
  }
};

// Runs `self` with `args` again inside a new network namespace, with
// WEBRTC_INTEROP_INNER set, for at most `limit`; its exit status (-1 when it
// could not start or was killed) and its output.
inline int rerun_in_namespace(const std::vector<std::string>& args, std::string& output, Duration limit) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {"unshare", "-n", "--", self};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c = Child::start(argv, {std::string(kInner) + "=1"});
  if (c.pid <= 0) return -1;
  char buf[4096];
  auto deadline = Clock::now() + limit;
  bool killed = true;
  while (Clock::now() < deadline) {
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(c.out, buf, sizeof buf);
      if (n <= 0) {
        killed = false;
        break;
      }
      output.append(buf, size_t(n));
    }
  }
  int status = c.finish(Clock::now() + 5s);
  if (killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline bool inside_namespace() { return std::getenv(kInner) != nullptr; }

// Loopback and the veth pair; false when they cannot be made.
inline bool set_up_network() {
  return 0 == std::system(
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
      "ip link set v1 up && ip link set v0 up && ip route add default via 10.99.0.2 dev v0");
}

// The browser through the driver, and our stack on one UDP socket.
class Session {
 public:
  // With `path`, chromium reaches us only through a relay that spoils the
  // path that way (toward_target: chromium to us; toward_front_peer: us to
  // chromium); our answer names the relay, and we never send to chromium's
  // own candidates.
  explicit Session(bool mdns, IceTimings timings = {}, std::optional<std::pair<relay::Shape, relay::Shape>> path = {},
                   uint32_t seed = 1)
      : timings_(timings) {
    std::vector<std::string> argv = {"node", (kDriverDir / "driver.mjs").string()};
    if (mdns) argv.push_back("--mdns");
    driver_ = Child::start(argv);
    fcntl(driver_.out, F_SETFL, O_NONBLOCK);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kLocalIp, &a.sin_addr);
    // 1 MiB each way, as the phone link's sockets have.
    int size = 1 << 20;
    setsockopt(udp_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    local_ = *SocketAddress::parse(std::string(kLocalIp) + ":" + std::to_string(ntohs(a.sin_port)));
    if (path) relay_ = std::make_unique<relay::UdpRelay>(kLocalIp, a, path->first, path->second, seed);
  }

  ~Session() {
    if (driver_.in >= 0) {
      std::string quit = "{\"quit\":true}\n";
      (void)!write(driver_.in, quit.data(), quit.size());
    }
    driver_.finish(Clock::now() + 10s);
    close(udp_);
  }

  bool wait_ready() {
    return pump_until([&] { return ready_; }, 60s);
  }

  // Evaluates an expression in the page; the result, or null on an error or timeout.
  json eval(const std::string& expression, Duration limit = 30s) {
    int id = ++next_id_;
    std::string line = json{{"id", id}, {"eval", expression}}.dump() + "\n";
    if (write(driver_.in, line.data(), line.size()) != ssize_t(line.size())) return nullptr;
    if (!pump_until([&] { return replies_.count(id) > 0; }, limit)) {
      last_error_ = "no answer from the page to " + expression;
      return nullptr;
    }
    json reply = replies_[id];
    if (reply.contains("error")) {
      last_error_ = expression + ": " + reply["error"].get<std::string>();
      return nullptr;
    }
    return reply["result"];
  }

  // Makes our stack, answers `offer` (after `tamper`) and hands the answer to the page.
  base::Result<sdp::Offer> answer(std::string offer_text) {
    if (relay_) offer_text = without_candidates(offer_text);
    auto offer = sdp::parse_offer(offer_text);
    if (!offer) return offer;
    RtcConfig config;
    config.send_buffer_limit = 1048576;
    config.ice = timings_;
    config.transport = [scheduling = scheduling_](TransportConfig c, Instant now) {
      c.scheduling = scheduling;
      return Transport::create(std::move(c), now);
    };
    auto made = Rtc::create(std::move(config), Clock::now(), std::chrono::system_clock::now());
    if (!made) return tl::unexpected(made.error());
    rtc_ = std::move(*made);
    if (auto ok = rtc_->add_local_candidate(*host_candidate(advertised(), "udp")); !ok)
      return tl::unexpected(ok.error());
    auto answer = rtc_->accept_offer(*offer);
    if (!answer) return tl::unexpected(answer.error());
    if (eval("rtc.answer(" + json(*answer).dump() + ")") != true) return base::fail("the page refused the answer");
    return offer;
  }

  // Runs both sides until `done` holds or `limit` passes.
  template <class F>
  bool pump_until(F done, Duration limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      ++turns_;
      drive(now);
      auto wake = std::min(deadline, now + 20ms);
      if (rtc_ && next_ < wake) wake = std::max(now, next_);
      // Rounded up: a wait of under a millisecond truncated to 0 would spin
      // until it is over.
      int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
      short udp_events = short(POLLIN | (outbox_.empty() ? 0 : POLLOUT));
      pollfd fds[2] = {{udp_, udp_events, 0}, {driver_.out, POLLIN, 0}};
      poll(fds, 2, std::max(ms, 0));
      flush();
      read_udp();
      read_driver();
    }
    return true;
  }

  // For the connection answer() makes next.
  void set_scheduling(StreamScheduling scheduling) { scheduling_ = scheduling; }
  Rtc& rtc() { return *rtc_; }
  relay::UdpRelay* relay() { return relay_.get(); }
  // Rounds of pump_until so far: an idle session waits in poll() instead of
  // spinning, so this grows by about one per 20 ms when nothing happens.
  uint64_t turns() const { return turns_; }
  const std::vector<RtcEvent>& events() const { return events_; }
  const std::vector<json>& page_events() const { return page_events_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // What went wrong in the last eval that returned null.
  const std::string& last_error() const { return last_error_; }
  std::vector<WriteResult> write_results_;
  bool has_event(auto pred) const { return std::any_of(events_.begin(), events_.end(), pred); }
  bool ice_state_seen(IceState state) const {
    for (const auto& e : events_)
      if (auto* s = std::get_if<event::IceStateChanged>(&e); s && s->state == state) return true;
    return false;
  }
  bool page_event(const std::string& key, const std::string& value) const {
    for (const auto& e : page_events_)
      if (e.contains(key) && e[key] == value) return true;
    return false;
  }

 private:
  void drive(Clock::time_point now) {
    drive_once(now);
    // A failed connection wants no more wake-ups; without this the last
    // deadline stays in the past and pump_until polls with no timeout.
    if (failure_) next_ = Instant::max();
  }

  void drive_once(Clock::time_point now) {
    if (!rtc_ || failure_) return;
    if (now >= next_) {
      if (auto ok = rtc_->handle_timeout(now); !ok) failure_ = ok.error().display();
    }
    for (int i = 0; i < 4096 && !failure_; ++i) {
      auto out = rtc_->poll_output();
      if (!out) {
        failure_ = out.error().display();
        break;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        batch_.push_back(std::move(*t));
      } else if (auto* e = std::get_if<RtcEvent>(&*out)) {
        events_.push_back(std::move(*e));
      } else {
        next_ = std::get<Instant>(*out);
        if (serve()) continue;  // writes show up as transmits on the next poll
        break;
      }
    }
    release_batch();
  }

  // Sends what one drive polled. The drive whose packets made a range's
  // buffered amount reach 0 holds the range's last DATA chunk in its last
  // DTLS datagram; when asked, the relay loses that one.
  void release_batch() {
    if (drop_tail_ && range_left_ == 0 && relay_ && rtc_->buffered_amount(channels_["bytes"]) == 0) {
      auto last = std::find_if(batch_.rbegin(), batch_.rend(), [](const Transmit& t) { return is_dtls_datagram(t.bytes); });
      if (last != batch_.rend()) {
        relay_->drop_once(1, last->bytes);
        drop_tail_ = false;
      }
    }
    for (Transmit& t : batch_) send(std::move(t));
    batch_.clear();
  }

  // Our side of the scenarios: every message comes back on its channel,
  // except the commands on "ctl" ("cmd:send N": N bytes on "bytes", then
  // their SHA-256 on "ctl"; "cmd:expect N": hash the next N bytes of
  // "bytes" and answer with the SHA-256; "cmd:frames N": N frames of 16 KiB
  // on "bytes" as the phone link's byte-range sender writes them, then
  // "done" on "ctl" once they have drained from "bytes").
  bool serve() {
    bool progress = served_ < events_.size();
    for (; served_ < events_.size(); ++served_) {
      const RtcEvent& e = events_[served_];
      if (auto* o = std::get_if<event::ChannelOpened>(&e)) channels_[o->label] = o->id;
      auto* d = std::get_if<event::ChannelData>(&e);
      if (!d) continue;
      std::string text(d->data.begin(), d->data.end());
      if (!d->binary && text.rfind("cmd:send ", 0) == 0) {
        send_left_ = std::stoull(text.substr(9));
        send_at_ = 0;
        send_hash_.emplace();
      } else if (!d->binary && text.rfind("cmd:range ", 0) == 0) {
        // "cmd:range N D": N bytes in frames of 16 KiB; D = 1 loses the last datagram.
        size_t space = text.find(' ', 10);
        range_left_ = std::stoull(text.substr(10, space - 10));
        drop_tail_ = space != std::string::npos && text.substr(space + 1) == "1";
      } else if (!d->binary && text.rfind("cmd:frames ", 0) == 0) {
        frames_left_ = std::stoull(text.substr(11));
      } else if (!d->binary && text.rfind("cmd:expect ", 0) == 0) {
        expect_left_ = std::stoull(text.substr(11));
        expect_hash_.emplace();
      } else if (d->binary && expect_hash_ && expect_left_ > 0) {
        expect_hash_->add(d->data);
        expect_left_ -= std::min<uint64_t>(expect_left_, d->data.size());
        if (expect_left_ == 0) {
          std::string h = expect_hash_->hex();
          queue_.push_back({channels_["ctl"], false, std::vector<uint8_t>(h.begin(), h.end())});
          expect_hash_.reset();
        }
      } else {
        queue_.push_back({d->id, d->binary, d->data});
      }
    }
    while (!queue_.empty()) {
      auto& [id, binary, data] = queue_.front();
      auto r = rtc_->write(id, data, binary);
      if (r.outcome == WriteOutcome::NotNow) break;
      write_results_.push_back(r);
      queue_.pop_front();
      progress = true;
    }
    progress |= send_frames();
    while (send_hash_ && send_left_ > 0 && rtc_->buffered_amount(channels_["bytes"]) < (1u << 20)) {
      std::vector<uint8_t> piece(std::min<uint64_t>(send_left_, 65536));
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t((send_at_ + i) * 7);
      auto r = rtc_->write(channels_["bytes"], piece, true);
      if (r.outcome == WriteOutcome::NotNow) break;
      if (r.outcome == WriteOutcome::Failed) {
        // A phone that hangs up mid-transfer ends it; anything else is a fault.
        if (!rtc_->channel_open(channels_["bytes"])) {
          send_hash_.reset();
          send_left_ = 0;
          return progress;
        }
        failure_ = "bulk write failed: " + r.error;
        return false;
      }
      progress = true;
      send_hash_->add(piece);
      send_at_ += piece.size();
      send_left_ -= piece.size();
      if (send_left_ == 0) {
        std::string h = send_hash_->hex();
        queue_.push_back({channels_["ctl"], false, std::vector<uint8_t>(h.begin(), h.end())});
        send_hash_.reset();
      }
    }
    return progress;
  }

  // The byte-range sender's rules: a frame while at most 262143 bytes wait
  // on both channels together; "done" once everything written on "bytes"
  // up to the last frame has left it.
  bool send_frames() {
    bool progress = false;
    uint16_t ctl = channels_["ctl"], bytes = channels_["bytes"];
    if (done_at_ && frames_written_ - std::min(frames_written_, rtc_->buffered_amount(bytes)) >= *done_at_) {
      queue_.push_back({ctl, false, std::vector<uint8_t>{'d', 'o', 'n', 'e'}});
      done_at_.reset();
      progress = true;
    }
    while (range_left_ > 0 && rtc_->buffered_amount(ctl) + rtc_->buffered_amount(bytes) <= 262143) {
      std::vector<uint8_t> frame(std::min<uint64_t>(range_left_, 16384), uint8_t(range_left_));
      auto r = rtc_->write(bytes, frame, true);
      if (r.outcome == WriteOutcome::NotNow) break;
      if (r.outcome == WriteOutcome::Failed) {
        failure_ = "frame write failed: " + r.error;
        return false;
      }
      progress = true;
      range_left_ -= frame.size();
    }
    while (frames_left_ > 0 && rtc_->buffered_amount(ctl) + rtc_->buffered_amount(bytes) <= 262143) {
      std::vector<uint8_t> frame(16384, uint8_t(frames_left_));
      auto r = rtc_->write(bytes, frame, true);
      if (r.outcome == WriteOutcome::NotNow) break;
      if (r.outcome == WriteOutcome::Failed) {
        failure_ = "frame write failed: " + r.error;
        return false;
      }
      progress = true;
      frames_written_ += frame.size();
      if (--frames_left_ == 0) done_at_ = frames_written_;
    }
    return progress;
  }

  // Our candidate: the socket, or the relay in front of it (to our stack
  // the relay's front is where datagrams arrive).
  SocketAddress advertised() const {
    SocketAddress a = local_;
    if (relay_) a.port = relay_->front_port();
    return a;
  }

  static std::string without_candidates(const std::string& sdp) {
    std::string out;
    size_t at = 0;
    while (at < sdp.size()) {
      size_t end = sdp.find('\n', at);
      end = end == std::string::npos ? sdp.size() : end + 1;
      if (sdp.compare(at, 12, "a=candidate:") != 0) out.append(sdp, at, end - at);
      at = end;
    }
    return out;
  }

  // Sends at once, or queues behind what the socket could not take yet.
  void send(Transmit t) {
    if (outbox_.empty() && try_send(t)) return;
    outbox_.push_back(std::move(t));
  }

  bool try_send(const Transmit& t) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.destination.port);
    std::memcpy(&to.sin_addr, t.destination.ip.bytes.data(), 4);
    ssize_t n = sendto(udp_, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n >= 0 || (errno != EAGAIN && errno != ENOBUFS);
  }

  void flush() {
    while (!outbox_.empty() && try_send(outbox_.front())) outbox_.pop_front();
  }

  void read_udp() {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (!rtc_ || failure_) continue;
      SocketAddress source;
      std::memcpy(source.ip.bytes.data(), &from.sin_addr, 4);
      source.port = ntohs(from.sin_port);
      Input input{Clock::now(), source, advertised(), {buf, size_t(n)}};
      if (!rtc_->accepts(input)) continue;
      if (auto ok = rtc_->handle_input(input); !ok) failure_ = ok.error().display();
      drive(Clock::now());
    }
  }

  void read_driver() {
    char buf[65536];
    for (;;) {
      ssize_t n = read(driver_.out, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, size_t(n));
    }
    size_t at;
    while ((at = pending_.find('\n')) != std::string::npos) {
      json line = json::parse(pending_.substr(0, at), nullptr, false);
      pending_.erase(0, at + 1);
      if (line.is_discarded()) continue;
      if (line.contains("ready")) ready_ = true;
      else if (line.contains("event")) page_events_.push_back(line["event"]);
      else if (line.contains("id")) replies_[line["id"].get<int>()] = line;
    }
  }

  struct Queued {
    uint16_t id;
    bool binary;
    std::vector<uint8_t> data;
  };
  size_t served_ = 0;
  std::map<std::string, uint16_t> channels_;
  std::deque<Queued> queue_;
  uint64_t send_left_ = 0;
  uint64_t send_at_ = 0;
  std::optional<Sha256> send_hash_;
  uint64_t frames_left_ = 0;
  uint64_t range_left_ = 0;
  bool drop_tail_ = false;
  std::vector<Transmit> batch_;  // polled in this drive, not yet sent
  size_t frames_written_ = 0;
  std::optional<size_t> done_at_;
  StreamScheduling scheduling_ = StreamScheduling::RoundRobin;
  uint64_t expect_left_ = 0;
  std::optional<Sha256> expect_hash_;

  std::deque<Transmit> outbox_;
  IceTimings timings_;
  Child driver_;
  int udp_ = -1;
  SocketAddress local_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<relay::UdpRelay> relay_;  // between chromium and udp_, when asked for
  Instant next_{};
  uint64_t turns_ = 0;
  std::vector<RtcEvent> events_;
  std::optional<std::string> failure_;
  std::string pending_;
  bool ready_ = false;
  int next_id_ = 0;
  std::map<int, json> replies_;
  std::string last_error_;
  std::vector<json> page_events_;
};


}  // namespace interop
