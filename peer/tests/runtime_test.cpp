// The phone link's start-up and stop: what start_peer_thread returns, which
// addresses get a socket, its threads, how long dropping the last handle
// takes, and phones served on the real loop and pool.

#include <gtest/gtest.h>

#include <webrtc/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "base/time.h"
#include "rtc/rtc_routing.h"
#include "rtc/rtc_task.h"
#include "link/runtime.h"
#include "peer/crypto.h"
#include "peer/identity.h"
#include "support/meeting_standin.h"
#include "support/no_library.h"
#include "support/peer_fixture.h"
#include "support/rtc_fakes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using peer::testing::kOffer;
using peer_test::TempDir;

peer::PeerConfig config_in(const TempDir& tmp) {
  peer::PeerConfig c;
  c.identity_store = peer::IdentityStore::file(tmp / "identity.key");
  c.data_dir = tmp.path();
  c.meeting_url = "ws://127.0.0.1:9";
  c.app_url = "https://app.example.test/";
  c.vantry_name = "Studio";
  return c;
}

// The names of this process's threads, as the system keeps them (15 bytes).
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

peer::RuntimeSeams no_interfaces() {
  peer::RuntimeSeams seams;
  seams.interfaces = [] { return base::Result<std::vector<address>>(std::vector<address>{}); };
  return seams;
}

TEST(UsableLocalAddresses, LeavesOutWhatNoPhoneCanReach) {
  const std::pair<std::vector<const char*>, std::vector<const char*>> cases[] = {
      {{"192.168.1.20", "10.0.0.5"}, {"192.168.1.20", "10.0.0.5"}},
      {{"0.0.0.0", "127.0.0.1", "127.8.0.1", "169.254.3.4", "::", "::1", "fe80::1", "febf::2"}, {}},
      {{"192.168.1.20", "2001:db8::7", "192.168.1.20", "2001:db8::7"}, {"192.168.1.20", "2001:db8::7"}},
      {{"fec0::1", "169.253.255.255", "169.255.0.1"}, {"fec0::1", "169.253.255.255", "169.255.0.1"}},
  };
  for (const auto& [in, out] : cases) {
    std::vector<webrtc::IpAddress> listed, expected;
    for (const char* a : in) listed.push_back(*webrtc::IpAddress::parse(a));
    for (const char* a : out) expected.push_back(*webrtc::IpAddress::parse(a));
    EXPECT_EQ(peer::usable_local_addresses(listed), expected) << testing::PrintToString(in);
  }
}

// The phone link's threads running now: the loop's, the pool's, and the
// one Boost.Asio makes for the loop's name lookups (named as the loop's).
int link_threads() {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), "peer-runtime") +
                          std::count(names.begin(), names.end(), "peer-blocking"));
}
int pool_threads() {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), "peer-blocking"));
}
// link_threads() once it is `expected`, or after 5 s. A joined thread is
// still listed for a moment: the system reaps it after the join returns.
int link_threads_once(int expected) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (link_threads() != expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return link_threads();
}

