#include "phone_signal.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

using peer_test::PeerFixture;
using peer_test::TestPhone;

struct SignalTest : ::testing::Test {
  PeerFixture f;
  TestPhone phone;
  PhoneRecord stored = f.pair(phone, 5);
  base::log::Capture logs;

  // What the phone seals to the desktop.
  std::string from_phone(const nlohmann::json& message, const TestPhone& sender, const std::array<uint8_t, 32>& k,
                         const std::string& receiver) {
    std::array<uint8_t, 12> iv{};
    fill_random(iv);
    return seal_signal(k, sender.key, sender.device_id(), receiver, message.dump(), iv);
  }
  std::string from_phone(const nlohmann::json& message) {
    return from_phone(message, phone, stored.k, f.vantry_id());
  }
  std::vector<RtcCommand> handle(const std::string& body, const std::string& from = "") {
    handle_phone_signal(*f.shared, from.empty() ? phone.device_id() : from, body);
    return f.rtc_commands();
  }
  std::vector<std::string> logged() { return logs.messages("peer::meeting"); }
  nlohmann::json offer(int64_t ts) { return {{"t", "offer"}, {"sid", "s1"}, {"sdp", "v=0"}, {"ts", ts}}; }
};

TEST_F(SignalTest, HandsTheThreeFormsToTheRtcTask) {
  EXPECT_EQ(handle(from_phone(offer(f.wall))), (std::vector<RtcCommand>{rtc::Offer{phone.device_id(), "s1", "v=0"}}));
  const nlohmann::json line = {{"candidate", "candidate:1 1 udp 1 10.0.0.2 5000 typ host"}, {"sdpMid", "0"}};
  struct Case {
    nlohmann::json message;
    std::optional<std::string> line;
  };
  const Case ice[] = {
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", f.wall}, {"candidate", line}}, line["candidate"].get<std::string>()},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", f.wall}, {"candidate", nullptr}}, std::nullopt},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", f.wall}}, std::nullopt},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", f.wall}, {"candidate", "a line, not an object"}}, std::nullopt},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", f.wall}, {"candidate", {{"candidate", 5}}}}, std::nullopt},
  };
  for (const Case& c : ice)
    EXPECT_EQ(handle(from_phone(c.message)),
              (std::vector<RtcCommand>{rtc::Candidate{phone.device_id(), "s1", c.line}}))
        << c.message;

  const nlohmann::json bye = {{"t", "bye"}, {"sid", "s1"}, {"ts", f.wall}, {"reason", "closed"}};
  EXPECT_EQ(handle(from_phone(bye)), (std::vector<RtcCommand>{rtc::Bye{phone.device_id(), "s1"}}));
  EXPECT_TRUE(f.shared->store().get_phone(phone.device_id())->has_value());
  EXPECT_TRUE(logged().empty());
}

TEST_F(SignalTest, AByeThatForgetsUnpairsWithoutTellingThePhone) {
  f.connect();
  f.shared->set_phone_link(phone.device_id(), {"s1"}, ConnectionPath::Lan);
  const nlohmann::json bye = {{"t", "bye"}, {"sid", "s1"}, {"ts", f.wall}, {"reason", "forget"}};
  EXPECT_EQ(handle(from_phone(bye)), (std::vector<RtcCommand>{rtc::PhoneRemoved{phone.device_id()},
                                                               rtc::Bye{phone.device_id(), "s1"}}));
  EXPECT_FALSE(f.shared->store().get_phone(phone.device_id())->has_value());
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 1u);  // no "bye" back, only the unregistration
  EXPECT_EQ(sent[0]["t"], "pairing.remove");
}

TEST_F(SignalTest, AgeIsWithin120SecondsEitherWayInclusive) {
  struct Case {
    nlohmann::json ts;
    bool passes;
  };
  const int64_t now = f.wall;
  const Case cases[] = {
      {now - 120'000, true}, {now + 120'000, true}, {now - 120'001, false}, {now + 120'001, false},
      {static_cast<double>(now) + 0.5, false}, {static_cast<double>(now), false},  // not an integer
      {std::to_string(now), false}, {nullptr, false}, {uint64_t{1} << 63, false}, {-1, false},
  };
  for (const Case& c : cases) {
    logs.clear();
    nlohmann::json m = offer(0);
    m["ts"] = c.ts;
    const auto got = handle(from_phone(m));
    EXPECT_EQ(got.size(), c.passes ? 1u : 0u) << c.ts;
    EXPECT_EQ(logged(), c.passes ? std::vector<std::string>{}
                                 : std::vector<std::string>{"signal too old or from the future; ignored"})
        << c.ts;
  }
  logs.clear();
  nlohmann::json no_ts = offer(0);
  no_ts.erase("ts");
  EXPECT_TRUE(handle(from_phone(no_ts)).empty());
  EXPECT_EQ(logged(), std::vector<std::string>{"signal too old or from the future; ignored"});
}

