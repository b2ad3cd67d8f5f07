#include "rtc_asio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/rtc_fakes.h"
#include "rtc_loop.h"
#include "rtc_task.h"

namespace peer {
namespace {

using namespace peer::testing;
namespace asio = boost::asio;
using asio::ip::udp;

// Real sockets on loopback, the runtime's executor on a thread of its own.
struct AsioRuntimeTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<RtcInbox> inbox = std::make_shared<RtcInbox>();
  AsioRtcRuntime runtime{io.get_executor(), inbox, [] {
                           return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
                         }};
  std::thread thread{[this] { io.run(); }};
  asio::io_context plain_io;
  udp::socket plain{plain_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  ~AsioRuntimeTest() override {
    work.reset();
    io.stop();
    thread.join();
  }
  std::optional<RtcInput> next() { return inbox->wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)); }
  void send_to(const webrtc::SocketAddress& to, std::vector<uint8_t> bytes) {
    plain.send_to(asio::buffer(bytes), to_endpoint(to));
  }
};

TEST_F(AsioRuntimeTest, ADatagramReachesTheInboxWholeWithBothAddresses) {
  auto bound = runtime.open_socket(webrtc::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_NE(bound->local_address.port, 0);
  std::vector<uint8_t> big(2048);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  send_to(bound->local_address, big);
  auto input = next();
  ASSERT_TRUE(input);
  const auto& d = std::get<ReceivedDatagram>(*input);
  EXPECT_EQ(d.bytes, big);
  EXPECT_EQ(d.local, bound->local_address);
  EXPECT_EQ(d.remote, to_socket_address(plain.local_endpoint()));

  // And back out through the socket's non-blocking send.
  EXPECT_FALSE(bound->socket->try_send(std::vector<uint8_t>{1, 2, 3}, to_socket_address(plain.local_endpoint())));
  std::array<uint8_t, 16> got{};
  udp::endpoint from;
  EXPECT_EQ(plain.receive_from(asio::buffer(got), from), 3u);
  EXPECT_EQ(to_socket_address(from), bound->local_address);
}

TEST_F(AsioRuntimeTest, DroppingTheSocketEndsItsReceiveTask) {
  const long before = inbox.use_count();
  auto bound = runtime.open_socket(webrtc::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(bound);
  EXPECT_EQ(inbox.use_count(), before + 1);  // the receive task's share
  const auto port = bound->local_address.port;
  bound->socket.reset();
  // The task lets go of the inbox once the close has reached it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inbox.use_count() > before && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(inbox.use_count(), before);
  udp::socket again(plain_io);
  boost::system::error_code ec;
  again.open(udp::v4(), ec);
  again.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(AsioRuntimeTest, AFullDatagramChannelMakesTheReceiverWaitNotDrop) {
  inbox = std::make_shared<RtcInbox>(2);
  AsioRtcRuntime small{io.get_executor(), inbox, [] { return std::vector<asio::ip::address>{}; }};
  auto bound = small.open_socket(webrtc::IpAddress::v4(127, 0, 0, 1));
  ASSERT_TRUE(bound);
  for (uint8_t i = 0; i < 20; ++i) send_to(bound->local_address, {i});
  for (uint8_t i = 0; i < 20; ++i) {
    auto input = next();
    ASSERT_TRUE(input) << int(i);
    EXPECT_EQ(std::get<ReceivedDatagram>(*input).bytes, std::vector<uint8_t>{i});
  }
}

TEST_F(AsioRuntimeTest, LookupsAnswerThroughTheInbox) {
  runtime.resolve_stun_server("127.0.0.1", 3479);
  auto resolved = next();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(std::get<StunServerResolved>(*resolved).server, addr("127.0.0.1:3479"));

  runtime.resolve_local_candidate("candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host", "phone-a", "s1");
  auto candidate = next();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(std::get<RtcCommand>(*candidate),
            RtcCommand(rtc::Candidate{"phone-a", "s1", "candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host"}));

  base::log::Capture log;
  runtime.resolve_local_candidate("candidate:1 1 udp 2122260223 x.local", "phone-a", "s1");
  EXPECT_THAT(log.messages("peer::rtc"),
              ::testing::ElementsAre("couldn't resolve a phone's .local address; waiting for its checks"));
  EXPECT_EQ(runtime.routed_local_address(addr("127.0.0.1:9")), webrtc::IpAddress::v4(127, 0, 0, 1));
}

TEST_F(AsioRuntimeTest, TheRealStackAnswersAnOfferWithTheLoopbackSocketsCandidate) {
  FakeLink link;
  link.names["phone-a"] = "Ada's phone";
  WebrtcStackFactory stacks;
  ConnectionLife serving;
  RtcState state(link, runtime, stacks, serving, true);
  inbox->send_command(rtc::Offer{"phone-a", "s1", kOffer});
  inbox->send_command(rtc::Stop{});
  run_rtc(state, *inbox);
  ASSERT_EQ(link.signals.size(), 2u);
  ASSERT_EQ(state.sockets.size(), 1u);
  const std::string sdp = link.signals[0].message.at("sdp");
  EXPECT_THAT(sdp, ::testing::HasSubstr(fmt::format(" 127.0.0.1 {} typ host", state.sockets[0].local_address.port)));
  EXPECT_EQ(link.signals[1].message.at("candidate"), nullptr);
}

TEST(StackConfig, TheSendBufferIsOneMebibyte) {
  const auto config = connection_stack_config();
  EXPECT_EQ(config.send_buffer_limit, 1048576u);
  EXPECT_EQ(config.max_message_size, webrtc::RtcConfig{}.max_message_size);
}

}  // namespace
}  // namespace peer
