/*
 * Drives a Link through pairings on a made-up clock, playing the user, the phone and the meeting
 * point. A usual run is connect(), start(), a pair_message() carrying the phone's MACed request,
 * requested() for the prompt's id, then respond(). Results are read from the written messages,
 * events, replies and stored phones. Reading messages or events also removes them, so the order of
 * those calls decides what a later check sees. Some tests hold back store writes or drop the
 * connection to stop an Allow halfway.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/link_harness.h"
#include "support/peer_fixture.h"

namespace peer {
namespace {

using namespace std::chrono_literals;
using peer_test::TestPhone;

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The secret inside a pairing link.
Bytes secret_of(const std::string& url) {
  // The match points into url rather than copying it, so the group is copied out with str() while
  // the caller's string is still alive. The secret is the "p" part, found between its two
  // ampersands.
  const std::smatch m = [&] {
    std::smatch r;
    std::regex_search(url, r, std::regex("&p=([A-Za-z0-9_-]+)&"));
    return r;
  }();
  return *decode_base64url(m[1].str());
}

// A phone's "pair.request" body for a link's secret.
std::string request(const TestPhone& phone, const std::string& vantry_id, const Bytes& secret, const std::string& name,
                    nlohmann::json req_id = 1) {
  // The MAC is made with the link's secret over both ids and the full name as sent. Tests that
  // need a bad request change a field afterwards, or pass a different secret.
  const auto mac = hmac_sha256(secret, bytes_of(pair_text(vantry_id, phone.device_id(), name)));
  return nlohmann::json{{"t", "pair.request"}, {"reqId", req_id}, {"pub", phone.id.public_key}, {"name", name},
                        {"mac", encode_base64url(mac)}}
      .dump();
}

// A Link on made-up time, spoken to as the shell and the meeting point do.
struct PairingLink : peer_test::LinkHarness {
  // Pings far apart, so that the meeting connection outlasts the waits of
  // these tests.
  static PeerConfig config() {
    PeerConfig c = peer_test::harness_config();
    c.ping_interval = std::chrono::hours(24);
    return c;
  }
  PairingLink() : LinkHarness(config()) {}

  // A meeting connection becomes ready; its registrations are written and
  // its status events taken.
  void connect() {
    // Draining both queues here lets a test count messages and events from zero after connecting.
    LinkHarness::connect();
    (void)written();
    (void)take_events();
  }
  void disconnect() {
    LinkHarness::disconnect();
    (void)take_events();
  }
  PairingOffer start() {
    return turn([](Link& l, Instant t) { return l.pairing_start(t); });
  }
  void cancel() {
    turn([](Link& l, Instant t) { l.pairing_cancel(t); });
  }
  // The user's answer; an Allow is answered once its accept is written, so
  // what the connection writes meanwhile is kept for written().
  base::Status respond(const std::string& id, bool allow) {
    // ask() returns an answer given at once, such as a refusal, or nothing when the answer comes
    // later through replies. The later answer needs the accept to be written, so the harness's
    // written() has to run before replies is looked at. Those messages are moved to sent_, or the
    // test could no longer check them. Unless exactly one new reply came, the caller gets an error
    // in place of a status.
    const size_t before = replies.size();
    auto answer = ask([&](Link& l, Instant t, uint64_t call) { l.pairing_respond(t, call, id, allow); });
    if (answer) return *answer;
    for (auto& m : LinkHarness::written()) sent_.push_back(std::move(m));
    if (replies.size() != before + 1) return base::fail("(no answer yet)");
    base::Status status = std::move(replies.back().status);
    replies.pop_back();
    return status;
  }
  std::vector<nlohmann::json> written() {
    // What respond() set aside was written earlier, so it goes first. The exchange empties sent_,
    // and no message is returned twice.
    std::vector<nlohmann::json> out = std::exchange(sent_, {});
    for (auto& m : LinkHarness::written()) out.push_back(std::move(m));
    return out;
  }
  // A "pair" body relayed from `from`.
  void pair_message(const std::string& from, const std::string& body) {
    text(nlohmann::json{{"t", "msg"}, {"from", from}, {"kind", "pair"}, {"body", body}});
  }
  // The sweep's turn at the current time.
  void sweep() { pass(std::chrono::nanoseconds(0)); }
  std::optional<PhoneRecord> stored(const std::string& id) const { return phones.get(id); }

 private:
  std::vector<nlohmann::json> sent_;
};

struct PairingTest : ::testing::Test {
  PairingLink f;
  TestPhone phone;

  // The request id of the one PairRequest event waiting, or "" with no event.
  std::string requested() {
    // Takes the whole event queue and drops everything but the first prompt's id. A test that also
    // checks other events has to call take_events() itself, before this.
    for (const auto& e : f.take_events())
      if (auto* r = std::get_if<events::PairRequest>(&e)) return r->request.request_id;
    return "";
  }
  // The bodies of the "pair" sends the phone would receive.
  std::vector<nlohmann::json> pair_bodies() {
    // Empties the written messages too, and leaves out those that aren't for a phone, such as
    // "pairing.add". The body travels as JSON text inside JSON, hence the second parse.
    std::vector<nlohmann::json> out;
    for (const auto& m : f.written())
      if (m["t"] == "send" && m["kind"] == "pair") out.push_back(nlohmann::json::parse(m["body"].get<std::string>()));
    return out;
  }
};

TEST(PairingLink, HasItsExactFormAndEncoding) {
  // Bytes of 0xFB bring out both characters in which the URL alphabet differs from plain base64:
  // three of them split into the values 62, 63, 47 and 59, written "-_v7". Five such groups cover
  // 15 bytes and the last byte gives "-w", so 16 bytes take 22 characters with no padding.
  const Bytes secret(16, 0xFB);
  // The app address ends in two slashes here and in none below, and both links have exactly one
  // before the "#".
  EXPECT_EQ(pairing_link("https://app.test//", "vid", "PUB", secret, "wss://meet.test/"),
            "https://app.test/#pair=1&s=vid&k=PUB&p=-_v7-_v7-_v7-_v7-_v7-w&m=wss%3A%2F%2Fmeet.test%2F");
  EXPECT_EQ(pairing_link("https://app.test", "vid", "PUB", secret, ""),
            "https://app.test/#pair=1&s=vid&k=PUB&p=-_v7-_v7-_v7-_v7-_v7-w&m=");
  // Characters outside ASCII are escaped byte by byte in UTF-8, so "é" becomes %C3%A9.
  EXPECT_EQ(encode_link_component("AZaz09!'()*-._~ /?&=+%:é"),
            "AZaz09!'()*-._~%20%2F%3F%26%3D%2B%25%3A%C3%A9");
}

TEST(PairingName, KeepsTheFirst40Characters) {
  EXPECT_EQ(displayed_phone_name(std::string(50, 'a')), std::string(40, 'a'));
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "é";
  // The limit counts characters, not bytes: 40 of the 45 two-byte letters remain, which is 80
  // bytes. Cutting at 40 bytes would keep only 20 of them.
  EXPECT_EQ(displayed_phone_name(accents).size(), 80u);
  EXPECT_EQ(displayed_phone_name("📱 phone"), "📱 phone");
  // Control and bidirectional characters are dropped before counting.
  EXPECT_EQ(displayed_phone_name("Al\u202Eice\u2066 \x1b[2Jphone\n\x7f\u0085\u200f"), "Alice [2Jphone");
  EXPECT_EQ(displayed_phone_name(std::string(100, '\x01') + std::string(50, 'a')), std::string(40, 'a'));
  // The length is given because the string would otherwise end at the zero byte and the test would
  // never reach it.
  EXPECT_EQ(displayed_phone_name(std::string("a\0b", 3)), "ab");
}

TEST_F(PairingTest, StartGivesALinkThatExpiresWithTheCode) {
  const PairingOffer offer = f.start();
  // The harness's wall clock starts at midnight, so a code of 300 s ends at 00:05. This text comes
  // from the wall time, while the deadline checks below move `now`.
  EXPECT_EQ(offer.expires_at, "2026-01-01T00:05:00.000Z");
  // Each start makes a new secret, so it is read back out of the link. This comparison therefore
  // proves the link's layout and encoding, and the next check the secret's length.
  EXPECT_EQ(offer.url, "https://app.example.test/#pair=1&s=" + f.vantry_id() + "&k=" + f.identity.public_key +
                           "&p=" + encode_base64url(secret_of(offer.url)) + "&m=wss%3A%2F%2Fmeet.example.test%2F");
  EXPECT_EQ(secret_of(offer.url).size(), 16u);
  EXPECT_EQ(to_json(offer), R"({"url":")" + offer.url + R"(","expiresAt":"2026-01-01T00:05:00.000Z"})");
  EXPECT_TRUE(f.take_events().empty());
}

TEST_F(PairingTest, ARequestCountsUntilTheCodesLastMoment) {
  struct Case {
    std::chrono::milliseconds after;
    bool accepted;
  };
  // Each row gets a link of its own, because a prompt or an ended code left by one row would
  // change the result of the next.
  for (const Case c : {Case{299'999ms, true}, Case{299s, true}, Case{300s, false}, Case{301s, false}}) {
    PairingLink g;
    g.connect();
    const Bytes secret = secret_of(g.start().url);
    g.now += c.after;
    g.pair_message(phone.device_id(), request(phone, g.vantry_id(), secret, "Phone"));
    const auto sent = g.written();
    const auto got = g.take_events();
    if (c.accepted) {
      // A good request gets no answer yet: the phone hears nothing until the user decides.
      EXPECT_TRUE(sent.empty()) << c.after.count();
      ASSERT_EQ(got.size(), 1u) << c.after.count();
      EXPECT_EQ(std::get<events::PairRequest>(got[0]).request.device_id, phone.device_id());
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.after.count();
      EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>())["reason"], "expired");
      // No prompt; the sweep of that turn ends the idle code.
      EXPECT_EQ(got, (std::vector<PeerEvent>{events::PairingEnded{PairingEndReason::Expired}})) << c.after.count();
    }
  }
}

TEST_F(PairingTest, AllowRegistersStoresAndAcceptsWithProofAndSignature) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  // Ten characters longer than what is displayed. The MAC covers all 50, while the stored name and
  // the event carry 40.
  const std::string name(50, 'n');
  // The reqId is an object here, to show that it comes back as the same JSON value and needn't be
  // a number or text.
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, name, {{"n", 7}}));
  const std::string id = requested();
  // The form of a random UUID: the third group starts with the version, 4, and the fourth with 8,
  // 9, a or b.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // Moves the wall clock after the request came in, so the stored times below can only come from
  // the moment of the Allow.
  f.wall += 1234;
  ASSERT_TRUE(f.respond(id, true));
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 2u);
  // The registration goes to the meeting point before the accept goes to the phone, so the phone
  // isn't told it is paired while its registration is still unsent.
  EXPECT_EQ(sent[0].dump(), R"({"phone":")" + phone.device_id() + R"(","pub":")" + phone.id.public_key +
                                R"(","t":"pairing.add"})");
  EXPECT_EQ(sent[1]["to"], phone.device_id());
  const std::string body = sent[1]["body"];
  const auto accept = nlohmann::json::parse(body);
  EXPECT_EQ(accept.dump(), body);  // compact, keys ascending
  EXPECT_EQ(accept["t"], "pair.accept");
  EXPECT_EQ(accept["reqId"], (nlohmann::json{{"n", 7}}));
  EXPECT_EQ(accept["vantryName"], "Studio");
  // The phone can check both parts of the accept with the link alone. It derives the same key from
  // the link's secret and the two ids to check the proof, and the signature is checked with the
  // public key that the link carries as "k".
  const auto k = derive_phone_key(secret, f.vantry_id(), phone.device_id());
  const std::string ok_text = pair_ok_text(f.vantry_id(), phone.device_id());
  EXPECT_EQ(accept["proof"], encode_base64url(hmac_sha256(k, bytes_of(ok_text))));
  EXPECT_TRUE(verify_signature(*parse_phone_public_key(f.identity.public_key), bytes_of(ok_text),
                               *decode_base64url(accept["sig"].get<std::string>())));

  // The phone's row, as the store was asked to write it.
  ASSERT_FALSE(f.writes.empty());
  EXPECT_TRUE(std::holds_alternative<store_write::Upsert>(f.writes.back().op));
  const auto stored = f.stored(phone.device_id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, std::string(40, 'n'));
  EXPECT_EQ(stored->k, k);
  EXPECT_EQ(stored->paired_at, "2026-01-01T00:00:01.234Z");
  EXPECT_EQ(stored->last_seen_at, "2026-01-01T00:00:01.234Z");
  const auto got = f.take_events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<events::PairingDone>(got[0]), (events::PairingDone{phone.device_id(), std::string(40, 'n')}));
  EXPECT_TRUE(std::holds_alternative<events::PhonesChanged>(got[1]));

  // One code pairs one phone.
  TestPhone second;
  // The secret and MAC are right, but the Allow has ended the code, so the reason is "expired" and
  // not "bad_code".
  f.pair_message(second.device_id(), request(second, f.vantry_id(), secret, "Other"));
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", 1}, {"reason", "expired"}}}));
  const auto again = f.respond(id, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "that pairing request is no longer waiting");
}

TEST_F(PairingTest, RefusedRequestsAndTheReqIdTheyEcho) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  TestPhone other;
  const auto body = [&](nlohmann::json j) { return j.dump(); };
  // Valid as it stands. The variants below each spoil a copy, so the refusal can be put down to
  // the changed field.
  const nlohmann::json good = nlohmann::json::parse(request(phone, f.vantry_id(), secret, "Phone", "r-1"));
  nlohmann::json no_name = good;
  no_name.erase("name");
  nlohmann::json number_mac = good;
  number_mac["mac"] = 5;
  nlohmann::json no_req = good;
  no_req.erase("reqId");
  no_req.erase("pub");

  // A reqId too long to echo: each answer would carry it back out.
  nlohmann::json long_req = good;
  // The limit counts the reqId as JSON text, quotes included. This one is two characters over it;
  // the one of kEchoedReqIdLimit - 2 letters further down fits exactly.
  long_req["reqId"] = std::string(kEchoedReqIdLimit, 'r');

  // Dropped silently.
  for (const std::string& dropped : {std::string("not json"), std::string("[1]"), body({{"t", "pair.accept"}}),
                                     body({{"reqId", 1}}), body(long_req)})
    f.pair_message(phone.device_id(), dropped);
  EXPECT_TRUE(f.written().empty());

  // "bad_code" without ending the code or an event.
  f.pair_message(phone.device_id(), body(no_name));
  f.pair_message(phone.device_id(), body(number_mac));
  f.pair_message(phone.device_id(), body(no_req));
  f.pair_message(other.device_id(), good.dump());  // sender isn't the key's phone
  // Each refusal echoes the reqId it was sent, or null where the request had none, so the phone
  // can match the answer to its request.
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", "r-1"}, {"reason", "bad_code"}},
                                                        {{"t", "pair.deny"}, {"reqId", "r-1"}, {"reason", "bad_code"}},
                                                        {{"t", "pair.deny"}, {"reqId", nullptr}, {"reason", "bad_code"}},
                                                        {{"t", "pair.deny"}, {"reqId", "r-1"}, {"reason", "bad_code"}}}));
  EXPECT_TRUE(f.take_events().empty());
  // The longest reqId that is echoed comes back whole.
  nlohmann::json longest = no_name;
  longest["reqId"] = std::string(kEchoedReqIdLimit - 2, 'r');
  f.pair_message(phone.device_id(), body(longest));
  EXPECT_EQ(pair_bodies().at(0)["reqId"], longest["reqId"]);
  // The untouched request still raises a prompt, so none of the refusals above used up the code.
  f.pair_message(phone.device_id(), good.dump());
  EXPECT_NE(requested(), "");
}

// Anyone who knows the vantry id can send a request; a wrong MAC must not
// take the code from the phone that holds its secret.
TEST_F(PairingTest, AStrangersWrongMacLeavesTheCodeForTheRealPhone) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  TestPhone stranger;
  Bytes wrong = secret;
  // A single flipped bit is enough to make a different secret.
  wrong[0] ^= 1;
  f.pair_message(stranger.device_id(), request(stranger, f.vantry_id(), wrong, "Phone", 3));
  // A mac that isn't base64url counts as empty: wrong too.
  nlohmann::json garbled = nlohmann::json::parse(request(stranger, f.vantry_id(), secret, "Phone", 4));
  garbled["mac"] = "not base64url!";
  f.pair_message(stranger.device_id(), garbled.dump());
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 2u);
  // The refusals go back to the sender and not to the phone the code was meant for.
  for (const auto& m : sent) EXPECT_EQ(m["to"], stranger.device_id());
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>()),
            (nlohmann::json{{"t", "pair.deny"}, {"reqId", 3}, {"reason", "bad_code"}}));
  EXPECT_EQ(nlohmann::json::parse(sent[1]["body"].get<std::string>()),
            (nlohmann::json{{"t", "pair.deny"}, {"reqId", 4}, {"reason", "bad_code"}}));
  EXPECT_TRUE(f.take_events().empty());  // the user's pairing goes on

  // The same code still works after two wrong MACs, all the way to a stored phone.
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone", 5));
  const std::string id = requested();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(f.respond(id, true));
  EXPECT_EQ(pair_bodies().at(0)["t"], "pair.accept");
  EXPECT_TRUE(f.stored(phone.device_id()).has_value());
  EXPECT_FALSE(f.stored(stranger.device_id()).has_value());
}

// Replays and floods of requests would each become a prompt.
TEST_F(PairingTest, OnePromptPerDeviceAndOnlyAFewAtOnce) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  const std::string body = request(phone, f.vantry_id(), secret, "Phone");
  f.pair_message(phone.device_id(), body);
  f.pair_message(phone.device_id(), body);
  // A new name and reqId with a correct MAC don't help: the bound is one waiting request per
  // device id.
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Other name", 2));
  size_t prompts = 0;
  for (const auto& e : f.take_events()) prompts += std::holds_alternative<events::PairRequest>(e);
  EXPECT_EQ(prompts, 1u);
  std::vector<TestPhone> others(PairingState::kMaxWaiting);
  for (const TestPhone& other : others)
    f.pair_message(other.device_id(), request(other, f.vantry_id(), secret, "Phone"));
  prompts = 0;
  for (const auto& e : f.take_events()) prompts += std::holds_alternative<events::PairRequest>(e);
  // The first phone already holds one of the kMaxWaiting places, so one of these requests finds no
  // room. Neither it nor the repeats above get an answer, as the empty written() below shows.
  EXPECT_EQ(prompts, PairingState::kMaxWaiting - 1);
  EXPECT_TRUE(f.written().empty());
}

TEST_F(PairingTest, TheMacCoversTheWholeName) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  const std::string name(50, 'x');
  // Both names would be displayed the same, so a MAC checked against the shortened name would
  // wrongly pass.
  nlohmann::json j = nlohmann::json::parse(request(phone, f.vantry_id(), secret, name.substr(0, 40)));
  j["name"] = name;  // MAC over the first 40 only
  f.pair_message(phone.device_id(), j.dump());
  EXPECT_EQ(pair_bodies().at(0)["reason"], "bad_code");
}

// A huge name would be hashed and kept for every request; past the limit
// it is refused even with a correct MAC.
TEST_F(PairingTest, ANameOverTheLimitIsRefusedWhateverItsMac) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  TestPhone longest;
  // The MAC is correct in both requests and only the length decides: one character over the limit
  // is refused, and a name of exactly the limit raises a prompt.
  f.pair_message(phone.device_id(),
                      request(phone, f.vantry_id(), secret, std::string(kSentNameLimit + 1, 'x'), "over"));
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", "over"}, {"reason", "bad_code"}}}));
  EXPECT_EQ(requested(), "");
  f.pair_message(longest.device_id(),
                      request(longest, f.vantry_id(), secret, std::string(kSentNameLimit, 'x'), "at"));
  EXPECT_NE(requested(), "");
}

TEST_F(PairingTest, ASecondStartKeepsWaitingRequestsOfTheFirst) {
  f.connect();
  const Bytes first = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), first, "Phone"));
  const std::string id = requested();
  const Bytes second = secret_of(f.start().url);
  ASSERT_NE(first, second);

  TestPhone late;
  f.pair_message(late.device_id(), request(late, f.vantry_id(), first, "Late"));
  EXPECT_EQ(pair_bodies().at(0)["reason"], "bad_code");  // the first link no longer works
  ASSERT_TRUE(f.respond(id, true));
  // The key has to come from the first link's secret, the one this phone read. With the second
  // secret the desktop would store a key the phone can't derive.
  EXPECT_EQ(f.stored(phone.device_id()).value().k,
            derive_phone_key(first, f.vantry_id(), phone.device_id()));
}

// Prompts raised before the first Allow must not pair a second phone with
// the same code; a prompt of an earlier code still may, once.
TEST_F(PairingTest, AnAllowEndsTheOtherPromptsOfItsCode) {
  f.connect();
  const Bytes first = secret_of(f.start().url);
  TestPhone early, twin;
  // This request belongs to the first code. The second start below replaces that code, and the
  // other two requests belong to the new one.
  f.pair_message(early.device_id(), request(early, f.vantry_id(), first, "Early", "e"));
  const std::string early_id = requested();
  const Bytes second = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), second, "Alice phone", "a"));
  const std::string allowed = requested();
  f.pair_message(twin.device_id(), request(twin, f.vantry_id(), second, "Alice phone", "t"));
  const std::string twin_id = requested();
  ASSERT_FALSE(early_id.empty() || allowed.empty() || twin_id.empty());

  ASSERT_TRUE(f.respond(allowed, true));
  // The accept comes first, then the denial of the twin. There is no third message, so the early
  // phone's request is left waiting.
  const auto bodies = pair_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["t"], "pair.accept");
  EXPECT_EQ(bodies[1], (nlohmann::json{{"t", "pair.deny"}, {"reqId", "t"}, {"reason", "expired"}}));
  const auto late = f.respond(twin_id, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "that pairing request is no longer waiting");
  EXPECT_FALSE(f.stored(twin.device_id()).has_value());

  // The first code hasn't paired a phone yet, so its waiting request can still be allowed, with a
  // key from its own secret.
  ASSERT_TRUE(f.respond(early_id, true));
  EXPECT_EQ(f.stored(early.device_id()).value().k,
            derive_phone_key(first, f.vantry_id(), early.device_id()));
}

TEST_F(PairingTest, AllowWhileOfflineKeepsTheRequestForLater) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
  const std::string id = requested();
  f.disconnect();
  // Nothing can be registered or sent without a connection, so the Allow fails and the request
  // goes back to waiting under the same id.
  const auto offline = f.respond(id, true);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display(), "the meeting point isn't reachable right now; try Allow again in a moment");
  EXPECT_FALSE(f.stored(phone.device_id()).has_value());

  // Its own 120 s still run from its arrival.
  f.now += 119s;
  // At 119 s the request has one second left, so this sweep must not end it.
  f.sweep();
  f.connect();
  ASSERT_TRUE(f.respond(id, true));
  EXPECT_TRUE(f.stored(phone.device_id()).has_value());
}

TEST_F(PairingTest, ARequestPastItsTimeIsDeniedAndGone) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
  const std::string id = requested();
  // Exactly the request's lifetime: it ends at 120 s, not after it.
  f.now += 120s;
  f.sweep();
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", 1}, {"reason", "expired"}}}));
  EXPECT_FALSE(f.respond(id, true));
}

// Allow with the connection lost before "pair.accept" is written: while
// the phone's row is being written, or once the accept is queued.
base::Status allow_losing_the_connection(PairingLink& f, const std::string& id, bool row_written) {
  // Holds back the store's writes, which stops the Allow between sending the registration and
  // saving the phone's row.
  f.make_writes = false;
  auto answer = f.ask([&](Link& l, Instant t, uint64_t call) { l.pairing_respond(t, call, id, true); });
  EXPECT_FALSE(answer) << "answered before the store";
  // Finishing the row lets the Allow go on and queue its accept, so two messages then wait to be
  // written. Without it only "pairing.add" does.
  if (row_written) f.finish_writes();
  EXPECT_TRUE(f.replies.empty()) << "answered before the accept is written";
  const auto queued = f.unwritten();
  EXPECT_EQ(queued.size(), row_written ? 2u : 1u);
  EXPECT_TRUE(!queued.empty() && queued[0].text.find("pairing.add") != std::string::npos);
  // The connection goes while those messages are unwritten, so the phone never gets the accept.
  f.disconnect();
  f.make_writes = true;
  // Lets the store finish whatever it was asked to write. Wherever the Allow was cut off, exactly
  // one answer must have come by now.
  f.finish_writes();
  EXPECT_EQ(f.replies.size(), 1u);
  if (f.replies.empty()) return base::fail("no answer");
  base::Status result = std::move(f.replies.back().status);
  f.replies.clear();
  return result;
}

TEST(PairingLost, AnAcceptThatCannotBeSentUndoesThePairing) {
  for (const bool row_written : {false, true}) {
  SCOPED_TRACE(row_written);
  PairingLink f;
  TestPhone phone;
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
  std::string id;
  for (const auto& e : f.take_events())
    if (auto* r = std::get_if<events::PairRequest>(&e)) id = r->request.request_id;

  const auto lost = allow_losing_the_connection(f, id, row_written);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "the meeting point isn't reachable right now; try Allow again in a moment");
  // With row_written the row had already been saved, so it has to be taken out again. Otherwise
  // the desktop would list a phone that was never told it is paired.
  EXPECT_FALSE(f.stored(phone.device_id()).has_value());
  // The registration that went out is withdrawn at the next login.
  EXPECT_EQ(f.phones.pending_removals(), std::vector<std::string>{phone.device_id()});
  EXPECT_TRUE(f.take_events().empty());

  f.make_writes = true;
  f.connect();
  // The same id works again, which shows that the failed Allow put the request back.
  ASSERT_TRUE(f.respond(id, true));
  EXPECT_TRUE(f.stored(phone.device_id()).has_value());
  // A removal still queued here would unregister the phone just paired at a later login.
  EXPECT_EQ(f.phones.pending_removals(), std::vector<std::string>{});
  }
}

TEST_F(PairingTest, AnUndoneRepairingKeepsThePhonesEarlierPairing) {
  // The phone is already paired under another key, which the Allow below would replace.
  const PhoneRecord earlier = f.pair(phone.id, 9);
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
  const std::string id = requested();
  // Put back each time, for another try.
  for (const bool row_written : {false, true}) {
    ASSERT_FALSE(allow_losing_the_connection(f, id, row_written));
    // The whole earlier record must return, key and times included. No removal is queued either,
    // since the phone is still paired and needs its registration.
    EXPECT_EQ(f.stored(phone.device_id()), earlier);
    EXPECT_EQ(f.phones.pending_removals(), std::vector<std::string>{});
    f.make_writes = true;
    f.connect();
    (void)f.take_events();
  }
}

// The program quits at each step of an Allow. Afterwards the phone is
// stored only if it was told it is paired; otherwise its earlier pairing
// stays, or its registration is withdrawn at the next start.
TEST(PairingQuit, AtEachStepOfAnAllowOnlyAToldPhoneStaysPaired) {
  // The order matters: the steps are compared with >=, so each one includes the work of those
  // before it.
  enum Step { Prompted, RowQueued, AcceptQueued, AcceptWritten };
  for (const Step step : {Prompted, RowQueued, AcceptQueued, AcceptWritten}) {
    for (const bool paired_before : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << (paired_before ? ", paired before" : ""));
      PairingLink f;
      TestPhone phone;
      std::optional<PhoneRecord> earlier;
      if (paired_before) earlier = f.pair(phone.id, 9);
      f.connect();
      const Bytes secret = secret_of(f.start().url);
      f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
      std::string id;
      for (const auto& e : f.take_events())
        if (auto* r = std::get_if<events::PairRequest>(&e)) id = r->request.request_id;
      ASSERT_FALSE(id.empty());
      if (step >= RowQueued) {
        // With writes held back, the Allow waits at the row and can't answer yet.
        f.make_writes = false;
        ASSERT_FALSE(f.ask([&](Link& l, Instant t, uint64_t call) { l.pairing_respond(t, call, id, true); }));
      }
      // Saves the row and queues the accept, but doesn't write the accept out.
      if (step >= AcceptQueued) f.finish_writes();
      if (step >= AcceptWritten) {
        const auto sent = f.LinkHarness::written();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(nlohmann::json::parse(sent[1]["body"].get<std::string>())["t"], "pair.accept");
      }
      // The user's answer comes only with the last step; a saved row alone isn't enough.
      EXPECT_EQ(f.replies.size(), step >= AcceptWritten ? 1u : 0u);
      f.quit();

      const auto stored = f.stored(phone.device_id());
      // Only here has the phone been told, so the new key stays. At AcceptQueued the row was saved
      // too, and quitting has to undo it.
      if (step == AcceptWritten) {
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->k, derive_phone_key(secret, f.vantry_id(), phone.device_id()));
        EXPECT_TRUE(f.phones.pending_removals().empty());
      } else if (paired_before) {
        EXPECT_EQ(stored, earlier);
        EXPECT_TRUE(f.phones.pending_removals().empty());
      } else {
        EXPECT_FALSE(stored);
        // "pairing.add" may have gone: "pairing.remove" goes at the next login.
        EXPECT_EQ(f.phones.pending_removals(),
                  step == Prompted ? std::vector<std::string>{} : std::vector<std::string>{phone.device_id()});
      }
    }
  }
}

TEST_F(PairingTest, AStoreFailureAfterRegistrationQueuesItsRemoval) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
  const std::string id = requested();
  // Makes saving the row fail after the registration has been sent. The connection is still up, so
  // the withdrawal can follow at once instead of waiting for the next login.
  f.next_write_error = "disk full";
  const auto got = f.respond(id, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "disk full");
  const auto sent = f.written();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["t"], "pairing.add");
  EXPECT_EQ(sent[1].dump(), R"({"phone":")" + phone.device_id() + R"(","t":"pairing.remove"})");
  EXPECT_EQ(f.phones.pending_removals(), std::vector<std::string>{});  // written: cleared
  EXPECT_TRUE(f.take_events().empty());
  // Put back, and refused again while the store still fails.
  f.next_write_error = "disk full";
  EXPECT_FALSE(f.respond(id, true));
}

TEST_F(PairingTest, DenyKeepsTheCodeForAnotherTry) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone", "a"));
  ASSERT_TRUE(f.respond(requested(), false));
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", "a"}, {"reason", "denied"}}}));
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone", "b"));
  // The first prompt was taken by requested(), so what is left is the end caused by the denial,
  // then the prompt for the second try with the same code.
  const auto got = f.take_events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<events::PairingEnded>(got[0]).reason, PairingEndReason::Denied);
  EXPECT_TRUE(std::holds_alternative<events::PairRequest>(got[1]));
}

TEST_F(PairingTest, CancelDeniesEveryWaitingRequestWithOneEvent) {
  f.connect();
  f.cancel();
  // Cancelling with no code and no request must stay silent, or the user would be told of an end
  // to something that never began.
  EXPECT_TRUE(f.take_events().empty());  // nothing active

  const Bytes secret = secret_of(f.start().url);
  TestPhone second;
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "One", 1));
  f.pair_message(second.device_id(), request(second, f.vantry_id(), secret, "Two", 2));
  f.take_events();
  f.cancel();
  // Both phones get a denial of their own, while the user's side gets a single event for the whole
  // pairing.
  const auto bodies = pair_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_EQ(b["reason"], "denied");
  const auto got = f.take_events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<events::PairingEnded>(got[0]).reason, PairingEndReason::Cancelled);
  f.cancel();
  EXPECT_TRUE(f.take_events().empty());
}

TEST_F(PairingTest, TheSweepEndsAnIdleCodeButNotOneWithARequestWaiting) {
  f.connect();
  const Bytes secret = secret_of(f.start().url);
  // The request arrives at 200 s and may wait 120 s, so it outlives the code, which ends at 300 s.
  f.now += 200s;
  f.pair_message(phone.device_id(), request(phone, f.vantry_id(), secret, "Phone"));
  f.take_events();

  // 300 s: the code's time is over, but a request waits (until 320 s).
  f.now += 100s;
  f.sweep();
  EXPECT_TRUE(f.take_events().empty());
  TestPhone late;
  f.pair_message(late.device_id(), request(late, f.vantry_id(), secret, "Late", 9));
  // The waiting request keeps the code from being swept, but newcomers are still refused.
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", 9}, {"reason", "expired"}}}));

  // 320 s: the request expires; the code goes on the next sweep.
  f.now += 20s;
  f.sweep();
  EXPECT_EQ(pair_bodies(), (std::vector<nlohmann::json>{{{"t", "pair.deny"}, {"reqId", 1}, {"reason", "expired"}}}));
  auto got = f.take_events();
  ASSERT_EQ(got.size(), 1u);
  // This event is for the request that ran out. The code goes one sweep later with an event of its
  // own, so a listener sees Expired twice.
  EXPECT_EQ(std::get<events::PairingEnded>(got[0]).reason, PairingEndReason::Expired);
  f.now += 250ms;
  f.sweep();
  got = f.take_events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<events::PairingEnded>(got[0]).reason, PairingEndReason::Expired);
  f.now += 250ms;
  f.sweep();
  // With request and code both gone, further sweeps find nothing and raise no event.
  EXPECT_TRUE(f.take_events().empty());
}

}  // namespace
}  // namespace peer
