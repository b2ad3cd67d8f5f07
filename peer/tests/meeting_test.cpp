#include "meeting/meeting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count; g++ ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "pairing/pairing.h"
#include "support/meeting_standin.h"
#include "support/test_authority.h"
#include "support/link_harness.h"
#include "support/peer_fixture.h"
#include "support/rtc_fakes.h"
#include "support/temp_dir.h"

namespace peer {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace standin = peer_test::standin;
using namespace std::chrono_literals;
using peer_test::MeetingStandin;
using peer_test::TestPhone;

// A phone link with real clocks, pointed at a meeting URL: its Link on a
// loop of its own (run by connect_once on the test's thread, or by Loop on
// a thread of its own), a real store file, each store write made as it
// comes and its outcome handed back as the runtime does.
struct Desktop {
  peer_test::TempDir tmp;
  PeerConfig config;
  Identity identity = identity_from_key(generate_identity_key());
  std::shared_ptr<PeerStore> store{std::move(*PeerStore::open(tmp / "peers.sqlite3"))};
  testing::FakeRuntime runtime;
  testing::FakeStacks stacks;
  peer_test::HeldJobs pool;
  net::io_context io;
  std::unique_ptr<LinkLoop> loop;

  explicit Desktop(const std::string& url, std::chrono::milliseconds ping = 25s) {
    config.meeting_url = url;
    config.app_url = "https://app.example.test";
    config.vantry_name = "Studio";
    config.ping_interval = ping;
    config.reconnect_initial = 50ms;
    config.reconnect_max = 400ms;
  }

  PhoneRecord pair(const TestPhone& phone, std::string paired_at) {
    auto r = peer_test::paired_record(phone, 9, std::move(paired_at));
    EXPECT_TRUE(store->upsert_phone(r));
    return r;
  }

  // The Link, with the options' limits; before the loop runs.
  void attach(const MeetingOptions& options) {
    if (loop) return;
    LinkLoop::Outlets outlets{[this](std::vector<PeerEvent>& events) {
                                std::lock_guard guard(lock_);
                                for (const auto& e : events)
                                  if (const auto* changed = std::get_if<events::StatusChanged>(&e))
                                    status_ = changed->status;
                              },
                              [this](StoreWrite write) {
                                auto outcome = apply_store_write(*store, write.op);
                                if (!write.ticket) return;
                                loop->post([ticket = *write.ticket, outcome](Link& link, Instant now) {
                                  link.store_written(now, ticket, outcome);
                                });
                              },
                              [](ShellReply) {}};
    loop = std::make_unique<LinkLoop>(io, PeerClock{}, std::move(outlets));
    LinkParts parts{config,  identity, store->paired(),        std::make_shared<peer_test::NoLibrary>(),
                    store,   runtime,  stacks,                 pool,
                    options.timings, options.outgoing_limit, [] { return base::now_millis(); }};
    loop->attach(std::make_unique<Link>(std::move(parts)));
    std::lock_guard guard(lock_);
    status_ = loop->link().status();
  }

  // The status as last published.
  PeerStatus status() const {
    std::lock_guard guard(lock_);
    return status_;
  }

  // On the loop's thread: a signal for a stored phone, sealed and sent
  // while a connection is ready.
  static void signal(Link& link, const std::string& phone, const nlohmann::json& message) {
    link.rtc().link.send_signal(phone, message);
  }
  // Posted to the loop from the test's thread.
  void post_signal(const std::string& phone, const nlohmann::json& message) {
    loop->post([phone, message](Link& link, Instant) { signal(link, phone, message); });
  }
  // With the loop stopped: nothing waits to be written.
  bool nothing_to_write() { return !loop->link().meeting_next_transmit(); }

