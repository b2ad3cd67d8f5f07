#include "meeting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "support/meeting_standin.h"
#include "support/test_authority.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace standin = peer_test::standin;
using namespace std::chrono_literals;
using peer_test::MeetingStandin;
using peer_test::TestPhone;

// A phone link with real clocks, pointed at a meeting URL.
struct Link {
  peer_test::TempDir tmp;
  base::Receiver<RtcCommand> rtc;
  std::shared_ptr<PeerShared> shared;

  explicit Link(const std::string& url, std::chrono::milliseconds ping = 25s) {
    PeerConfig config;
    config.meeting_url = url;
    config.app_url = "https://app.example.test";
    config.vantry_name = "Studio";
    config.ping_interval = ping;
    config.reconnect_initial = 50ms;
    config.reconnect_max = 400ms;
    auto [tx, rx] = base::channel<RtcCommand>();
    rtc = std::move(rx);
    shared = std::make_shared<PeerShared>(std::move(config), identity_from_key(generate_identity_key()),
                                          std::make_shared<peer_test::NoLibrary>(),
                                          std::move(*PeerStore::open(tmp / "peers.sqlite3")), std::move(tx), PeerClock{});
  }

  PhoneRecord pair(const TestPhone& phone, std::string paired_at) {
    PhoneRecord r{phone.device_id(), "Phone", phone.id.public_key, {}, std::move(paired_at), std::nullopt};
    r.k.fill(9);
    EXPECT_TRUE(shared->store().upsert_phone(r));
    return r;
  }
};

MeetingOptions quick() {
  MeetingOptions o;
  o.timings.connect_limit = 1s;
  o.timings.read_limit = 600ms;
  o.timings.stable_after = 10s;
  return o;
}

// One attempt, run to its end on a strand of its own.
base::Status connect_once(PeerShared& shared, const MeetingOptions& options) {
  net::io_context io;
  auto result = net::co_spawn(net::make_strand(io), run_meeting_connection(shared, options), net::use_future);
  io.run();
  return result.get();
}