TEST(PeerStart, BindsOneSocketPerUsableAddressAndStopsPromptly) {
  TempDir tmp;
  auto config = config_in(tmp);
  config.bind_loopback = true;
  auto seams = no_interfaces();
  // The loopback address an interface lists gets no socket of its own.
  seams.interfaces = [] {
    return base::Result<std::vector<address>>(
        std::vector<address>{make_address("127.0.0.1"), make_address("169.254.9.9"), make_address("fe80::5")});
  };
  std::vector<udp::endpoint> bound;
  seams.on_sockets = [&](const std::vector<udp::endpoint>& locals) { bound = locals; };

  const int before = link_threads();
  {
    auto made = peer::start_peer_thread(config, std::make_shared<peer_test::NoLibrary>(), seams);
    ASSERT_TRUE(made) << made.error().display();
    std::optional<peer::Peer> started = std::move(*made);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].address(), make_address("127.0.0.1"));
    EXPECT_NE(bound[0].port(), 0);
    EXPECT_EQ(started->status().vantry_name, "Studio");
    EXPECT_EQ(started->status().vantry_id.size(), 32u);
    // One loop thread (and Asio's for its lookups) and the pool's four; no
    // other thread of its own.
    EXPECT_EQ(pool_threads(), static_cast<int>(peer::kBlockingThreads));
    EXPECT_GE(link_threads(), before + 1 + static_cast<int>(peer::kBlockingThreads));
    EXPECT_LE(link_threads(), before + 2 + static_cast<int>(peer::kBlockingThreads));
    const auto names = thread_names();
    for (const char* gone : {"peer", "peer-rtc", "peer-rtc-comman", "peer-vantry-eve"})
      EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;

    // A second start of the same folder in this process installs nothing again.
    TempDir other;
    auto second = peer::start_peer_thread(config_in(other), std::make_shared<peer_test::NoLibrary>(), no_interfaces());
    ASSERT_TRUE(second) << second.error().display();
    // The phone link's crypto set is the stack's default from the first start on.
    EXPECT_EQ(webrtc::default_crypto_provider().dtls.debug_text(), "CryptoDtlsProvider");

    std::optional<peer::Peer> copy = *started;  // copies share one runtime: only the last stops it
    started.reset();
    EXPECT_TRUE(copy->pairing_start()) << "still running";
    const auto t0 = std::chrono::steady_clock::now();
    copy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  // Every thread of both was joined at the stop.
  EXPECT_EQ(link_threads_once(before), before);
  // The socket went with the runtime: the port can be bound again.
  boost::asio::io_context io;
  udp::socket again(io);
  again.open(udp::v4());
  boost::system::error_code ec;
  again.bind(bound[0], ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A runtime started for real around fake connection stacks, with phones
// served on its loop and pool as their data channels would reach it.
struct ServedPhones : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<peer_test::RescanLibrary> core = std::make_shared<peer_test::RescanLibrary>();
  std::vector<peer_test::TestPhone> phones{5};
  std::vector<std::shared_ptr<peer::testing::StackScript>> scripts;
  std::unique_ptr<peer::PeerRuntime> runtime;

  void SetUp() override {
    core->set_keys({"a"});
    for (const auto& phone : phones)
      ASSERT_TRUE(peer_test::store_paired_phone(tmp / "peers.sqlite3", peer_test::paired_record(phone)));
    auto seams = no_interfaces();
    seams.stacks = std::make_shared<peer::testing::FakeStacks>();
    auto store = peer::PeerStore::open(tmp / "peers.sqlite3");
    ASSERT_TRUE(store) << store.error().display();
    runtime = std::make_unique<peer::PeerRuntime>(config_in(tmp), peer::identity_from_key(peer::generate_identity_key()),
                                                  core, std::shared_ptr<peer::PeerStore>(std::move(*store)),
                                                  std::move(seams));
    ASSERT_TRUE(runtime->start());
    for (size_t i = 0; i < phones.size(); ++i) {
      scripts.push_back(on_loop([&](peer::Link& link, peer::Instant now) {
        return peer::testing::open_served_connection(link.rtc(), phones[i].device_id(), sid(i), now);
      }));
      send(i, R"({"t":"hello","v":1})");
    }
    for (size_t i = 0; i < phones.size(); ++i) ASSERT_EQ(wait_for_ctl(i, 1, 5s).size(), 1u) << "hello " << i;
  }

  // A held read would keep a pool thread from its stop.
  void TearDown() override { core->stop_holding(); }

  static std::string sid(size_t i) { return fmt::format("s{}", i); }

  // Runs `f` on the loop and waits for its value.
  template <class F>
  auto on_loop(F f) -> std::invoke_result_t<F&, peer::Link&, peer::Instant> {
    using R = std::invoke_result_t<F&, peer::Link&, peer::Instant>;
    std::promise<R> answer;
    runtime->loop().post([&](peer::Link& link, peer::Instant now) {
      if constexpr (std::is_void_v<R>) {
        f(link, now);
        answer.set_value();
      } else {
        answer.set_value(f(link, now));
      }
    });
    return answer.get_future().get();
  }
  void send(size_t phone, const std::string& text) {
    on_loop([&](peer::Link& link, peer::Instant now) { peer::testing::send_ctl(link.rtc(), sid(phone), text, now); });
  }
  // The texts written on the phone's "ctl", once there are `count` of them
  // (or `limit` passed).
  std::vector<std::string> wait_for_ctl(size_t phone, size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      for (auto& text : on_loop([&](peer::Link&, peer::Instant) { return peer::testing::take_ctl(*scripts[phone]); }))
        got.push_back(std::move(text));
      if (got.size() < count) std::this_thread::sleep_for(5ms);
    }
    return got;
  }
};