 private:
  mutable std::mutex lock_;
  PeerStatus status_;
};

MeetingOptions quick() {
  MeetingOptions o;
  o.timings.connect_limit = 1s;
  o.timings.read_limit = 600ms;
  o.timings.stable_after = 10s;
  return o;
}

// One attempt, run to its end on the test's thread; then, as the
// reconnect loop does, the attempt ends.
base::Status connect_once(Desktop& desktop, const MeetingOptions& options) {
  desktop.attach(options);
  desktop.loop->turn([](Link& link, Instant now) { link.meeting_attempt_begins(now); });
  std::optional<base::Status> result;
  net::co_spawn(desktop.io, run_meeting_connection(*desktop.loop, options),
                [&](std::exception_ptr error, base::Status status) {
                  result = error ? base::Status(base::fail("the connection threw")) : std::move(status);
                  desktop.io.stop();
                });
  desktop.io.run();
  desktop.io.restart();
  (void)desktop.loop->turn([&](Link& link, Instant now) { return link.meeting_attempt_ends(now, *result); });
  return *result;
}

// The reconnect loop on its own thread until the end of the test.
class Loop {
 public:
  Loop(Desktop& desktop, MeetingOptions options) : desktop_(desktop) {
    desktop.attach(options);
    net::co_spawn(desktop.io, run_meeting_loop(*desktop.loop, std::move(options)),
                  net::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr e) { ended_.set_value(e); }));
    thread_ = std::thread([this] { desktop_.io.run(); });
  }
  ~Loop() { (void)stop(); }
  // Cancels the loop; true when it ended within the time. The loop's
  // thread is joined: the test may then look at the Link.
  bool stop(std::chrono::milliseconds within = 2s) {
    if (!thread_.joinable()) return true;
    net::post(desktop_.io, [this] { stop_.emit(net::cancellation_type::terminal); });
    const bool ended = ended_future_.wait_for(within) == std::future_status::ready;
    desktop_.io.stop();
    thread_.join();
    desktop_.io.restart();
    return ended;
  }

 private:
  Desktop& desktop_;
  net::cancellation_signal stop_;
  std::promise<std::exception_ptr> ended_;
  std::future<std::exception_ptr> ended_future_ = ended_.get_future();
  std::thread thread_;
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds within = 5s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<nlohmann::json> after_auth(const peer_test::DesktopRecord& d) {
  auto all = d.messages();
  if (!all.empty() && all.front()["t"] == "auth") all.erase(all.begin());
  return all;
}

TEST(MeetingConnection, RegistersStoredPhonesThenRemovalsBeforeAnythingElse) {
  MeetingStandin server;
  Desktop link(server.url());
  TestPhone first, second, gone;
  link.pair(second, "2026-01-02T00:00:00.000Z");
  link.pair(first, "2026-01-01T00:00:00.000Z");
  link.pair(gone, "2026-01-03T00:00:00.000Z");
  ASSERT_TRUE(link.store->remove_phone(gone.device_id()));
  link.attach(quick());
  link.loop->turn([&](Link& l, Instant) { Desktop::signal(l, first.device_id(), {{"t", "early"}}); });
  EXPECT_TRUE(link.nothing_to_write()) << "no connection, no signal";

  Loop loop(link, quick());
  ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
  // From this thread, while the connection waits on its socket.
  link.post_signal(first.device_id(), {{"t", "ice"}, {"sid", "s1"}, {"candidate", nullptr}});
  ASSERT_TRUE(server.wait_for([](const auto& d) { return d.size() == 1 && after_auth(d[0]).size() == 4; }));

  const auto desktop = server.desktops()[0];
  EXPECT_EQ(desktop.auth_valid, true);
  EXPECT_EQ(desktop.vantry_id, link.identity.vantry_id);
  auto sent = after_auth(desktop);
  ASSERT_EQ(sent.size(), 4u);
  const nlohmann::json signal = sent.back();
  sent.pop_back();
  EXPECT_EQ(sent, (std::vector<nlohmann::json>{
                      {{"t", "pairing.add"}, {"phone", first.device_id()}, {"pub", first.id.public_key}},
                      {{"t", "pairing.add"}, {"phone", second.device_id()}, {"pub", second.id.public_key}},
                      {{"t", "pairing.remove"}, {"phone", gone.device_id()}},
                  }));
  EXPECT_EQ(signal["t"], "send");
  EXPECT_EQ(signal["to"], first.device_id());
  EXPECT_EQ(signal["kind"], "signal");
  EXPECT_TRUE(eventually([&] { return link.store->pending_removals()->empty(); }));
  EXPECT_TRUE(loop.stop());
  // The meeting point's STUN server, looked up for the connections.
  EXPECT_EQ(link.runtime.stun_lookups, (std::vector<std::pair<std::string, uint16_t>>{{"127.0.0.1", 3478}}));
}