// The reconnect loop on its own thread until the end of the test.
class Loop {
 public:
  Loop(std::shared_ptr<PeerShared> shared, MeetingOptions options) : strand_(net::make_strand(io_)) {
    net::co_spawn(strand_, run_meeting_loop(std::move(shared), std::move(options)),
                  net::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr e) { ended_.set_value(e); }));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Loop() { (void)stop(); }
  // Cancels the loop; true when it ended within the time.
  bool stop(std::chrono::milliseconds within = 2s) {
    if (!thread_.joinable()) return true;
    net::post(strand_, [this] { stop_.emit(net::cancellation_type::terminal); });
    const bool ended = ended_future_.wait_for(within) == std::future_status::ready;
    if (!ended) io_.stop();
    thread_.join();
    return ended;
  }

 private:
  net::io_context io_;
  net::strand<net::io_context::executor_type> strand_;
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
  Link link(server.url());
  TestPhone first, second, gone;
  link.pair(second, "2026-01-02T00:00:00.000Z");
  link.pair(first, "2026-01-01T00:00:00.000Z");
  link.pair(gone, "2026-01-03T00:00:00.000Z");
  ASSERT_TRUE(link.shared->store().remove_phone(gone.device_id()));
  EXPECT_FALSE(link.shared->send_to_meeting({{"t", "send"}, {"to", "x"}, {"kind", "pair"}, {"body", "early"}}));

  auto events = link.shared->subscribe();
  Loop loop(link.shared, quick());
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  // From this thread, while the connection waits on its socket.
  EXPECT_TRUE(link.shared->send_to_meeting({{"t", "send"}, {"to", first.device_id()}, {"kind", "pair"}, {"body", "b"}}));
  ASSERT_TRUE(server.wait_for([](const auto& d) { return d.size() == 1 && after_auth(d[0]).size() == 4; }));

  const auto desktop = server.desktops()[0];
  EXPECT_EQ(desktop.auth_valid, true);
  EXPECT_EQ(desktop.vantry_id, link.shared->identity().vantry_id);
  EXPECT_EQ(after_auth(desktop),
            (std::vector<nlohmann::json>{
                {{"t", "pairing.add"}, {"phone", first.device_id()}, {"pub", first.id.public_key}},
                {{"t", "pairing.add"}, {"phone", second.device_id()}, {"pub", second.id.public_key}},
                {{"t", "pairing.remove"}, {"phone", gone.device_id()}},
                {{"t", "send"}, {"to", first.device_id()}, {"kind", "pair"}, {"body", "b"}},
            }));
  EXPECT_TRUE(eventually([&] { return link.shared->store().pending_removals()->empty(); }));
  const auto commands = peer_test::drain(link.rtc);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<rtc::IceServers>(commands[0]).servers,
            (std::vector<nlohmann::json>{{{"urls", "stun:127.0.0.1:3478"}}}));
  EXPECT_TRUE(loop.stop());
  EXPECT_FALSE(link.shared->send_to_meeting({{"t", "send"}}));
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
  Link link(server.url(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  const base::Status result = connect_once(*link.shared, quick());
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
  EXPECT_FALSE(link.shared->send_to_meeting({{"t", "send"}}));  // the slot is empty again
}

const standin::Script kToReady = {standin::Challenge{}, standin::Auth{}, standin::Ready{}};
standin::Script to_ready_then(std::vector<standin::Step> more) {
  standin::Script s = kToReady;
  s.insert(s.end(), more.begin(), more.end());
  return s;
}
standin::Script challenge_then(std::vector<standin::Step> more) {
  standin::Script s = {standin::Challenge{}, standin::Auth{}};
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
        FailureCase{"BytesRestartTheWaitToo",
                    {standin::Binary{"x"}, standin::Wait{400ms}, standin::Binary{"y"}, standin::Wait{400ms},
                     standin::Binary{"z"}},
                    "the meeting point stopped answering",
                    false,
                    1300ms},
        FailureCase{"NotAChallenge", {standin::Text{R"({"t":"hello","nonce":"n"})"}}, "expected a challenge"},
        FailureCase{"ChallengeWithoutNonce", {standin::Text{R"({"t":"challenge"})"}}, "expected a challenge"},
        FailureCase{"NonceNotText", {standin::Text{R"({"t":"challenge","nonce":7})"}}, "expected a challenge"},
        FailureCase{"ChallengeNotAnObject", {standin::Text{R"(["challenge"])"}}, "expected a challenge"},
        FailureCase{"ChallengeNotJson", {standin::Text{"challenge?"}}, "bad message from the meeting point: ", true},
        FailureCase{"RefusedKeyBeforeChallenge", {standin::Close{4001}}, "the meeting point refused this vantry's key"},
        FailureCase{"RefusedKeyAfterAuth",
                    challenge_then({standin::Close{4001}}),
                    "the meeting point refused this vantry's key"},
        FailureCase{"ErrorWithCode",
                    challenge_then({standin::Text{R"({"t":"error","code":"suspended"})"}}),
                    "the meeting point refused this vantry (suspended)"},
        FailureCase{"ErrorWithoutCode",
                    challenge_then({standin::Text{R"({"t":"error"})"}}),
                    "the meeting point refused this vantry (error)"},
        FailureCase{"ErrorWithNumberCode",
                    challenge_then({standin::Text{R"({"t":"error","code":12})"}}),
                    "the meeting point refused this vantry (error)"},
        FailureCase{"NeitherReadyNorError",
                    challenge_then({standin::Text{R"({"t":"welcome"})"}}),
                    "expected ready from the meeting point"},
        FailureCase{"AnswerNotJson",
                    challenge_then({standin::Text{"{"}}),
                    "bad message from the meeting point: ",
                    true},
        FailureCase{"ReplacedCodeDuringHandshake",
                    {standin::Challenge{}, standin::Close{4000}},
                    "the meeting point closed the connection (4000)"},
        FailureCase{"CloseWithoutCodeDuringHandshake",
                    {standin::Close{}},
                    "the meeting point closed the connection (0)"},
        FailureCase{"StreamEndsDuringHandshake", {standin::Drop{}}, "the meeting point closed the connection"},
        FailureCase{"HugeHandshakeFrame",
                    {standin::Text{std::string(kMeetingMessageLimit + 1, 'x')}},
                    "meeting point connection failed: ",
                    true},
        FailureCase{"ReplacedAfterReady",
                    to_ready_then({standin::Close{4000}}),
                    "another copy of this vantry connected to the meeting point"},
        FailureCase{"OtherCodeAfterReady",
                    to_ready_then({standin::Text{"not json"}, standin::Text{R"({"t":7})"}, standin::Close{4002}}),
                    "the meeting point closed the connection (4002)"},
        FailureCase{"StreamEndsAfterReady", to_ready_then({standin::Drop{}}), ""},
        FailureCase{"SilenceAfterReady", kToReady, "the meeting point stopped answering", false, 300ms},
        FailureCase{"HugeFrameAfterReady",
                    to_ready_then({standin::Text{std::string(kMeetingMessageLimit + 1, 'x')}}),
                    "meeting point connection failed: ",
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(MeetingConnection, UnreachableServerIsNamedWithTheClientsError) {
  Link link("ws://127.0.0.1:" + std::to_string(closed_port()));
  const base::Status result = connect_once(*link.shared, quick());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "can't reach the meeting point (Connection refused)");
}

TEST(MeetingConnection, AnswersTheChallengeWithASignatureAnOutsideVerifierAccepts) {
  MeetingStandin server;
  Link link(server.url());
  Loop loop(link.shared, quick());
  ASSERT_TRUE(server.wait_for([](const auto& d) { return !d.empty() && d[0].auth_valid; }));
  const auto auth = server.desktops()[0].messages().at(0);
  EXPECT_EQ(server.desktops()[0].auth_valid, true);
  EXPECT_EQ(server.desktops()[0].texts.at(0).find(R"({"id":)"), 0u);  // keys in byte order, compact
  EXPECT_EQ(auth["role"], "vantry");
  EXPECT_EQ(auth["pub"], link.shared->identity().public_key);
  // The outside check is no formality: another nonce fails it.
  EXPECT_FALSE(peer_test::standin_auth_valid(auth["id"], auth["pub"], auth["sig"], "another nonce"));
}

TEST(MeetingConnection, PingsAfterEachIntervalAndStaysUpWhileTheServerTalks) {
  MeetingStandin server;
  server.push_script(to_ready_then({standin::Pings{12, 50ms}}));
  Link link(server.url(), 100ms);
  Loop loop(link.shared, quick());
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  // Five intervals, past the silence limit of three: the server's pings keep it up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(link.shared->status().meeting, MeetingState::Connected);
  const auto sent = after_auth(server.desktops()[0]);
  ASSERT_GE(sent.size(), 3u);
  for (const auto& m : sent) EXPECT_EQ(m, text(R"({"t":"ping"})"));
  EXPECT_EQ(server.desktops()[0].texts.back(), R"({"t":"ping"})");
}

TEST(MeetingLoop, KeepsTheLastErrorWhileReconnectingAndClearsItOnReady) {
  MeetingStandin server;
  server.push_script(challenge_then({standin::Text{R"({"t":"error","code":"busy"})"}}));
  server.push_script({standin::Wait{200ms}, standin::Challenge{}, standin::Auth{}, standin::Ready{}});
  Link link(server.url());
  auto events = link.shared->subscribe();
  Loop loop(link.shared, quick());
  std::vector<std::pair<MeetingState, std::optional<std::string>>> seen;
  PeerEvent e;
  while ((seen.empty() || seen.back().first != MeetingState::Connected) &&
         events.recv_for(5s, e) == base::RecvStatus::Ok)
    if (const auto* s = std::get_if<events::StatusChanged>(&e)) seen.emplace_back(s->status.meeting, s->status.error);
  const std::string refused = "the meeting point refused this vantry (busy)";
  EXPECT_EQ(seen, (std::vector<std::pair<MeetingState, std::optional<std::string>>>{
                      {MeetingState::Connecting, std::nullopt},
                      {MeetingState::Offline, refused},
                      {MeetingState::Connecting, refused},
                      {MeetingState::Connected, std::nullopt},
                  }));
}

TEST(MeetingBackoffRule, DoublesToTheCapAndRestartsOnlyAfterALongReadyConnection) {
  MeetingBackoff b(1s, 30s, 10s);
  struct Step {
    bool ready;
    std::chrono::milliseconds lasted;
    std::chrono::milliseconds sleep;
  };
  const Step steps[] = {
      {false, 0ms, 1s},   {false, 0ms, 2s},    {false, 0ms, 4s},       {false, 0ms, 8s},   {false, 0ms, 16s},
      {false, 0ms, 30s},  {false, 0ms, 30s},   {true, 11s, 1s},        {false, 0ms, 2s},   {true, 9s, 4s},
      {true, 10s, 8s},    {false, 60s, 16s},   {true, 10'001ms, 1s},   {true, 11s, 1s},
  };
  for (const Step& s : steps) EXPECT_EQ(b.after_attempt(s.ready, s.lasted), s.sleep) << s.lasted.count();
}

// Times at which the loop began each attempt.
std::vector<std::chrono::steady_clock::time_point> attempt_starts(base::Receiver<PeerEvent>& events, size_t count) {
  std::vector<std::chrono::steady_clock::time_point> out;
  PeerEvent e;
  while (out.size() < count && events.recv_for(5s, e) == base::RecvStatus::Ok)
    if (const auto* s = std::get_if<events::StatusChanged>(&e); s && s->status.meeting == MeetingState::Connecting)
      out.push_back(std::chrono::steady_clock::now());
  return out;
}

TEST(MeetingLoop, WaitsLongerAfterEachFailureAndAfterAStableConnectionStartsOver) {
  MeetingStandin server;
  for (int i = 0; i < 3; ++i) server.push_script({standin::Close{4002}});
  server.push_script(to_ready_then({standin::Wait{300ms}, standin::Close{4002}}));
  server.set_default_script({standin::Close{4002}});
  Link link(server.url());  // 50 ms doubling to 400 ms
  auto events = link.shared->subscribe();
  MeetingOptions options = quick();
  options.timings.stable_after = 200ms;
  Loop loop(link.shared, options);
  const auto starts = attempt_starts(events, 7);
  ASSERT_EQ(starts.size(), 7u);
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t i = 1; i < starts.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]));
  // Sleeps 50, 100, 200, then the stable connection (300 ms up): 50, 100, 200.
  const std::chrono::milliseconds sleeps[] = {50ms, 100ms, 200ms, 350ms, 100ms, 200ms};
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], sleeps[i]) << i;
  // Doubling on would have slept 400 ms after the stable connection.
  EXPECT_LT(gaps[3], 300ms + 400ms);
  EXPECT_LT(gaps[4], 400ms);
}

