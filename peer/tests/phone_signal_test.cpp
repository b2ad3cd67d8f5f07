#include "link/phone_signal.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/link_harness.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

using peer_test::LinkHarness;
using peer_test::TestPhone;

struct SignalTest : ::testing::Test {
  PairedPhones phones;
  Identity me = identity_from_key(generate_identity_key());
  int64_t wall = 1767225600000;
  TestPhone phone;
  PhoneRecord stored = pair(phone, 5);

  PhoneRecord pair(const TestPhone& p, uint8_t k_byte) {
    PhoneRecord r = peer_test::paired_record(p, k_byte);
    phones.put(r);
    return r;
  }
  // What the phone seals to the desktop.
  std::string from_phone(const nlohmann::json& message, const TestPhone& sender, const std::array<uint8_t, 32>& k,
                         const std::string& receiver) {
    std::array<uint8_t, 12> iv{};
    fill_random(iv);
    return seal_signal(k, sender.key, sender.device_id(), receiver, message.dump(), iv);
  }
  std::string from_phone(const nlohmann::json& message) { return from_phone(message, phone, stored.k, me.vantry_id); }
  SignalRead read(const std::string& body, const std::string& from = "") {
    const std::string sender = from.empty() ? phone.device_id() : from;
    return read_phone_signal(phones.get(sender), me.vantry_id, wall, sender, body);
  }
  nlohmann::json offer(int64_t ts) { return {{"t", "offer"}, {"sid", "s1"}, {"sdp", "v=0"}, {"ts", ts}}; }
};

SignalRead command(RtcCommand c) { return SignalRead(std::move(c)); }
SignalRead refused(std::string_view kind, std::string line) { return signal_read::Refused{kind, std::move(line)}; }

TEST_F(SignalTest, HandsTheThreeFormsToTheConnectionTask) {
  EXPECT_EQ(read(from_phone(offer(wall))), command(rtc::Offer{phone.device_id(), "s1", "v=0"}));
  const nlohmann::json line = {{"candidate", "candidate:1 1 udp 1 10.0.0.2 5000 typ host"}, {"sdpMid", "0"}};
  struct Case {
    nlohmann::json message;
    std::optional<std::string> line;
  };
  const Case ice[] = {
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", wall}, {"candidate", line}}, line["candidate"].get<std::string>()},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", wall}, {"candidate", nullptr}}, std::nullopt},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", wall}}, std::nullopt},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", wall}, {"candidate", "a line, not an object"}}, std::nullopt},
      {{{"t", "ice"}, {"sid", "s1"}, {"ts", wall}, {"candidate", {{"candidate", 5}}}}, std::nullopt},
  };
  for (const Case& c : ice)
    EXPECT_EQ(read(from_phone(c.message)), command(rtc::Candidate{phone.device_id(), "s1", c.line})) << c.message;

  const nlohmann::json bye = {{"t", "bye"}, {"sid", "s1"}, {"ts", wall}, {"reason", "closed"}};
  EXPECT_EQ(read(from_phone(bye)), command(rtc::Bye{phone.device_id(), "s1"}));
  const nlohmann::json forget = {{"t", "bye"}, {"sid", "s1"}, {"ts", wall}, {"reason", "forget"}};
  EXPECT_EQ(read(from_phone(forget)), SignalRead(signal_read::Forget{"s1"}));
}

TEST_F(SignalTest, AgeIsWithin120SecondsEitherWayInclusive) {
  struct Case {
    nlohmann::json ts;
    bool passes;
  };
  const int64_t now = wall;
  const Case cases[] = {
      {now - 120'000, true}, {now + 120'000, true}, {now - 120'001, false}, {now + 120'001, false},
      {static_cast<double>(now) + 0.5, false}, {static_cast<double>(now), false},  // not an integer
      {std::to_string(now), false}, {nullptr, false}, {uint64_t{1} << 63, false}, {-1, false},
  };
  const SignalRead stale = refused("signal too old or from the future; ignored", "signal too old or from the future; ignored");
  for (const Case& c : cases) {
    nlohmann::json m = offer(0);
    m["ts"] = c.ts;
    EXPECT_EQ(read(from_phone(m)), c.passes ? command(rtc::Offer{phone.device_id(), "s1", "v=0"}) : stale) << c.ts;
  }
  nlohmann::json no_ts = offer(0);
  no_ts.erase("ts");
  EXPECT_EQ(read(from_phone(no_ts)), stale);
}