// A port with nothing listening on it.
uint16_t closed_port() {
  net::io_context io;
  net::ip::tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

nlohmann::json text(const char* json) { return nlohmann::json::parse(json); }

struct FailureCase {
  const char* name;
  standin::Script script;
  std::string expected;  // empty: the attempt ends without failure
  bool prefix = false;   // `expected` begins the text
  std::chrono::milliseconds at_least{0};
  bool never_upgrade = false;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class MeetingFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MeetingFailures, EndTheAttemptWithTheirText) {
  const FailureCase& c = GetParam();
  peer_test::StandinOptions server_options;
  server_options.never_upgrade = c.never_upgrade;
  MeetingStandin server(server_options);
  server.push_script(c.script);
  Desktop link(server.url(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  const base::Status result = connect_once(link, quick());
  EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
  if (c.expected.empty()) {
    EXPECT_TRUE(result) << result.error().display();
  } else {
    ASSERT_FALSE(result);
    if (c.prefix) {
      EXPECT_EQ(result.error().display().substr(0, c.expected.size()), c.expected) << result.error().display();
    } else {
      EXPECT_EQ(result.error().display(), c.expected);
    }
  }
  TestPhone phone;
  link.pair(phone, "2026-01-01T00:00:00.000Z");
  Desktop::signal(link.loop->link(), phone.device_id(), {{"t", "late"}});
  EXPECT_TRUE(link.nothing_to_write()) << "the connection is gone";
}

const standin::Script kToReady = {standin::Challenge{}, standin::Auth{}, standin::Ready{}};
standin::Script to_ready_then(std::vector<standin::Step> more) {
  standin::Script s = kToReady;
  s.insert(s.end(), more.begin(), more.end());
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeetingFailures,
    ::testing::Values(
        FailureCase{"NoUpgrade", {}, "the meeting point didn't answer", false, 1s, true},
        FailureCase{"Silent", {}, "the meeting point stopped answering", false, 600ms},
        FailureCase{"PingsRestartTheWait",
                    {standin::Pings{6, 200ms}},
                    "the meeting point stopped answering",
                    false,
                    1500ms},
        FailureCase{"ChallengeNotJson", {standin::Text{"challenge?"}}, "bad message from the meeting point: ", true},
        FailureCase{"RefusedKeyBeforeChallenge", {standin::Close{4001}}, "the meeting point refused this vantry's key"},
        FailureCase{"CloseWithoutCodeDuringHandshake",
                    {standin::Close{}},
                    "the meeting point closed the connection (0)"},
        FailureCase{"StreamEndsDuringHandshake", {standin::Drop{}}, "the meeting point closed the connection"},
        // Read and dropped: the wait for the challenge goes on.
        FailureCase{"HugeHandshakeFrame",
                    {standin::Text{std::string(kMeetingMessageLimit + 1, 'x')}},
                    "the meeting point stopped answering",
                    false,
                    600ms},
        FailureCase{"ReplacedAfterReady",
                    to_ready_then({standin::Close{4000}}),
                    "another copy of this vantry connected to the meeting point"},
        FailureCase{"StreamEndsAfterReady", to_ready_then({standin::Drop{}}), ""},
        FailureCase{"SilenceAfterReady", kToReady, "the meeting point stopped answering", false, 300ms},
        FailureCase{"HugeFrameAfterReady",
                    to_ready_then({standin::Text{std::string(kMeetingMessageLimit + 1, 'x')}}),
                    "the meeting point stopped answering",
                    false,
                    300ms}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(MeetingConnection, UnreachableServerIsNamedWithTheClientsError) {
  Desktop link("ws://127.0.0.1:" + std::to_string(closed_port()));
  const base::Status result = connect_once(link, quick());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "can't reach the meeting point (Connection refused)");
}

TEST(MeetingConnection, AnswersTheChallengeWithASignatureAnOutsideVerifierAccepts) {
  MeetingStandin server;
  Desktop link(server.url());
  Loop loop(link, quick());
  ASSERT_TRUE(server.wait_for([](const auto& d) { return !d.empty() && d[0].auth_valid; }));
  const auto auth = server.desktops()[0].messages().at(0);
  EXPECT_EQ(server.desktops()[0].auth_valid, true);
  EXPECT_EQ(server.desktops()[0].texts.at(0).find(R"({"id":)"), 0u);  // keys in byte order, compact
  EXPECT_EQ(auth["role"], "vantry");
  EXPECT_EQ(auth["pub"], link.identity.public_key);
  // The outside check is no formality: another nonce fails it.
  EXPECT_FALSE(peer_test::standin_auth_valid(auth["id"], auth["pub"], auth["sig"], "another nonce"));
}

TEST(MeetingConnection, PingsAfterEachIntervalAndStaysUpWhileTheServerTalks) {
  MeetingStandin server;
  server.push_script(to_ready_then({standin::Pings{12, 50ms}}));
  Desktop link(server.url(), 100ms);
  Loop loop(link, quick());
  ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
  // Five intervals on the first connection, past the silence limit of
  // three: the server's pings keep it up.
  ASSERT_TRUE(server.wait_for([](const auto& d) { return after_auth(d[0]).size() >= 5; }));
  EXPECT_EQ(link.status().meeting, MeetingState::Connected);
  EXPECT_EQ(server.desktops().size(), 1u);
  const auto sent = after_auth(server.desktops()[0]);
  for (const auto& m : sent) EXPECT_EQ(m, text(R"({"t":"ping"})"));
  EXPECT_EQ(server.desktops()[0].texts.back(), R"({"t":"ping"})");
}

TEST(MeetingLoop, StopsPromptlyWhenCancelledConnectedOrAsleep) {
  MeetingStandin server;
  Desktop link(server.url());
  {
    Loop loop(link, quick());
    ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
    EXPECT_TRUE(loop.stop(2s));
  }
  Desktop offline("ws://127.0.0.1:" + std::to_string(closed_port()));
  {
    Loop loop(offline, quick());
    ASSERT_TRUE(eventually([&] { return offline.status().meeting == MeetingState::Offline; }));
    EXPECT_TRUE(loop.stop(2s));
  }
  // The server side saw the desktop go.
  EXPECT_TRUE(server.wait_for([](const auto& d) { return d.size() == 1 && !d[0].open; }));
}

TEST(MeetingLoop, AFloodOfUselessMessagesLeavesTheConnectionResponsive) {
  MeetingStandin server;
  Desktop link(server.url());
  TestPhone known;
  link.pair(known, "2026-01-01T00:00:00.000Z");
  Loop loop(link, quick());
  ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
  const std::string unknown(32, 'a');
  for (int i = 0; i < 1000; ++i) {
    server.push({{"t", "presence"}, {"id", unknown}, {"online", true}});
    server.push({{"t", "msg"}, {"from", unknown}, {"kind", i % 2 ? "signal" : "pair"}, {"body", "x.y.z"}});
    server.push({{"t", "msg"}, {"from", unknown}, {"kind", "pair"}, {"body", 5}});
  }
  server.push_text("[1,2");
  server.push_text(std::string(kMeetingMessageLimit - 100, ' ') + "{}");
  link.post_signal(known.device_id(), {{"t", "ice"}, {"sid", "still here"}, {"candidate", nullptr}});
  ASSERT_TRUE(server.wait_for([&](const auto& d) {
    for (const auto& m : after_auth(d[0]))
      if (m.value("kind", "") == "signal" && m.value("to", "") == known.device_id()) return true;
    return false;
  }));
  EXPECT_EQ(link.status().meeting, MeetingState::Connected);
  EXPECT_EQ(server.desktops().size(), 1u);
}

// A body the meeting point relays for a phone that is not paired, over the
// message limit: it used to end the connection, and with one after each
// log-in the desktop was off the meeting point nearly all the time. It is
// read and dropped, logged with its size, and the connection goes on.
TEST(MeetingConnection, AMessageOverTheLimitIsDroppedAndTheConnectionGoesOn) {
  MeetingStandin server;
  Desktop link(server.url());
  base::log::Capture log;
  Loop loop(link, quick());
  ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
  TestPhone stranger;
  const nlohmann::json huge = {{"t", "msg"}, {"from", stranger.device_id()}, {"kind", "pair"},
                               {"body", std::string(kMeetingMessageLimit + 10, 'x')}};
  const std::string huge_text = huge.dump();
  ASSERT_TRUE(server.push_text(huge_text));
  // A request after it is read and answered on the same connection.
  const nlohmann::json request = {{"t", "pair.request"}, {"reqId", "r1"}};
  ASSERT_TRUE(server.push({{"t", "msg"}, {"from", stranger.device_id()}, {"kind", "pair"}, {"body", request.dump()}}));
  ASSERT_TRUE(server.wait_for([&](const auto& d) {
    for (const auto& m : after_auth(d[0]))
      if (m.value("to", "") == stranger.device_id()) return true;
    return false;
  }));
  EXPECT_EQ(link.status().meeting, MeetingState::Connected);
  EXPECT_EQ(server.desktops().size(), 1u) << "no reconnect";
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(link.status().error, std::nullopt);
  const auto lines = log.messages("peer::meeting");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       fmt::format("a meeting-point message of {} bytes is more than the 1048576 read; dropped",
                                   huge_text.size())),
            1)
      << ::testing::PrintToString(lines);
}

// A hand-made meeting point's side of the log-in: the challenge, the
// desktop's auth (taken unchecked), ready.
void log_in(beast::websocket::stream<net::ip::tcp::socket>& ws) {
  ws.accept();
  ws.text(true);
  ws.write(net::buffer(std::string(R"({"t":"challenge","nonce":"n"})")));
  beast::flat_buffer auth;
  ws.read(auth);
  ws.write(net::buffer(std::string(R"({"t":"ready"})")));
}

// A meeting point that logs the desktop in, then only sends: pair requests
// whose answers the desktop can never write, since nothing is read.
TEST(MeetingConnection, EndsWhenTheServerStopsReadingAndKeepsSending) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  Desktop link("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1");
  std::atomic<bool> desktop_left = false;
  std::thread server([&] {
    beast::websocket::stream<net::ip::tcp::socket> ws(acceptor.accept());
    ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    log_in(ws);
    TestPhone stranger;
    const nlohmann::json body = {{"t", "pair.request"}, {"reqId", std::string(kEchoedReqIdLimit - 2, 'r')}};
    const std::string request =
        nlohmann::json{{"t", "msg"}, {"from", stranger.device_id()}, {"kind", "pair"}, {"body", body.dump()}}.dump();
    // Far more answers than the desktop keeps waiting.
    beast::error_code ec;
    for (size_t sent = 0; !ec && sent < 64 * kMeetingOutgoingLimit; sent += request.size())
      ws.write(net::buffer(request), ec);
    desktop_left = ec.failed();
  });
  MeetingOptions options = quick();
  options.outgoing_limit = 64 << 10;
  const base::Status result = connect_once(link, options);
  server.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the meeting point stopped reading");
  EXPECT_TRUE(desktop_left);
}

// Bytes the process has allocated now, as the address sanitizer or malloc counts them.
size_t allocated_now() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The flood at the real limit, over two connections: pair requests with the
// longest reqId echoed, and every thousandth with a reqId of nearly 1 MB,
// none of their answers read. Without the bounds each answer stays queued.
TEST(MeetingLoop, AServerThatNeverReadsItsAnswersCantGrowTheDesktopsMemory) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  // Accepted sockets take it: the desktop's writes stall at once.
  acceptor.set_option(net::socket_base::receive_buffer_size(4096));
  Desktop link("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1");
  TestPhone stranger;
  const auto pair_request = [&](size_t req_id_size) {
    const nlohmann::json body = {{"t", "pair.request"}, {"reqId", std::string(req_id_size, 'r')}};
    return nlohmann::json{{"t", "msg"}, {"from", stranger.device_id()}, {"kind", "pair"}, {"body", body.dump()}}.dump();
  };
  const std::string echoed = pair_request(kEchoedReqIdLimit - 2), huge = pair_request(kMeetingMessageLimit - 4096);
  constexpr int kConnections = 2;
  constexpr size_t kBudget = 256 << 20;  // written to each connection at most
  constexpr size_t kCeiling = 64 << 20;

  const size_t baseline = allocated_now();
  std::atomic<bool> flooding = true;
  std::atomic<size_t> peak = baseline;
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), allocated_now());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> left = 0;
  std::thread server([&] {
    for (int c = 0; c < kConnections; ++c) {
      beast::websocket::stream<net::ip::tcp::socket> ws(acceptor.accept());
      log_in(ws);
      beast::error_code ec;
      // Past the ceiling the test has failed: no need to go on.
      for (size_t sent = 0, n = 0; !ec && sent < kBudget && peak - baseline < kCeiling; ++n) {
        const std::string& request = n % 1000 == 999 ? huge : echoed;
        ws.write(net::buffer(request), ec);
        sent += request.size();
      }
      if (ec) ++left;
    }
  });
  {
    Loop loop(link, quick());
    server.join();
    EXPECT_TRUE(loop.stop());
  }
  flooding = false;
  sampler.join();
  EXPECT_EQ(left, kConnections);
  EXPECT_EQ(link.status().error, "the meeting point stopped reading");
  EXPECT_LT(peak - baseline, kCeiling) << "peak " << peak << " bytes above " << baseline;
}