TEST(MeetingLoop, SendingWorksOnlyWhileReady) {
  MeetingStandin server;
  server.push_script({standin::Challenge{}, standin::Auth{}, standin::Wait{150ms}, standin::Ready{},
                      standin::Wait{200ms}, standin::Close{4002}});
  server.set_default_script({standin::Wait{10s}});
  Link link(server.url());
  Loop loop(link.shared, quick());
  ASSERT_TRUE(server.wait_for([](const auto& d) { return !d.empty() && d[0].auth_valid; }));
  EXPECT_FALSE(link.shared->send_to_meeting({{"t", "send"}, {"to", "a"}, {"kind", "pair"}, {"body", "1"}}));
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  EXPECT_TRUE(link.shared->send_to_meeting({{"t", "send"}, {"to", "a"}, {"kind", "pair"}, {"body", "2"}}));
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Offline; }));
  EXPECT_FALSE(link.shared->send_to_meeting({{"t", "send"}, {"to", "a"}, {"kind", "pair"}, {"body", "3"}}));
  const auto sent = after_auth(server.desktops()[0]);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "2");
}

TEST(MeetingLoop, StopsPromptlyWhenCancelledConnectedOrAsleep) {
  MeetingStandin server;
  Link link(server.url());
  {
    Loop loop(link.shared, quick());
    ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
    EXPECT_TRUE(loop.stop(2s));
    EXPECT_FALSE(link.shared->send_to_meeting({{"t", "send"}}));
  }
  Link offline("ws://127.0.0.1:" + std::to_string(closed_port()));
  {
    Loop loop(offline.shared, quick());
    ASSERT_TRUE(eventually([&] { return offline.shared->status().meeting == MeetingState::Offline; }));
    EXPECT_TRUE(loop.stop(2s));
  }
  // The server side saw the desktop go.
  EXPECT_TRUE(server.wait_for([](const auto& d) { return d.size() == 1 && !d[0].open; }));
}

