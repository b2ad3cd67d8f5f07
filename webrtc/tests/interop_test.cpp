// Interop with a browser nobody here wrote: Debian's chromium, driven by
// playwright-core, inside a network namespace of the test's own. Each test
// runs itself again under `unshare -n`; inside, the namespace has loopback
// and a veth pair whose both ends stay inside (chromium gathers candidates
// only on the interface of the default route, and loopback never is one).
// The test program runs our stack on real UDP sockets; the driver's pipes
// carry offer and answer. Every run has hard time limits and ends its own
// processes by id.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webrtc/rtc.h"

extern char** environ;

using namespace webrtc;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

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

// Outside the namespace: run this test again inside a new one.
void run_in_namespace() {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  ASSERT_TRUE(std::filesystem::exists(kDriverDir / "node_modules" / "playwright-core"))
      << "run npm ci in " << kDriverDir;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Child c = Child::start({"unshare", "-n", "--", self, filter}, {std::string(kInner) + "=1"});
  ASSERT_GT(c.pid, 0);
  // Pass the inner run's output through.
  std::string text;
  char buf[4096];
  auto deadline = Clock::now() + 180s;
  for (;;) {
    pollfd p{c.out, POLLIN, 0};
    if (Clock::now() >= deadline) break;
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
  }
  int status = c.finish(Clock::now() + 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

void set_up_network() {
  int rc = std::system(
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
      "ip link set v1 up && ip link set v0 up && ip route add default via 10.99.0.2 dev v0");
  ASSERT_EQ(rc, 0);
}

// The browser through the driver, and our stack on one UDP socket.
class Session {
 public:
  explicit Session(bool mdns, IceTimings timings = {}) : timings_(timings) {
    std::vector<std::string> argv = {"node", (kDriverDir / "driver.mjs").string()};
    if (mdns) argv.push_back("--mdns");
    driver_ = Child::start(argv);
    fcntl(driver_.out, F_SETFL, O_NONBLOCK);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kLocalIp, &a.sin_addr);
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    local_ = *SocketAddress::parse(std::string(kLocalIp) + ":" + std::to_string(ntohs(a.sin_port)));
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
      ADD_FAILURE() << "no answer from the page to " << expression;
      return nullptr;
    }
    json reply = replies_[id];
    if (reply.contains("error")) {
      ADD_FAILURE() << expression << ": " << reply["error"].get<std::string>();
      return nullptr;
    }
    return reply["result"];
  }

  // Makes our stack, answers `offer` (after `tamper`) and hands the answer to the page.
  base::Result<sdp::Offer> answer(std::string offer_text) {
    auto offer = sdp::parse_offer(offer_text);
    if (!offer) return offer;
    RtcConfig config;
    config.send_buffer_limit = 1048576;
    config.ice = timings_;
    auto made = Rtc::create(std::move(config), Clock::now());
    if (!made) return tl::unexpected(made.error());
    rtc_ = std::move(*made);
    if (auto ok = rtc_->add_local_candidate(*host_candidate(local_, "udp")); !ok) return tl::unexpected(ok.error());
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
      drive(now);
      auto wake = std::min(deadline, now + 20ms);
      if (rtc_ && next_ < wake) wake = std::max(now, next_);
      int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count());
      pollfd fds[2] = {{udp_, POLLIN, 0}, {driver_.out, POLLIN, 0}};
      poll(fds, 2, std::max(ms, 0));
      read_udp();
      read_driver();
    }
    return true;
  }

  Rtc& rtc() { return *rtc_; }
  const std::vector<RtcEvent>& events() const { return events_; }
  const std::vector<json>& page_events() const { return page_events_; }
  const std::optional<std::string>& failure() const { return failure_; }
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
        send(*t);
      } else if (auto* e = std::get_if<RtcEvent>(&*out)) {
        events_.push_back(std::move(*e));
      } else {
        next_ = std::get<Instant>(*out);
        break;
      }
    }
  }

  void send(const Transmit& t) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.destination.port);
    std::memcpy(&to.sin_addr, t.destination.ip.bytes.data(), 4);
    (void)!sendto(udp_, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
      Input input{Clock::now(), source, local_, {buf, size_t(n)}};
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

  IceTimings timings_;
  Child driver_;
  int udp_ = -1;
  SocketAddress local_;
  std::unique_ptr<Rtc> rtc_;
  Instant next_{};
  std::vector<RtcEvent> events_;
  std::optional<std::string> failure_;
  std::string pending_;
  bool ready_ = false;
  int next_id_ = 0;
  std::map<int, json> replies_;
  std::vector<json> page_events_;
};

#define INTEROP_TEST(name)                  \
  void name##_inside();                     \
  TEST(Interop, name) {                     \
    if (!std::getenv(kInner)) {             \
      run_in_namespace();                   \
      return;                               \
    }                                       \
    set_up_network();                       \
    if (HasFatalFailure()) return;          \
    name##_inside();                        \
  }                                         \
  void name##_inside()

std::string offer_of(Session& s) {
  EXPECT_TRUE(s.wait_ready()) << "the driver did not start";
  json offer = s.eval("rtc.offer()");
  return offer.is_string() ? offer.get<std::string>() : std::string();
}

bool ice_connected_on_both_sides(Session& s) {
  return s.pump_until([&] { return s.rtc().ice_state() == IceState::Connected && s.page_event("ice", "connected"); },
                      20s);
}

}  // namespace

INTEROP_TEST(IceConnectsToChromiumOverHostCandidates) {
  Session s(false);
  std::string text = offer_of(s);
  ASSERT_NE(text.find("typ host"), std::string::npos) << text;
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_FALSE(offer->candidates.empty());
  EXPECT_TRUE(ice_connected_on_both_sides(s)) << s.failure().value_or("");
  EXPECT_FALSE(s.ice_state_seen(IceState::Disconnected));
}

INTEROP_TEST(IceConnectsToChromiumThroughPeerReflexiveCandidatesBehindMdns) {
  Session s(true);
  std::string text = offer_of(s);
  ASSERT_NE(text.find(".local"), std::string::npos) << text;
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_TRUE(offer->candidates.empty());  // hidden names are not addresses
  EXPECT_TRUE(ice_connected_on_both_sides(s)) << s.failure().value_or("");
}

INTEROP_TEST(ATamperedIcePasswordNeverConnects) {
  IceTimings timings;
  timings.connect_timeout = 6s;
  Session s(false, timings);
  std::string text = offer_of(s);
  auto at = text.find("a=ice-pwd:");
  ASSERT_NE(at, std::string::npos);
  char& c = text[at + 10];
  c = c == 'A' ? 'B' : 'A';
  auto offer = s.answer(text);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_TRUE(s.pump_until([&] { return s.ice_state_seen(IceState::Disconnected); }, 15s));
  EXPECT_FALSE(s.ice_state_seen(IceState::Connected));
  EXPECT_FALSE(std::any_of(s.events().begin(), s.events().end(),
                           [](const RtcEvent& e) { return std::holds_alternative<event::Connected>(e); }));
}