// Four phones flood rescans and fill the pool with their own reads; a fifth
// phone's "library.get" starts as soon as a thread is free, ahead of the
// others' reads that were waiting before it. Counted in rounds of reads the
// test lets go: it is answered in the second, where a first-come pool would
// keep it past the third.
TEST_F(ServedPhones, FloodingRescansHoldUpNoOtherPhone) {
  constexpr int kThreads = static_cast<int>(peer::kBlockingThreads);
  core->set_phase(vantry_core::Phase::Processing);  // the rescan waits its whole 30 s
  core->hold_reads();
  for (size_t i = 0; i < 4; ++i) {
    send(i, R"({"t":"library.get","id":1})");
    send(i, R"({"t":"library.get","id":2})");
    for (uint32_t id = 10; id < 60; ++id) send(i, fmt::format(R"({{"t":"rescan","id":{}}})", id));
  }
  ASSERT_TRUE(core->wait_for_reads(kThreads, 5s)) << "every pool thread in a read";
  send(4, R"({"t":"library.get","id":7})");
  core->let_go(kThreads);
  ASSERT_TRUE(core->wait_for_reads(2 * kThreads, 5s));
  EXPECT_TRUE(wait_for_ctl(4, 1, 100ms).empty()) << "its own read is still held";
  core->let_go(2 * kThreads);
  const auto answer = wait_for_ctl(4, 1, 10s);
  ASSERT_EQ(answer.size(), 1u) << "answered in the second round";
  EXPECT_TRUE(answer[0].starts_with(R"({"id":7,"library":)")) << answer[0];
  core->stop_holding();
  EXPECT_EQ(core->rescans(), 1) << "one rescan for the whole desktop";
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(wait_for_ctl(i, 2, 10s).size(), 2u) << "the reads of phone " << i;
}

// The stop waits for no rescan, and for no body longer than its own time.
TEST_F(ServedPhones, ClosingDuringARescanEndsWithinOneSecond) {
  core->set_phase(vantry_core::Phase::Processing);
  for (size_t i = 0; i < phones.size(); ++i) send(i, R"({"t":"rescan","id":3})");
  const auto started = std::chrono::steady_clock::now() + 5s;
  while (core->rescans() == 0 && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(core->rescans(), 1);
  core->set_library_time(200ms);
  send(0, R"({"t":"library.get","id":4})");  // a body running at the stop
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pool_threads(), static_cast<int>(peer::kBlockingThreads));
  const auto t0 = std::chrono::steady_clock::now();
  runtime.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(link_threads_once(0), 0) << "every thread joined";
}

// A resolver whose lookups return only once the test lets them go (or
// after 5 s, so that a stop that waited for them fails instead of hanging).
struct HeldResolver {
  struct Shared {
    std::mutex lock;  // guards all
    std::condition_variable changed;
    int asked = 0;
    int returned = 0;
    bool released = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  peer::NameResolver resolver() const {
    return [shared = shared](const std::string&) -> base::Result<peer::Addresses> {
      std::unique_lock guard(shared->lock);
      ++shared->asked;
      shared->changed.notify_all();
      shared->changed.wait_for(guard, 5s, [&] { return shared->released; });
      ++shared->returned;
      shared->changed.notify_all();
      return peer::Addresses{make_address("127.0.0.1")};
    };
  }
  bool wait_asked(int count) {
    std::unique_lock guard(shared->lock);
    return shared->changed.wait_for(guard, 5s, [&] { return shared->asked >= count; });
  }
  void release() {
    std::lock_guard guard(shared->lock);
    shared->released = true;
    shared->changed.notify_all();
  }
  bool wait_returned(int count) {
    std::unique_lock guard(shared->lock);
    return shared->changed.wait_for(guard, 10s, [&] { return shared->returned >= count; });
  }
};

int lookup_threads() {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), "peer-lookup"));
}