// Desktop traffic through the stand-in, as a phone sees it.
class PhoneSocket {
 public:
  PhoneSocket(uint16_t port, const std::string& device_id) : ws_(io_) {
    net::ip::tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/v1/phones/" + device_id + "/connect");
  }
  void send(const nlohmann::json& m) { ws_.write(net::buffer(m.dump())); }
  nlohmann::json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  net::io_context io_;
  beast::websocket::stream<net::ip::tcp::socket> ws_;
};

TEST(MeetingLoop, RelaysPairAndSignalMessagesAndPresence) {
  MeetingStandin server;
  Link link(server.url());
  TestPhone phone;
  const PhoneRecord stored = link.pair(phone, "2026-01-01T00:00:00.000Z");
  auto events = link.shared->subscribe();
  Loop loop(link.shared, quick());
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  (void)peer_test::drain(link.rtc);

  PhoneSocket socket(server.port(), phone.device_id());
  // Coming online touches the stored phone's last-seen time.
  ASSERT_TRUE(eventually([&] { return (*link.shared->store().get_phone(phone.device_id()))->last_seen_at.has_value(); }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : peer_test::drain(events))
      if (std::holds_alternative<events::PhonesChanged>(e)) return true;
    return false;
  }));

  // A pair request without its fields is denied back to the phone.
  socket.send({{"t", "send"}, {"to", link.shared->identity().vantry_id}, {"kind", "pair"},
               {"body", R"({"t":"pair.request","reqId":3})"}});
  const auto deny = socket.read();
  EXPECT_EQ(deny["t"], "msg");
  EXPECT_EQ(deny["from"], link.shared->identity().vantry_id);
  EXPECT_EQ(deny["kind"], "pair");
  EXPECT_EQ(nlohmann::json::parse(deny["body"].get<std::string>()),
            text(R"({"t":"pair.deny","reqId":3,"reason":"bad_code"})"));

  // A sealed offer reaches the rtc task.
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const nlohmann::json offer = {{"t", "offer"}, {"sid", "s1"}, {"sdp", "v=0"}, {"ts", base::now_millis()}};
  socket.send({{"t", "send"}, {"to", link.shared->identity().vantry_id}, {"kind", "signal"},
               {"body", seal_signal(stored.k, phone.key, phone.device_id(), link.shared->identity().vantry_id,
                                    offer.dump(), iv)}});
  RtcCommand command;
  ASSERT_EQ(link.rtc.recv_for(5s, command), base::RecvStatus::Ok);
  EXPECT_EQ(command, (RtcCommand{rtc::Offer{phone.device_id(), "s1", "v=0"}}));
}

