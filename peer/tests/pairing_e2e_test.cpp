// One pairing end to end in-process: a scripted phone, written with
// WebCrypto in Node, reads the link, sends a real "pair.request", and checks
// the desktop's "pair.accept"; the desktop is the phone link's state driven
// by hand.

#include <gtest/gtest.h>

#include "base/process.h"
#include "pairing/pairing.h"
#include "support/link_harness.h"

namespace peer {
namespace {

base::CapturedRun phone_script(std::vector<std::string> args) {
  args.insert(args.begin(), PEER_TESTS_DIR "/phone_pairing.mjs");
  auto run = base::run_captured("node", args);
  EXPECT_TRUE(run) << run.error().display();
  return run ? *run : base::CapturedRun{};
}

TEST(PairingEndToEnd, AScriptedPhonePairsThroughTheLink) {
  peer_test::LinkHarness f;
  f.connect();
  (void)f.written();
  const auto offer = f.turn([](Link& link, Instant now) { return link.pairing_start(now); });
  (void)f.take_events();

  const auto requested = phone_script({"request", offer.url, "Zoë’s phone"});
  ASSERT_TRUE(requested.status.success()) << requested.err;
  const auto phone = nlohmann::json::parse(requested.out);
  EXPECT_EQ(phone["meetingUrl"], "wss://meet.example.test/");
  const std::string device_id = phone["deviceId"];

  f.text({{"t", "msg"}, {"from", device_id}, {"kind", "pair"}, {"body", phone["body"].get<std::string>()}});
  const auto asked = f.take_events();
  ASSERT_EQ(asked.size(), 1u);
  const auto& request = std::get<events::PairRequest>(asked[0]).request;
  EXPECT_EQ(request.device_id, device_id);
  EXPECT_EQ(request.phone_name, "Zoë’s phone");
  // Answered once the accept is written.
  EXPECT_FALSE(f.ask([&](Link& link, Instant now, uint64_t call) {
    link.pairing_respond(now, call, request.request_id, true);
  }));
  const auto sent = f.written();
  ASSERT_EQ(f.replies.size(), 1u);
  ASSERT_TRUE(f.replies[0].status) << f.replies[0].status.error().display();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["t"], "pairing.add");
  ASSERT_EQ(sent[1]["kind"], "pair");
  const auto checked = phone_script({"check", offer.url, device_id, sent[1]["body"].get<std::string>()});
  EXPECT_TRUE(checked.status.success()) << checked.err;
  EXPECT_EQ(checked.out, "paired\n");

  const auto phones = f.link->phones();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].device_id, device_id);
}

}  // namespace
}  // namespace peer