// The meeting point's host, the STUN server and a phone's ".local" name are
// all being looked up, and no lookup returns: the stop takes no longer for
// it, every thread of the phone link is joined, and the lookups end on
// their own later without touching what has gone.
TEST(PeerStop, EndsWithinASecondWhateverALookupDoes) {
  TempDir tmp;
  auto config = config_in(tmp);
  config.meeting_url = "ws://meeting.example.test:9";
  HeldResolver held;
  auto seams = no_interfaces();
  seams.resolver = held.resolver();
  seams.stacks = std::make_shared<peer::testing::FakeStacks>();
  auto store = peer::PeerStore::open(tmp / "peers.sqlite3");
  ASSERT_TRUE(store) << store.error().display();
  const int before = link_threads();
  auto runtime = std::make_unique<peer::PeerRuntime>(config, peer::identity_from_key(peer::generate_identity_key()),
                                                     std::make_shared<peer_test::NoLibrary>(),
                                                     std::shared_ptr<peer::PeerStore>(std::move(*store)),
                                                     std::move(seams));
  ASSERT_TRUE(runtime->start());
  std::promise<void> asked;
  runtime->loop().post([&](peer::Link& link, peer::Instant now) {
    peer::handle_rtc_command(link.rtc(), peer::rtc::IceServers{{{{"urls", "stun:stun.example.test:3478"}}}}, now);
    (void)peer::testing::open_served_connection(link.rtc(), "phone-a", "s1", now);
    peer::handle_rtc_command(link.rtc(), peer::rtc::Candidate{"phone-a", "s1", "candidate:1 1 udp 1 x.local 700 typ host"}, now);
    asked.set_value();
  });
  asked.get_future().wait();
  ASSERT_TRUE(held.wait_asked(3)) << "the meeting point, the STUN server and the .local name";

  const auto t0 = std::chrono::steady_clock::now();
  runtime.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(link_threads(), before) << "the loop and the pool joined";
  EXPECT_GE(lookup_threads(), 3) << "the lookups go on, on their own";

  held.release();
  ASSERT_TRUE(held.wait_returned(3));
  // None twice in a row: a listing taken while one thread ends can miss another.
  const auto until = std::chrono::steady_clock::now() + 5s;
  int left = -1;
  for (int none = 0; none < 2 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    left = lookup_threads();
    none = left == 0 ? none + 1 : 0;
  }
  EXPECT_EQ(left, 0);
}

TEST(PeerStart, FailuresNameWhatFailed) {
  {  // an identity that cannot be read
    TempDir tmp;
    std::filesystem::create_directory(tmp / "identity.key");
    auto started = peer::start_peer_thread(config_in(tmp), std::make_shared<peer_test::NoLibrary>(), no_interfaces());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().display().starts_with("loading the vantry identity: ")) << started.error().display();
  }
  {  // a store that cannot be opened: its own error, without a context of ours
    TempDir tmp;
    std::filesystem::create_directory(tmp / "peers.sqlite3");
    auto started = peer::start_peer_thread(config_in(tmp), std::make_shared<peer_test::NoLibrary>(), no_interfaces());
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().display().starts_with("loading")) << started.error().display();
    EXPECT_FALSE(started.error().display().starts_with("starting")) << started.error().display();
  }
  {  // the interfaces cannot be listed: the start succeeds without sockets
    TempDir tmp;
    auto seams = no_interfaces();
    seams.interfaces = [] { return base::Result<std::vector<address>>(base::fail("no interfaces")); };
    std::optional<size_t> bound;
    seams.on_sockets = [&](const std::vector<udp::endpoint>& locals) { bound = locals.size(); };
    auto started = peer::start_peer_thread(config_in(tmp), std::make_shared<peer_test::NoLibrary>(), seams);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(bound, 0u);
  }
}