TEST(MeetingLoop, AFloodOfUselessMessagesLeavesTheConnectionResponsive) {
  MeetingStandin server;
  Link link(server.url());
  Loop loop(link.shared, quick());
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  const std::string unknown(32, 'a');
  for (int i = 0; i < 1000; ++i) {
    server.push({{"t", "presence"}, {"id", unknown}, {"online", true}});
    server.push({{"t", "msg"}, {"from", unknown}, {"kind", i % 2 ? "signal" : "pair"}, {"body", "x.y.z"}});
    server.push({{"t", "msg"}, {"from", unknown}, {"kind", "pair"}, {"body", 5}});
  }
  server.push_text("[1,2");
  server.push_text(std::string(kMeetingMessageLimit - 100, ' ') + "{}");
  EXPECT_TRUE(link.shared->send_to_meeting({{"t", "send"}, {"to", unknown}, {"kind", "pair"}, {"body", "still here"}}));
  ASSERT_TRUE(server.wait_for([](const auto& d) {
    for (const auto& m : after_auth(d[0]))
      if (m.value("body", nlohmann::json()) == "still here") return true;
    return false;
  }));
  EXPECT_EQ(link.shared->status().meeting, MeetingState::Connected);
  EXPECT_EQ(server.desktops().size(), 1u);
}