TEST_F(SignalTest, RefusalsInOrderWithTheirLogs) {
  TestPhone stranger, other;
  const auto other_k = f.pair(other, 6).k;
  nlohmann::json no_sdp = offer(f.wall);
  no_sdp.erase("sdp");
  nlohmann::json no_sid = offer(f.wall);
  no_sid.erase("sid");
  nlohmann::json answer = offer(f.wall);
  answer["t"] = "answer";

  struct Case {
    const char* what;
    std::string from;
    std::string body;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"not paired", stranger.device_id(), from_phone(offer(f.wall), stranger, stored.k, f.vantry_id()),
       {"signal from a phone that isn't paired; ignored"}},
      {"sealed by another phone's key", phone.device_id(), from_phone(offer(f.wall), other, stored.k, f.vantry_id()),
       {"signal refused: signal signature doesn't verify"}},
      {"sealed for another desktop", phone.device_id(), from_phone(offer(f.wall), phone, stored.k, other.device_id()),
       {"signal refused: signal signature doesn't verify"}},
      {"under another k", phone.device_id(), from_phone(offer(f.wall), phone, other_k, f.vantry_id()),
       {"signal refused: signal doesn't decrypt"}},
      {"not an envelope", phone.device_id(), "a.b", {"signal refused: signal body must be iv.ct.sig"}},
      {"offer without sdp", phone.device_id(), from_phone(no_sdp), {}},
      {"no sid", phone.device_id(), from_phone(no_sid), {}},
      {"answer from a phone", phone.device_id(), from_phone(answer), {}},
  };
  for (const Case& c : cases) {
    logs.clear();
    EXPECT_TRUE(handle(c.body, c.from).empty()) << c.what;
    EXPECT_EQ(logged(), c.logs) << c.what;
    for (const auto& r : logs.records()) EXPECT_EQ(r.level, spdlog::level::info);
  }

  // Plaintext that is not JSON, and a stored key that does not parse: silent.
  logs.clear();
  std::array<uint8_t, 12> iv{};
  EXPECT_TRUE(handle(seal_signal(stored.k, phone.key, phone.device_id(), f.vantry_id(), "not json", iv)).empty());
  PhoneRecord broken = stored;
  broken.pub = "not-a-key";
  ASSERT_TRUE(f.shared->store().upsert_phone(broken));
  EXPECT_TRUE(handle(from_phone(offer(f.wall))).empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(SignalTest, NoKeyOrBodyIsEverLogged) {
  const std::string body = from_phone(offer(f.wall), phone, f.pair(TestPhone{}, 1).k, f.vantry_id());
  handle(body);
  handle(from_phone(offer(f.wall - 500'000)));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(body.substr(0, 16)), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(encode_base64url(stored.k)), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(hex_lower(stored.k)), std::string::npos) << r.message;
  }
}

TEST(IceServers, KeepOnlyStunUrlsInOrder) {
  const std::vector<nlohmann::json> servers = {
      {{"urls", {"turn:relay.test:3478", "stun:one.test:3478", 5}}, {"credential", "x"}},
      {{"urls", "stun:two.test"}},
      {{"urls", "STUN:upper.test"}},
      {{"url", "stun:ignored.test"}},
      "stun:not-an-object",
      {{"urls", {{"nested", "stun:x"}}}},
  };
  EXPECT_EQ(ice_servers_from_ready(servers), (std::vector<std::string>{"stun:one.test:3478", "stun:two.test"}));
  EXPECT_TRUE(ice_servers_from_ready({{{"urls", "turns:relay.test"}}}).empty());
  EXPECT_TRUE(ice_servers_from_ready({}).empty());
}

}  // namespace
}  // namespace peer
