/*
 * Tests the two links between the shared peer state and the RTC loop: a port that looks up phones
 * and signals them, and a forwarder that moves queued commands into the loop's inbox.
 */
#include "rtc_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/peer_fixture.h"

namespace peer {
namespace {

TEST(SharedPeerPort, NamesStoredPhonesAndSignalsThemThroughTheMeetingPoint) {
  peer_test::PeerFixture fx;
  const peer_test::TestPhone phone;
  fx.pair(phone);
  fx.connect();
  SharedPeerPort link(fx.shared);
  EXPECT_EQ(link.phone_name(phone.device_id()), "Phone");
  EXPECT_EQ(link.phone_name("someone else"), std::nullopt);
  EXPECT_EQ(link.wall_millis(), fx.wall);

  // No phone with this id is stored, so nothing is written for it: the single message found below
  // is the next one.
  link.send_signal("someone else", {{"t", "bye"}});
  link.send_signal(phone.device_id(), {{"t", "bye"}, {"sid", "s1"}, {"ts", fx.wall}, {"reason", "bad_offer"}});
  const auto sent = fx.written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("to"), phone.device_id());
  EXPECT_EQ(sent[0].at("kind"), "signal");
}

TEST(ForwardCommands, InOrderThenStopOnceEverySenderIsGone) {
  peer_test::PeerFixture fx;
  RtcInbox inbox;
  std::thread forwarder([&, commands = std::move(fx.rtc)]() mutable { forward_rtc_commands(std::move(commands), inbox); });
  fx.shared->send_rtc(rtc::Bye{"p", "s1"});
  fx.shared->send_rtc(rtc::PhoneRemoved{"p"});
  // Drops the last sender. The forwarder then drains what is queued, adds Stop and returns, so
  // join doesn't hang.
  fx.shared.reset();
  forwarder.join();
  // Already past when used, so each wait returns only what is queued.
  const auto deadline = std::chrono::steady_clock::now();
  EXPECT_EQ(std::get<RtcCommand>(*inbox.wait(deadline)), RtcCommand(rtc::Bye{"p", "s1"}));
  EXPECT_EQ(std::get<RtcCommand>(*inbox.wait(deadline)), RtcCommand(rtc::PhoneRemoved{"p"}));
  EXPECT_EQ(std::get<RtcCommand>(*inbox.wait(deadline)), RtcCommand(rtc::Stop{}));
}

}  // namespace
}  // namespace peer