// Presence only ever raises a stored phone's last-seen time, and tells the
// subscribers only when it did; "online" plays no part.
TEST(MeetingDispatch, PresenceRaisesTheLastSeenTimeOfAStoredPhone) {
  peer_test::PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  const std::string id = phone.device_id();
  auto events = f.shared->subscribe();
  struct Step {
    nlohmann::json message;
    std::optional<std::string> stored;
    bool changed;
  };
  const Step steps[] = {
      {{{"t", "presence"}, {"id", id}, {"online", true}, {"lastSeenAt", "2026-01-02T10:00:00.000Z"}},
       "2026-01-02T10:00:00.000Z", true},
      {{{"t", "presence"}, {"id", id}, {"online", false}, {"lastSeenAt", "2026-01-01T12:00:00.000Z"}},
       "2026-01-02T10:00:00.000Z", false},
      {{{"t", "presence"}, {"id", id}, {"online", true}, {"lastSeenAt", "2026-01-02T10:00:00.000Z"}},
       "2026-01-02T10:00:00.000Z", false},
      // Without a time of its own: now (the fixture's clock is two days on).
      {{{"t", "presence"}, {"id", id}, {"online", false}}, "2026-01-03T00:00:00.000Z", true},
      {{{"t", "presence"}, {"id", std::string(64, 'b')}, {"lastSeenAt", "2027-01-01T00:00:00.000Z"}},
       "2026-01-03T00:00:00.000Z", false},
  };
  f.wall += 2 * 86'400'000;
  for (const Step& step : steps) {
    dispatch_meeting_message(*f.shared, step.message);
    EXPECT_EQ((*f.shared->store().get_phone(id))->last_seen_at, step.stored) << step.message;
    const auto seen = peer_test::drain(events);
    EXPECT_EQ(seen.size(), step.changed ? 1u : 0u) << step.message;
    if (!seen.empty()) {
      EXPECT_TRUE(std::holds_alternative<events::PhonesChanged>(seen[0]));
    }
  }
  EXPECT_EQ(f.shared->store().list_phones()->size(), 1u);  // an unknown phone is not added
}