TEST_F(SignalTest, RefusalsInOrderWithTheirLines) {
  TestPhone stranger, other;
  const auto other_k = pair(other, 6).k;
  nlohmann::json no_sdp = offer(wall);
  no_sdp.erase("sdp");
  nlohmann::json no_sid = offer(wall);
  no_sid.erase("sid");
  nlohmann::json answer = offer(wall);
  answer["t"] = "answer";

  struct Case {
    const char* what;
    std::string from;
    std::string body;
    SignalRead read;
  };
  const Case cases[] = {
      {"not paired", stranger.device_id(), from_phone(offer(wall), stranger, stored.k, me.vantry_id),
       refused("signal from a phone that isn't paired; ignored", "signal from a phone that isn't paired; ignored")},
      {"sealed by another phone's key", phone.device_id(), from_phone(offer(wall), other, stored.k, me.vantry_id),
       refused("signal refused", "signal refused: signal signature doesn't verify")},
      {"sealed for another desktop", phone.device_id(), from_phone(offer(wall), phone, stored.k, other.device_id()),
       refused("signal refused", "signal refused: signal signature doesn't verify")},
      {"under another k", phone.device_id(), from_phone(offer(wall), phone, other_k, me.vantry_id),
       refused("signal refused", "signal refused: signal doesn't decrypt")},
      {"not an envelope", phone.device_id(), "a.b", refused("signal refused", "signal refused: signal body must be iv.ct.sig")},
      {"offer without sdp", phone.device_id(), from_phone(no_sdp), {}},
      {"no sid", phone.device_id(), from_phone(no_sid), {}},
      {"answer from a phone", phone.device_id(), from_phone(answer), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.body, c.from), c.read) << c.what;

  // Plaintext that is not JSON, and a stored key that does not parse: silent.
  std::array<uint8_t, 12> iv{};
  EXPECT_EQ(read(seal_signal(stored.k, phone.key, phone.device_id(), me.vantry_id, "not json", iv)), SignalRead{});
  PhoneRecord broken = stored;
  broken.pub = "not-a-key";
  phones.put(broken);
  EXPECT_EQ(read(from_phone(offer(wall))), SignalRead{});
}

TEST_F(SignalTest, NoKeyOrBodyIsEverInALine) {
  const std::string body = from_phone(offer(wall), phone, pair(TestPhone{}, 1).k, me.vantry_id);
  for (const SignalRead& r : {read(body), read(from_phone(offer(wall - 500'000)))}) {
    const auto* refusal = std::get_if<signal_read::Refused>(&r);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->line.find(body.substr(0, 16)), std::string::npos) << refusal->line;
    EXPECT_EQ(refusal->line.find(encode_base64url(stored.k)), std::string::npos) << refusal->line;
    EXPECT_EQ(refusal->line.find(hex_lower(stored.k)), std::string::npos) << refusal->line;
  }
}

// --- On the Link ----------------------------------------------------------

TEST(SignalLink, AByeThatForgetsUnpairsWithoutTellingThePhoneThenEndsTheAttempt) {
  LinkHarness f;
  TestPhone phone;
  const PhoneRecord stored = f.pair(phone.id, 5);
  f.connect();
  (void)f.written();
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const auto relay = [&](const nlohmann::json& m) { f.text(phone.relayed_signal(stored.k, f.vantry_id(), m.dump(), iv)); };
  relay({{"t", "offer"}, {"sid", "s1"}, {"sdp", peer::testing::kOffer}, {"ts", f.wall}});
  ASSERT_EQ(f.link->rtc().connections.size(), 1u);
  (void)f.written();

  f.make_writes = false;
  relay({{"t", "bye"}, {"sid", "s1"}, {"ts", f.wall}, {"reason", "forget"}});
  // The connection ends once the removal is written, as a removed phone's.
  EXPECT_EQ(f.link->rtc().connections.size(), 1u);
  EXPECT_EQ(f.writes, (std::vector<StoreWrite>{{store_write::Remove{phone.device_id()}, 1}}));
  f.finish_writes();
  EXPECT_TRUE(f.link->rtc().connections.empty());
  EXPECT_FALSE(f.phones.get(phone.device_id()));
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 1u);  // no "bye" back, only the unregistration
  EXPECT_EQ(sent[0]["t"], "pairing.remove");
}

// 10,000 sealed offers from 10,000 ids that aren't paired: three lines in
// 10 s, then one that counts the rest, so the rotated log keeps its history.
TEST(SignalLink, RefusalsOfOneKindAreLoggedAtABoundedRateWithACount) {
  base::log::Capture logs;
  LinkHarness f;
  f.connect();
  (void)f.written();
  // One sealed offer, relayed as from 10,000 ids (none is paired, so the
  // seal is never opened).
  TestPhone stranger;
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 32> k{};
  const nlohmann::json offer = {{"t", "offer"}, {"sid", "s"}, {"sdp", "v=0"}, {"ts", f.wall}};
  nlohmann::json relayed = stranger.relayed_signal(k, f.vantry_id(), offer.dump(), iv);
  for (int i = 0; i < 10'000; ++i) {
    relayed["from"] = fmt::format("{:032x}", i);
    f.text(relayed);
    if (i % 1000 == 999) f.pass(std::chrono::milliseconds(500));
  }
  const std::string kind = "signal from a phone that isn't paired; ignored";
  EXPECT_EQ(logs.messages("peer::meeting"), std::vector<std::string>(3, kind));
  f.pass(std::chrono::seconds(5));
  EXPECT_EQ(logs.messages("peer::meeting"),
            (std::vector<std::string>{kind, kind, kind, kind + ": 9997 more like this in the last 10 s"}));
  EXPECT_TRUE(f.link->rtc().connections.empty());
  EXPECT_TRUE(f.written().empty());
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
