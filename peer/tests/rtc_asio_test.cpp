/*
 * Tests the asio runtime with real UDP sockets on loopback. Datagrams from a plain socket travel
 * through a socket the runtime opened to the sink, which stores them, while name lookups end up as
 * jobs in a pool that holds them until the test runs them. The io_context runs only on the test's
 * own thread, inside receive or io.run, so the received list needs no lock. One test joins the
 * runtime to the real WebRTC stack, and the others check the system resolver and the stack's
 * settings.
 */
#include "rtc/rtc_asio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <boost/asio/io_context.hpp>

#include "base/log.h"

#include "rtc/rtc_drive.h"
#include "rtc/rtc_task.h"
#include "support/link_harness.h"
#include "support/rtc_fakes.h"

namespace peer {
namespace {

using namespace peer::testing;
namespace asio = boost::asio;
using asio::ip::udp;

// Real sockets on loopback; the test runs the loop's io_context itself.
// The sink keeps each datagram as the loop would take it.
struct AsioRuntimeTest : ::testing::Test {
  struct Received {
    webrtc::SocketAddress local;
    webrtc::SocketAddress remote;
    std::vector<uint8_t> bytes;
  };
  // Members are built from top to bottom: the runtime is given the executor, the pool, the lookups
  // and the sink, so it has to come after them, and it is destroyed before them.
  asio::io_context io;
  std::vector<Received> received;
  peer_test::HeldJobs pool;
  DatagramSink sink = [this](const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                             std::span<const uint8_t> bytes) {
    // The span is only a view, so the bytes are copied to outlive the call.
    received.push_back({local, remote, {bytes.begin(), bytes.end()}});
  };
  std::shared_ptr<NameLookups> lookups = std::make_shared<NameLookups>(system_name_lookup);
  // The address list is fixed to loopback, so the outcome doesn't depend on the networks of the
  // computer running the test.
  AsioRtcRuntime runtime{io.get_executor(), pool, lookups, sink,
                         [] { return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}; }};
  // This io_context is never run: the plain socket uses blocking calls only. Port 0 lets the
  // system pick a free port.
  asio::io_context plain_io;
  udp::socket plain{plain_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  // Runs the loop until `count` datagrams were received (10 s at most).
  bool receive(size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < count && std::chrono::steady_clock::now() < give_up) {
      // When run_for runs out of work the context is left stopped, and later runs would return at
      // once without this restart.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    // The last slice may have taken in more than was asked for, so this is at least `count`, not
    // exactly.
    return received.size() >= count;
  }
  void send_to(const webrtc::SocketAddress& to, std::vector<uint8_t> bytes) {
    plain.send_to(asio::buffer(bytes), to_endpoint(to));
  }
};

TEST_F(AsioRuntimeTest, ADatagramReachesTheSinkWholeWithBothAddresses) {
  auto bound = runtime.open_socket(webrtc::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_NE(bound->local_address.port, 0);
  std::vector<uint8_t> big(2048);
  // The pattern repeats only every 256 bytes, so a cut or shifted datagram doesn't compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  send_to(bound->local_address, big);
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(received[0].bytes, big);
  EXPECT_EQ(received[0].local, bound->local_address);
  EXPECT_EQ(received[0].remote, to_socket_address(plain.local_endpoint()));

  // And back out through the socket's non-blocking send.
  EXPECT_FALSE(bound->socket->try_send(std::vector<uint8_t>{1, 2, 3}, to_socket_address(plain.local_endpoint())));
  // Larger than the three bytes expected, so a longer datagram would show in the count instead of
  // being cut to fit.
  std::array<uint8_t, 16> got{};
  udp::endpoint from;
  EXPECT_EQ(plain.receive_from(asio::buffer(got), from), 3u);
  EXPECT_EQ(to_socket_address(from), bound->local_address);
}

TEST_F(AsioRuntimeTest, DatagramsArriveInTheOrderSent) {
  auto bound = runtime.open_socket(webrtc::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(bound);
  // All twenty are sent before the loop runs, so they queue in the system's socket buffer and the
  // receive task has to drain them one by one.
  for (uint8_t i = 0; i < 20; ++i) send_to(bound->local_address, {i});
  ASSERT_TRUE(receive(20));
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(received[i].bytes, std::vector<uint8_t>{i});
}

TEST_F(AsioRuntimeTest, DroppingTheSocketEndsItsReceiveTask) {
  auto bound = runtime.open_socket(webrtc::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(bound);
  const auto port = bound->local_address.port;
  // Dropping the socket isn't enough by itself: the pending receive can only finish when the loop
  // runs.
  bound->socket.reset();
  // Nothing else keeps the loop busy: run() returns once the task ended.
  io.run();
  EXPECT_TRUE(io.stopped());
  udp::socket again(plain_io);
  boost::system::error_code ec;
  again.open(udp::v4(), ec);
  // Binding the same port again works only if the old socket is really closed. Had open failed,
  // bind would fail too, so one check of the error covers both.
  again.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Lookups go to the pool, a ".local" one as the connection's job: nothing
// waits on the loop.
TEST_F(AsioRuntimeTest, LookupsRunOnThePool) {
  const JobOwner phone{"phone phone-a", std::nullopt};
  runtime.resolve_stun_server("127.0.0.1", 3479);
  runtime.resolve_local_candidate(phone, "candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host", "phone-a", "s1");
  // Two jobs and neither has run: the pool only holds them, which shows the calls returned without
  // doing a lookup themselves.
  ASSERT_EQ(pool.jobs.size(), 2u);
  EXPECT_EQ(pool.jobs[0].owner, kDesktopOwner);
  EXPECT_EQ(pool.jobs[1].owner, phone);
  std::stop_source stop;
  for (auto& held : pool.jobs) EXPECT_TRUE(held.job(stop.get_token())) << "an outcome for the loop";

  base::log::Capture log;
  // This line stops after the address, with no port or type, so it is turned away before a job is
  // made and only the log tells of it.
  runtime.resolve_local_candidate(phone, "candidate:1 1 udp 2122260223 x.local", "phone-a", "s1");
  EXPECT_EQ(pool.jobs.size(), 2u) << "nothing to look up";
  EXPECT_THAT(log.messages("peer::rtc"),
              ::testing::ElementsAre("couldn't resolve a phone's .local address; waiting for its checks"));
  EXPECT_EQ(runtime.routed_local_address(addr("127.0.0.1:9")), webrtc::IpAddress::v4(127, 0, 0, 1));
}

TEST(Lookups, TheSystemResolverAnswers) {
  EXPECT_EQ(stun_server_found(system_name_lookup("127.0.0.1"), 3479), addr("127.0.0.1:3479"));
  // The top-level name "invalid" is reserved and never resolves, so this failure doesn't depend on
  // the network.
  EXPECT_EQ(stun_server_found(system_name_lookup("name.invalid"), 3479), std::nullopt);
  const std::string line = "candidate:1 1 udp 2122260223 localhost 54321 typ host";
  // The host is taken out of the line for the lookup, and the address found is put back in its
  // place with the other fields unchanged.
  const auto lookup = local_candidate_lookup(line);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(local_candidate_found(system_name_lookup(lookup->host), line),
            "candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host");
  EXPECT_EQ(local_candidate_found(system_name_lookup("name.invalid"), line), std::nullopt);
}

TEST_F(AsioRuntimeTest, TheRealStackAnswersAnOfferWithTheLoopbackSocketsCandidate) {
  FakeLink link;
  link.names["phone-a"] = "Ada's phone";
  WebrtcStackFactory stacks;
  ConnectionLife serving;
  RtcState state(link, runtime, stacks, serving, true);
  const Instant now = Instant{} + std::chrono::hours(1);
  handle_rtc_command(state, rtc::Offer{"phone-a", "s1", kOffer}, now);
  // The timer pass drives the stack that the offer created.
  run_timers(state, now);
  ASSERT_EQ(link.signals.size(), 2u);
  ASSERT_EQ(state.sockets.size(), 1u);
  const std::string sdp = link.signals[0].message.at("sdp");
  // The port was chosen by the system, so it is read from the bound socket and looked for in the
  // answer.
  EXPECT_THAT(sdp, ::testing::HasSubstr(fmt::format(" 127.0.0.1 {} typ host", state.sockets[0].local_address.port)));
  // A null candidate tells the phone that no more will follow.
  EXPECT_EQ(link.signals[1].message.at("candidate"), nullptr);
}

TEST(StackConfig, TheSendBufferIsOneMebibyte) {
  const auto config = connection_stack_config();
  EXPECT_EQ(config.send_buffer_limit, 1048576u);
  // Only the send buffer is set on purpose; the message size stays at the library's default.
  EXPECT_EQ(config.max_message_size, webrtc::RtcConfig{}.max_message_size);
}

}  // namespace
}  // namespace peer
