/*
 * Checks which local addresses get sockets, how a destination is classed as LAN, relay or
 * Internet, what happens to a datagram the socket cannot take yet, and which connection an
 * incoming datagram reaches. The first tests call the functions directly on values built by hand.
 * The RoutingTest cases drive a whole state through fake sockets and scripted stacks, so an offer
 * has to come before a delivery: the offer is what creates the connection. The last test puts the
 * real WebRTC stack behind the same routing call and feeds it seeded random datagrams.
 */
#include "rtc/rtc_routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "rtc/rtc_drive.h"
#include "support/rtc_fixture.h"
#include "rtc/rtc_stun.h"
#include "rtc/rtc_task.h"

namespace peer {
namespace {

using namespace peer::testing;
using ::testing::ElementsAre;

TEST(LocalAddresses, DropLoopbackUnspecifiedAndLinkLocalAndDuplicates) {
  std::vector<webrtc::IpAddress> in;
  for (const char* a : {"127.0.0.1", "169.254.10.20", "0.0.0.0", "::1", "fe80::1", "::", "10.1.2.3", "192.168.1.5",
                        "fd12::1", "2001:db8::5", "10.1.2.3", "febf::1"})
    in.push_back(ip(a));
  EXPECT_EQ(usable_local_addresses(in),
            (std::vector<webrtc::IpAddress>{ip("10.1.2.3"), ip("192.168.1.5"), ip("fd12::1"), ip("2001:db8::5")}));
}

TEST(PathClass, LanOrInternetByAddress) {
  const std::pair<const char*, ConnectionPath> cases[] = {
      {"172.15.255.255:1", ConnectionPath::Internet}, {"172.16.0.1:1", ConnectionPath::Lan},
      {"172.31.255.255:1", ConnectionPath::Lan},      {"172.32.0.1:1", ConnectionPath::Internet},
      {"192.168.0.1:1", ConnectionPath::Lan},         {"192.169.0.1:1", ConnectionPath::Internet},
      {"169.254.1.1:1", ConnectionPath::Lan},         {"10.0.0.1:1", ConnectionPath::Lan},
      {"127.0.0.1:1", ConnectionPath::Lan},           {"8.8.8.8:1", ConnectionPath::Internet},
      {"[::ffff:10.0.0.7]:1", ConnectionPath::Lan},   {"[::ffff:8.8.8.8]:1", ConnectionPath::Internet},
      {"[::1]:1", ConnectionPath::Lan},               {"[fc00::1]:1", ConnectionPath::Lan},
      {"[fdff::1]:1", ConnectionPath::Lan},           {"[fe80::1]:1", ConnectionPath::Lan},
      {"[febf::1]:1", ConnectionPath::Lan},           {"[fec0::1]:1", ConnectionPath::Internet},
      {"[2001:db8::1]:1", ConnectionPath::Internet},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_destination(addr(text)), want) << text;
}

// This and the response below differ only in the first byte, yet note_transmit must count this one
// as a check and not the other.
const std::vector<uint8_t> kBindingRequest{0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4};
const std::vector<uint8_t> kBindingResponse{0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4};
// The first byte, 23, is also the one the scripted stacks in the routing tests are told to accept.
const std::vector<uint8_t> kDtls{23, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(NoteTransmit, ChecksCountOnlyBeforeConnectingAndPathsOnlyAfter) {
  PhoneConnection c;
  note_transmit(c, addr("192.168.1.7:700"), kBindingRequest);
  note_transmit(c, addr("192.168.1.7:700"), kBindingRequest);
  note_transmit(c, addr("192.168.1.7:700"), kBindingResponse);
  note_transmit(c, addr("192.168.1.7:700"), kDtls);
  // Four datagrams went out, but only the two binding requests are checks. The destination stays
  // unset too, so the first datagram after connecting is seen as a new one.
  EXPECT_EQ(c.checks_sent, 2u);
  EXPECT_FALSE(c.path);
  EXPECT_FALSE(c.last_destination);

  c.connected = true;
  // A binding request sent after connecting says nothing about where the data goes, so it moves
  // neither the counter nor the path. The DTLS datagram to the same address is what sets the path.
  note_transmit(c, addr("192.168.1.7:700"), kBindingRequest);
  EXPECT_EQ(c.checks_sent, 2u);
  EXPECT_FALSE(c.path);
  note_transmit(c, addr("192.168.1.7:700"), kDtls);
  EXPECT_EQ(c.path, ConnectionPath::Lan);
  EXPECT_TRUE(c.path_changed);

  // An unchanged destination is not classified again, even once it is known
  // to be a relay address.
  c.path_changed = false;
  c.relay_addresses.insert(addr("192.168.1.7:700"));
  note_transmit(c, addr("192.168.1.7:700"), kDtls);
  EXPECT_EQ(c.path, ConnectionPath::Lan);
  note_transmit(c, addr("192.168.1.8:700"), kDtls);
  EXPECT_EQ(c.path, ConnectionPath::Lan);
  EXPECT_FALSE(c.path_changed);  // a new destination of the same class
  note_transmit(c, addr("192.168.1.7:700"), kDtls);
  EXPECT_EQ(c.path, ConnectionPath::Relay);
  EXPECT_TRUE(c.path_changed);
}

// Sends one-byte datagrams whose tag shows their order. The fake's results are used up one per
// attempt, and once none are left a send succeeds.
struct SendQueue : ::testing::Test {
  std::shared_ptr<FakeSocket> fake = std::make_shared<FakeSocket>();
  PeerSocket socket{{}, addr("192.168.1.5:40000"), fake};
  base::log::Capture log;
  const SocketAddress to = addr("192.168.1.7:700");
  void send(uint8_t tag) { udp_send(socket, std::vector<uint8_t>{tag}, to); }
};

TEST_F(SendQueue, WouldBlockAndNoBufferSpaceQueueOtherErrorsDrop) {
  // The raw numbers are the no-buffer-space error as different systems number it. Each must queue,
  // whichever system runs the test.
  const std::pair<std::error_code, bool> cases[] = {
      {std::make_error_code(std::errc::operation_would_block), true},
      {std::error_code(105, std::system_category()), true},
      {std::error_code(55, std::system_category()), true},
      {std::error_code(10055, std::system_category()), true},
      {std::make_error_code(std::errc::connection_refused), false},
      {std::make_error_code(std::errc::network_unreachable), false},
  };
  for (const auto& [error, queued] : cases) {
    // A datagram left from the case before would make the next send line up behind it without
    // trying the socket, and the error under test would never be met.
    socket.send_queue.clear();
    fake->results = {error};
    send(1);
    EXPECT_EQ(socket.send_queue.size(), queued ? 1u : 0u) << error.message();
  }
  EXPECT_EQ(log.messages("peer::rtc").size(), 0u);  // the send line is at debug level
}

TEST_F(SendQueue, QueuedDatagramsKeepTheirOrderAndTheQueueIsBounded) {
  fake->results = {std::make_error_code(std::errc::operation_would_block)};
  send(0);
  // The socket could send now, but the queue goes first.
  send(1);
  EXPECT_EQ(fake->attempts, 1);
  // With 0 and 1 already queued this offers 5000 datagrams in all, more than the limit. The
  // attempt count stays at 1 because a send behind a waiting datagram does not touch the socket.
  for (int i = 2; i < 5000; ++i) send(static_cast<uint8_t>(i));
  EXPECT_EQ(socket.send_queue.size(), kSendQueueLimit);
  EXPECT_EQ(fake->attempts, 1);

  // The flush uses these in order: datagram 0 goes out, 1 is refused and dropped, 2 meets the full
  // socket and must stay at the front while the flush stops.
  fake->results = {{}, std::make_error_code(std::errc::connection_refused),
                   std::make_error_code(std::errc::operation_would_block)};
  flush_send_queue(socket);
  EXPECT_EQ(socket.send_queue.size(), kSendQueueLimit - 2);  // one sent, one dropped, then full
  send(99);                                                  // room again: queued at the back
  EXPECT_EQ(socket.send_queue.back().bytes, std::vector<uint8_t>{99});
  flush_send_queue(socket);
  EXPECT_TRUE(socket.send_queue.empty());
  // One sent by the first flush, the limit less two by the second, and the 99 add up to the limit.
  // Datagram 0 coming first shows that a full queue turns away newcomers and keeps its oldest.
  ASSERT_EQ(fake->sent.size(), kSendQueueLimit);
  EXPECT_EQ(fake->sent[0].bytes, std::vector<uint8_t>{0});
  EXPECT_EQ(fake->sent[1].bytes, std::vector<uint8_t>{2});  // the datagram that waited
  EXPECT_EQ(fake->sent.back().bytes, std::vector<uint8_t>{99});
}

struct RoutingTest : RtcFixture {
  // The script has to be in place before the command, because the factory hands it to the stack
  // made for this offer. The accepted value is the first byte the stack takes; with nullopt it
  // takes nothing.
  void offer(const std::string& phone, const std::string& sid, std::optional<uint8_t> accepts) {
    stacks.next = std::make_shared<StackScript>();
    stacks.next->accepts_first_byte = accepts;
    handle_rtc_command(*state, rtc::Offer{phone, sid, kOffer}, now);
  }
  void deliver(std::vector<uint8_t> bytes) {
    route_datagram(*state, addr("192.168.1.5:40000"), addr("192.168.1.7:700"), bytes, now);
  }
};

TEST_F(RoutingTest, TheFirstConnectionThatAcceptsTakesTheDatagram) {
  offer("phone-a", "s1", std::nullopt);
  offer("phone-a", "s2", 23);
  offer("phone-b", "s1", 23);
  // The taker must be polled again after its input, so the count from before is kept for
  // comparison.
  const int polls_before = stacks.made[1]->polls;
  deliver(kDtls);
  // Connection 0 declines and 1 takes the datagram. Connection 2 would accept it too, but must
  // neither see it nor count it.
  EXPECT_EQ(stacks.made[1]->inputs.size(), 1u);
  EXPECT_TRUE(stacks.made[2]->inputs.empty());
  EXPECT_EQ(state->connections[1].packets_back, 1u);
  EXPECT_EQ(state->connections[2].packets_back, 0u);
  EXPECT_GT(stacks.made[1]->polls, polls_before);

  // Junk the stack's classifier rejects reaches nobody; nobody-accepts is silent.
  deliver({0xFF, 1, 2, 3});
  deliver({});
  deliver({20, 0xFE, 0xFD});
  EXPECT_EQ(stacks.made[1]->inputs.size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(RoutingTest, AStackErrorOnInputEndsTheConnection) {
  offer("phone-a", "s1", 23);
  stacks.made[0]->input_error = "bad record";
  deliver(kDtls);
  // The connection keeps the general reason, while the stack's own text goes only to the log line.
  EXPECT_EQ(state->connections[0].end_reason, "connection error");
  EXPECT_THAT(lines(), ElementsAre("connection error: bad record"));
}

TEST_F(RoutingTest, TheStunAnswerGoesToTheClientOnlyWhileARunIsOutstanding) {
  // 0x01 is the first byte of the answer built below, so the stack stays empty only if the state's
  // own STUN client gets the datagram first.
  offer("phone-a", "s1", 0x01);  // this stack would take STUN answers too
  handle_stun_server_resolved(*state, addr("192.0.2.10:3478"), now);
  TransactionId id{};
  id.fill(0xAB);
  std::vector<uint8_t> answer{0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
  answer.insert(answer.end(), id.begin(), id.end());
  answer.insert(answer.end(), {0, 1, 0, 8, 0, 1, 0x9C, 0x40, 203, 0, 113, 5});

  deliver(answer);
  EXPECT_TRUE(stacks.made[0]->inputs.empty());
  EXPECT_EQ(state->learned_srflx, addr("203.0.113.5:40000"));
  // No next send means that the run is over, which is what lets the second delivery pass on to the
  // stack.
  EXPECT_FALSE(state->stun.next_send);
  // No run outstanding any more: the same answer is an ordinary datagram.
  deliver(answer);
  EXPECT_EQ(stacks.made[0]->inputs.size(), 1u);
}

TEST_F(RoutingTest, RefreshingKeepsSurvivingSocketsAndDropsVanishedOnes) {
  runtime.addresses = {ip("192.168.1.5"), ip("10.1.2.3"), ip("fd12::1"), ip("2001:db8::5")};
  runtime.refuse = {ip("fd12::1")};
  bind_peer_sockets(*state);
  ASSERT_EQ(state->sockets.size(), 3u);
  state->sockets[1].send_queue.push_back({{1}, addr("192.0.2.1:9")});
  const auto kept = state->sockets[2].local_address;

  runtime.addresses = {ip("2001:db8::5"), ip("192.168.1.5"), ip("172.16.0.9")};
  runtime.refuse.clear();
  bind_peer_sockets(*state);
  std::vector<SocketAddress> now_bound;
  for (const auto& s : state->sockets) now_bound.push_back(s.local_address);
  // Survivors keep their old order even though the new list names 2001:db8::5 first, and the new
  // address goes to the back. Port 40003 fits a fourth socket opened, so the two survivors were
  // not opened again.
  EXPECT_THAT(now_bound, ElementsAre(addr("192.168.1.5:40000"), kept, addr("172.16.0.9:40003")));
  EXPECT_EQ(runtime.sockets[ip("10.1.2.3")].use_count(), 1);  // only the test still holds it
}

TEST_F(RoutingTest, LoopbackGetsASocketOnlyWhenAskedFor) {
  runtime.addresses = {ip("127.0.0.1"), ip("192.168.1.5")};
  bind_peer_sockets(*state);
  EXPECT_EQ(state->sockets.size(), 1u);
  include_loopback = true;
  // The state is built anew after the flag changes. Loopback is listed first among the addresses,
  // yet its socket comes last.
  make_state();
  bind_peer_sockets(*state);
  ASSERT_EQ(state->sockets.size(), 2u);
  EXPECT_EQ(state->sockets[1].local_address.ip, ip("127.0.0.1"));
}

}  // namespace
}  // namespace peer

namespace peer {
namespace {

using namespace peer::testing;

// Junk from anywhere, against the real stack: nothing takes it, nothing
// breaks, the connection goes on.
TEST(RoutingJunk, RandomAndStunShapedDatagramsLeaveARealConnectionAlone) {
  FakeLink link;
  link.names["phone-a"] = "Ada's phone";
  FakeRuntime runtime;
  runtime.addresses = {ip("192.168.1.5")};
  WebrtcStackFactory stacks;
  ConnectionLife serving;
  RtcState state(link, runtime, stacks, serving, false);
  base::log::Capture log;
  const Instant now = Instant{} + 100h;
  handle_rtc_command(state, rtc::Offer{"phone-a", "s1", kOffer}, now);
  ASSERT_EQ(state.connections.size(), 1u);
  // The answer and the end of candidates are both out, so the real stack took the offer and the
  // loop runs against a live connection.
  ASSERT_EQ(link.signals.size(), 2u);

  // The fixed seed gives the same datagrams on each run, so a failure can be repeated. Sizes run
  // from 0 to 2048, empty ones included.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes(random() % 2049);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    if (bytes.size() >= 20 && i % 2 == 0) {
      // A STUN header with the cookie and a length that fits.
      bytes[0] = static_cast<uint8_t>(random() % 2);
      // A STUN length is a multiple of four, so the spare bytes are cut off. A datagram of 1003
      // bytes gives 983, rounded down to 980, and is resized to 1000 so that header and size
      // agree.
      const size_t length = (bytes.size() - 20) & ~size_t{3};
      bytes[2] = static_cast<uint8_t>(length >> 8);
      bytes[3] = static_cast<uint8_t>(length);
      bytes[4] = 0x21, bytes[5] = 0x12, bytes[6] = 0xA4, bytes[7] = 0x42;
      bytes.resize(20 + length);
    }
    route_datagram(state, addr("192.168.1.5:40000"), addr("203.0.113.9:4444"), bytes, now);
  }
  ASSERT_EQ(state.connections.size(), 1u);
  EXPECT_FALSE(state.connections[0].closing) << state.connections[0].end_reason.value_or("");
  // An error from the stack on input would leave this text in the log, so its absence shows that
  // the junk was turned away before it could do harm.
  for (const auto& line : log.messages("peer::rtc")) EXPECT_EQ(line.find("connection error"), std::string::npos) << line;
}

}  // namespace
}  // namespace peer