// Messages that can't be used change nothing, send nothing and tell nobody.
TEST(MeetingDispatch, UnusableMessagesAreDropped) {
  peer_test::PeerFixture f;
  TestPhone phone;
  f.pair(phone);
  f.connect();
  const std::string id = phone.device_id();
  auto events = f.shared->subscribe();
  // A pair request without its fields would be denied back to the phone:
  // that answer is what a wrongly routed message would produce.
  const std::string request = R"({"t":"pair.request","reqId":3})";
  const nlohmann::json dropped[] = {
      nullptr,
      "presence",
      nlohmann::json::array({"t", "presence"}),
      nlohmann::json::object(),
      {{"t", 5}, {"id", id}},
      {{"t", "Presence"}, {"id", id}},
      {{"t", "ready"}},
      {{"t", "challenge"}, {"nonce", "n"}},
      {{"t", "error"}, {"code", "slow down"}},
      {{"t", "presence"}, {"online", true}},
      {{"t", "presence"}, {"id", nlohmann::json::array({id})}},
      {{"t", "msg"}, {"kind", "pair"}, {"body", request}},
      {{"t", "msg"}, {"from", 5}, {"kind", "pair"}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"kind", "Pair"}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"kind", "bye"}, {"body", request}},
      {{"t", "msg"}, {"from", id}, {"kind", "pair"}},
      {{"t", "msg"}, {"from", id}, {"kind", "pair"}, {"body", nlohmann::json::parse(request)}},
  };
  for (const auto& message : dropped) {
    dispatch_meeting_message(*f.shared, message);
    EXPECT_TRUE(f.written().empty()) << message;
    EXPECT_TRUE(f.rtc_commands().empty()) << message;
    EXPECT_TRUE(peer_test::drain(events).empty()) << message;
  }
  EXPECT_EQ((*f.shared->store().get_phone(id))->last_seen_at, std::nullopt);

  dispatch_meeting_message(*f.shared, {{"t", "msg"}, {"from", id}, {"kind", "pair"}, {"body", request}});
  const auto answer = f.written();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["to"], id);
}

TEST(MeetingLog, NamesEndsAndServerErrorsButNoSecret) {
  base::log::Capture logs;
  MeetingStandin server;
  server.push_script(to_ready_then({standin::Text{R"({"t":"error","code":"slow down","ref":{"n":1}})"},
                                    standin::Wait{100ms}, standin::Close{4000}}));
  server.set_default_script({standin::Wait{10s}});
  Link link(server.url());
  Loop loop(link.shared, quick());
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Offline; }));
  EXPECT_TRUE(loop.stop());
  auto lines = logs.messages("peer::meeting");
  lines.resize(std::min<size_t>(lines.size(), 2));  // later attempts may have ended too
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(meeting point error "slow down" (ref {"n":1}))",
                                      "meeting point: another copy of this vantry connected to the meeting point"}));
  const auto auth = server.desktops()[0].messages().at(0);
  const auto scalar = link.shared->identity().private_key.scalar();
  const std::string secrets[] = {auth["sig"].get<std::string>(), hex_lower(scalar), encode_base64url(scalar)};
  for (const auto& r : logs.records())
    for (const auto& secret : secrets) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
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
  Link link(server.url("localhost"));
  MeetingOptions options = quick();
  if (c.trust_test_authority) options.extra_roots_pem.push_back(authority.pem());
  const base::Status result = connect_once(*link.shared, options);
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
  Link link("ws://127.0.0.1:" + std::to_string(port));
  Loop loop(link.shared, quick());
  const std::string& id = link.shared->identity().vantry_id;
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "auth"}, {"id", id}, {"valid", true}}));
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  const nlohmann::json send = {{"t", "send"}, {"to", "d1"}, {"kind", "pair"}, {"body", "b"}};
  ASSERT_TRUE(link.shared->send_to_meeting(send));
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "desktop"}, {"message", send}}));

  program.command({{"do", "away"}});
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "away"}}));
  ASSERT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Offline; }));
  program.command({{"do", "back"}});
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "back"}}));
  EXPECT_EQ(program.line(), (nlohmann::json{{"event", "auth"}, {"id", id}, {"valid", true}}));
  EXPECT_TRUE(eventually([&] { return link.shared->status().meeting == MeetingState::Connected; }));
  EXPECT_TRUE(loop.stop());
  const int status = program.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace peer