struct TlsCase {
  const char* name;
  std::string alt_names;
  bool trust_test_authority;
  std::string expected;  // empty: reaches "ready"
};

std::ostream& operator<<(std::ostream& os, const TlsCase& c) { return os << c.name; }

class MeetingTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(MeetingTls, VerifiesTheChainAndTheHostName) {
  const TlsCase& c = GetParam();
  base_test::TestAuthority authority;
  const auto cert = authority.issue(c.alt_names);
  MeetingStandin server({cert.cert_pem, cert.key_pem, false});
  server.push_script(to_ready_then({standin::Close{4002}}));
  Desktop link(server.url("localhost"));
  MeetingOptions options = quick();
  if (c.trust_test_authority) options.extra_roots_pem.push_back(authority.pem());
  const base::Status result = connect_once(link, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), c.expected.empty() ? "the meeting point closed the connection (4002)" : c.expected);
  EXPECT_EQ(server.desktops().size(), c.expected.empty() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeetingTls,
    ::testing::Values(TlsCase{"TestAuthorityAndRightName", "DNS:localhost", true, ""},
                      TlsCase{"WrongName", "DNS:meet.example.test,IP:127.0.0.1", true,
                              "can't reach the meeting point (hostname mismatch)"},
                      TlsCase{"OnlyTheBuiltInRoots", "DNS:localhost", false,
                              "can't reach the meeting point (unable to get local issuer certificate)"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST(MeetingTlsConfig, BuiltInRootsLoadAndABadExtraRootIsRefused) {
  EXPECT_NE(meeting_tls_config({}), nullptr);
  MeetingOptions bad;
  bad.extra_roots_pem.push_back("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(meeting_tls_config(bad), nullptr);
}

// The stand-in program, driven through its standard input and output.
class StandinProgram {
 public:
  StandinProgram() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(PEER_MEETING_STANDIN), nullptr};
    if (posix_spawn(&pid_, PEER_MEETING_STANDIN, &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StandinProgram() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(from_);
  }
  void command(const nlohmann::json& c) {
    const std::string line = c.dump() + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line, or null after the time.
  nlohmann::json line(std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        auto j = nlohmann::json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Closes its input and waits for it to end.
  int finish() {
    close(to_);
    to_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

TEST(MeetingStandinProgram, SpeaksItsLineProtocol) {
  StandinProgram program;
  const auto listening = program.line();
  ASSERT_TRUE(listening.contains("port")) << listening;
  const uint16_t port = listening["port"];
  Desktop link("ws://127.0.0.1:" + std::to_string(port));
  TestPhone phone;
  link.pair(phone, "2026-01-01T00:00:00.000Z");
  Loop loop(link, quick());
  const std::string& id = link.identity.vantry_id;
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "auth"}, {"id", id}, {"valid", true}}));
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "desktop"},
                                            {"message", {{"t", "pairing.add"},
                                                         {"phone", phone.device_id()},
                                                         {"pub", phone.id.public_key}}}}));
  ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
  link.post_signal(phone.device_id(), {{"t", "ice"}, {"sid", "s1"}, {"candidate", nullptr}});
  const auto sent = program.line();
  EXPECT_EQ(sent["event"], "desktop");
  EXPECT_EQ(sent["message"]["to"], phone.device_id());
  EXPECT_EQ(sent["message"]["kind"], "signal");

  program.command({{"do", "away"}});
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "away"}}));
  ASSERT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Offline; }));
  program.command({{"do", "back"}});
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "back"}}));
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "auth"}, {"id", id}, {"valid", true}}));
  EXPECT_EQ(program.line()["message"]["t"], "pairing.add");
  EXPECT_TRUE(eventually([&] { return link.status().meeting == MeetingState::Connected; }));
  // A text to the desktop as it is: here a relayed pair request, which the desktop answers.
  const nlohmann::json relayed = {{"t", "msg"}, {"from", "d2"}, {"kind", "pair"}, {"body", R"({"t":"pair.request","reqId":"r"})"}};
  program.command({{"do", "send"}, {"text", relayed.dump()}});
  // The answer may be read and reported before the send is.
  auto first = program.line(), second = program.line();
  if (first["event"] != "sent") std::swap(first, second);
  EXPECT_EQ(first, (nlohmann::json{{"event", "sent"}, {"ok", true}}));
  EXPECT_EQ(second["message"]["to"], "d2");
  EXPECT_TRUE(loop.stop());
  const int status = program.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace peer
