// Interop with a browser nobody here wrote. Each test runs itself again
// under `unshare -n` (see interop_session.h) and does its work inside.

#include "interop_session.h"

#include <gtest/gtest.h>

using namespace interop;

namespace {

// Outside the namespace: run this test again inside a new one.
void run_in_namespace() {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  ASSERT_TRUE(std::filesystem::exists(kDriverDir / "node_modules" / "playwright-core"))
      << "run npm ci in " << kDriverDir;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string output;
  int status = rerun_in_namespace({std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                                  output, 180s);
  EXPECT_EQ(status, 0) << output;
}

#define INTEROP_TEST(name)                                   \
  void name##_inside();                                      \
  TEST(Interop, name) {                                      \
    if (!inside_namespace()) return run_in_namespace();      \
    ASSERT_TRUE(set_up_network()) << "ip could not set up the namespace"; \
    name##_inside();                                         \
  }                                                          \
  void name##_inside()

std::string offer_of(Session& s) {
  EXPECT_TRUE(s.wait_ready()) << "the driver did not start";
  json offer = s.eval("rtc.offer()");
  EXPECT_TRUE(offer.is_string()) << s.last_error();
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
