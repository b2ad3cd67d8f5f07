// The phone link's start-up and stop: what start_peer_thread returns, which
// addresses get a socket, and how long dropping the last handle takes.

#include <gtest/gtest.h>

#include <webrtc/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/rtc_fakes.h"
#include "rtc_routing.h"
#include "runtime.h"
#include "base/time.h"
#include "peer/crypto.h"
#include "peer/identity.h"
#include "support/meeting_standin.h"
#include "support/peer_fixture.h"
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
  std::atomic<bool> got_stop = false;
  seams.rtc = [&](peer::RtcState&, peer::RtcInbox& in) {
    while (!in.closed()) {
      auto input = in.wait(std::chrono::steady_clock::now() + 100ms);
      auto* command = input ? std::get_if<peer::RtcCommand>(&*input) : nullptr;
      if (command && std::holds_alternative<peer::rtc::Stop>(*command)) {
        got_stop = true;
        return;
      }
    }
  };

  {
    auto made = peer::start_peer_thread(config, std::make_shared<peer_test::NoLibrary>(), seams);
    ASSERT_TRUE(made) << made.error().display();
    std::optional<peer::Peer> started = std::move(*made);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].address(), make_address("127.0.0.1"));
    EXPECT_NE(bound[0].port(), 0);
    EXPECT_EQ(started->status().vantry_name, "Studio");
    EXPECT_EQ(started->status().vantry_id.size(), 32u);

    // A second start of the same folder in this process installs nothing again.
    TempDir other;
    auto second = peer::start_peer_thread(config_in(other), std::make_shared<peer_test::NoLibrary>(), no_interfaces());
    ASSERT_TRUE(second) << second.error().display();
    // The phone link's crypto set is the stack's default from the first start on.
    EXPECT_EQ(webrtc::default_crypto_provider().dtls.debug_text(), "CryptoDtlsProvider");

    std::optional<peer::Peer> copy = *started;  // copies share one runtime: only the last stops it
    started.reset();
    EXPECT_FALSE(got_stop);
    const auto t0 = std::chrono::steady_clock::now();
    copy.reset();
    EXPECT_TRUE(got_stop);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  // The socket went with the runtime: the port can be bound again.
  boost::asio::io_context io;
  udp::socket again(io);
  again.open(udp::v4());
  boost::system::error_code ec;
  again.bind(bound[0], ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(PeerStart, AConnectionTaskSlowToStopDoesNotHoldUpTheStop) {
  TempDir tmp;
  auto seams = no_interfaces();
  auto released = std::make_shared<std::atomic<bool>>(false);
  seams.rtc = [released](peer::RtcState&, peer::RtcInbox&) {
    while (!*released) std::this_thread::sleep_for(10ms);
  };
  auto made = peer::start_peer_thread(config_in(tmp), std::make_shared<peer_test::NoLibrary>(), seams);
  ASSERT_TRUE(made) << made.error().display();
  std::optional<peer::Peer> started = std::move(*made);
  auto events = started->subscribe();
  const auto t0 = std::chrono::steady_clock::now();
  started.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  // Only the task is left running: the threads feeding it were joined, and
  // the event stream ended although the task still holds the shared state.
  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "peer-rtc"), 1);
  for (const char* gone : {"peer-rtc-comman", "peer-vantry-eve", "peer-runtime"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  peer::PeerEvent event;
  auto read = base::RecvStatus::Ok;
  while (read == base::RecvStatus::Ok) read = events.recv_for(0ms, event);  // what came before the stop
  EXPECT_EQ(read, base::RecvStatus::Closed);

  *released = true;
  const auto task_running = [] {
    const auto now = thread_names();
    return std::count(now.begin(), now.end(), "peer-rtc") != 0;
  };
  for (const auto end = std::chrono::steady_clock::now() + 5s; task_running() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(task_running());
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

// The bridge is joined at the stop, so it must end when either side goes,
// however quiet the core is.
TEST(CoreEventBridge, ForwardsInOrderAndEndsWhenEitherSideGoes) {
  using vantry_core::CoreEvent;
  {
    auto core = base::channel<CoreEvent>();
    peer::RtcInbox inbox;
    core.first.send(CoreEvent::library_changed());
    core.first.send(CoreEvent::status_changed({}));
    auto done = std::async(std::launch::async, [rx = std::move(core.second), &inbox]() mutable {
      peer::bridge_core_events(std::move(rx), inbox);
    });
    std::vector<CoreEvent::Kind> kinds;
    while (kinds.size() < 2) {
      auto input = inbox.wait(std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(input);
      kinds.push_back(std::get<CoreEvent>(*input).kind);
    }
    EXPECT_EQ(kinds, (std::vector{CoreEvent::Kind::LibraryChanged, CoreEvent::Kind::Status}));
    core.first = base::Sender<CoreEvent>();  // the core drops its subscribers
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  {
    auto core = base::channel<CoreEvent>();
    peer::RtcInbox inbox;
    auto done = std::async(std::launch::async, [rx = std::move(core.second), &inbox]() mutable {
      peer::bridge_core_events(std::move(rx), inbox);
    });
    inbox.close();  // the connection task ended; the core stays silent
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