TEST(PeerStart, ThePairingSweepEndsAnExpiredCode) {
  TempDir tmp;
  auto config = config_in(tmp);
  config.pairing_code_ttl = 300ms;
  auto started = peer::start_peer_thread(config, std::make_shared<peer_test::NoLibrary>(), no_interfaces());
  ASSERT_TRUE(started) << started.error().display();
  auto events = started->subscribe();
  ASSERT_TRUE(started->pairing_start());
  peer::PeerEvent event;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended && events.recv_until(deadline, event) == base::RecvStatus::Ok)
    if (auto* e = std::get_if<peer::events::PairingEnded>(&event)) ended = e->reason == peer::PairingEndReason::Expired;
  EXPECT_TRUE(ended);
}

TEST(PeerStart, APairedPhonesOfferIsAnsweredOverTheMeetingPoint) {
  TempDir tmp;
  peer_test::MeetingStandin standin;
  standin.set_default_script({peer_test::standin::Challenge{}, peer_test::standin::Auth{},
                              peer_test::standin::Ready{nlohmann::json::array()}});
  auto config = config_in(tmp);
  config.meeting_url = standin.url();
  config.bind_loopback = true;
  const peer_test::TestPhone phone;
  const peer::PhoneRecord record = peer_test::paired_record(phone);
  ASSERT_TRUE(peer_test::store_paired_phone(tmp / "peers.sqlite3", record));

  auto made = peer::start_peer_thread(config, std::make_shared<peer_test::NoLibrary>(), no_interfaces());
  ASSERT_TRUE(made) << made.error().display();
  std::optional<peer::Peer> started = std::move(*made);
  ASSERT_TRUE(peer_test::meeting_connected(*started));
  // The phone's offer, sealed and relayed as the meeting point relays it.
  const std::string vantry_id = started->status().vantry_id;
  const nlohmann::json offer = {{"t", "offer"}, {"sid", "s1"}, {"sdp", kOffer}, {"ts", base::now_millis()}};
  const std::array<uint8_t, 12> iv{1, 2, 3};
  ASSERT_TRUE(standin.push(phone.relayed_signal(record.k, vantry_id, offer.dump(), iv)));

  const auto identity = peer::load_identity_file(tmp / "identity.key");  // the key the link signs with
  ASSERT_TRUE(identity) << identity.error().display();
  const auto desktop_key = *peer::parse_phone_public_key(identity->public_key);
  std::vector<nlohmann::json> signals;
  const auto opened = [&](const std::vector<peer_test::DesktopRecord>& desktops) {
    signals.clear();
    for (const auto& m : desktops.back().messages()) {
      if (m.value("t", "") != "send" || m.value("kind", "") != "signal") continue;
      EXPECT_EQ(m["to"], phone.device_id());
      auto text = peer::open_signal(record.k, desktop_key, vantry_id, phone.device_id(), m["body"].get<std::string>());
      if (text) signals.push_back(nlohmann::json::parse(*text));
    }
    return std::any_of(signals.begin(), signals.end(),
                       [](const auto& s) { return s["t"] == "ice" && s["candidate"].is_null(); });
  };
  ASSERT_TRUE(standin.wait_for(opened)) << testing::PrintToString(signals.size());
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.front()["t"], "answer");
  EXPECT_EQ(signals.front()["sid"], "s1");
  // The loopback socket the phone link bound is the answer's host candidate.
  EXPECT_NE(signals.front()["sdp"].get<std::string>().find(" 127.0.0.1 "), std::string::npos) << signals.front().dump();
  EXPECT_EQ(signals.back()["t"], "ice");
  EXPECT_TRUE(signals.back()["candidate"].is_null());

  const auto t0 = std::chrono::steady_clock::now();
  started.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

}  // namespace
