// One pairing end to end in-process: a scripted phone, written with
// WebCrypto in Node, reads the link, sends a real "pair.request", and checks
// the desktop's "pair.accept".

#include <gtest/gtest.h>

#include "base/process.h"
#include "pairing.h"
#include "peer/peer.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

base::CapturedRun phone_script(std::vector<std::string> args) {
  args.insert(args.begin(), PEER_TESTS_DIR "/phone_pairing.mjs");
  auto run = base::run_captured("node", args);
  EXPECT_TRUE(run) << run.error().display();
  return run ? *run : base::CapturedRun{};
}

TEST(PairingEndToEnd, AScriptedPhonePairsThroughTheLink) {
  peer_test::PeerFixture f;
  f.connect();
  auto events = f.shared->subscribe();
  const Peer desktop(f.shared);
  const auto offer = desktop.pairing_start();
  ASSERT_TRUE(offer);

  const auto requested = phone_script({"request", offer->url, "Zoë’s phone"});
  ASSERT_TRUE(requested.status.success()) << requested.err;
  const auto phone = nlohmann::json::parse(requested.out);
  EXPECT_EQ(phone["meetingUrl"], "wss://meet.example.test/");
  const std::string device_id = phone["deviceId"];

  handle_pair_message(*f.shared, device_id, phone["body"].get<std::string>());
  const auto asked = peer_test::drain(events);
  ASSERT_EQ(asked.size(), 1u);
  const auto& request = std::get<events::PairRequest>(asked[0]).request;
  EXPECT_EQ(request.device_id, device_id);
  EXPECT_EQ(request.phone_name, "Zoë’s phone");
  ASSERT_TRUE(desktop.pairing_respond(request.request_id, true));

  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1]["kind"], "pair");
  const auto checked = phone_script({"check", offer->url, device_id, sent[1]["body"].get<std::string>()});
  EXPECT_TRUE(checked.status.success()) << checked.err;
  EXPECT_EQ(checked.out, "paired\n");

  const auto phones = desktop.phones();
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 1u);
  EXPECT_EQ((*phones)[0].device_id, device_id);
}

}  // namespace
}  // namespace peer
