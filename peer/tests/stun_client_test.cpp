/*
 * Exercises the STUN client's logic without a socket or a running clock: reading server URLs,
 * encoding the request, parsing replies, timing resends, picking addresses and rewriting host
 * candidates. Small helpers assemble replies byte by byte from a transaction id and a list of
 * attributes, and both the parsing and the schedule tests use them. Time enters only as an
 * argument to start and step, so the tests can walk through 40 seconds of schedule at once.
 */
#include "rtc/stun_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace peer {
namespace {

using namespace std::chrono_literals;
using webrtc::SocketAddress;

// The text must parse, as the result is dereferenced unchecked; IPv6 needs brackets before its
// port.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// Twelve different bytes, so a shifted or reversed id would show in the encoded request and in the
// IPv6 mask.
TransactionId ids_1_to_12() {
  TransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i + 1);
  return id;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(StunUrl, ReadsHostAndPortOrRefuses) {
  struct Case {
    const char* url;
    std::optional<StunServerUrl> want;
  };
  // Without a port, 3478 is used. The part from '?' on is dropped before the port is looked for,
  // so "stun:h?x:1" does not give port 1. After ']' only a colon starts a port, and other text is
  // ignored. A leading '+' is accepted, but a colon with no digits after it, or a port above
  // 65535, refuses the URL. The scheme must be lower case, and the host is not checked: "stun:"
  // gives an empty one.
  const Case cases[] = {
      {"stun:h", StunServerUrl{"h", 3478}},
      {"stun:stun.example.org:19302", StunServerUrl{"stun.example.org", 19302}},
      {"stun:[2001:db8::1]:3479", StunServerUrl{"2001:db8::1", 3479}},
      {"stun:[2001:db8::1]", StunServerUrl{"2001:db8::1", 3478}},
      {"stun:[2001:db8::1]x", StunServerUrl{"2001:db8::1", 3478}},
      {"stun:h:3478?transport=udp", StunServerUrl{"h", 3478}},
      {"stun:h?x:1", StunServerUrl{"h", 3478}},
      {"stun:h:+80", StunServerUrl{"h", 80}},
      {"stun:h:65535", StunServerUrl{"h", 65535}},
      {"stun:", StunServerUrl{"", 3478}},
      {"stun:h:", std::nullopt},
      {"stun:h:65536", std::nullopt},
      {"stun:h:+", std::nullopt},
      {"stun:h:-1", std::nullopt},
      {"stun:h:8o", std::nullopt},
      {"stun:[::1", std::nullopt},
      {"stun:[::1]:", std::nullopt},
      {"STUN:h", std::nullopt},
      {"turn:h", std::nullopt},
      {"stun", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stun_url(c.url), c.want) << c.url;
}

TEST(StunRequest, IsTwentyBytesWithTheCookieAndTheId) {
  // Type 0001, length 0000 as there are no attributes, the cookie 2112a442, then the 12 id bytes:
  // 2 + 2 + 4 + 12 = 20.
  EXPECT_EQ(hex(build_binding_request(ids_1_to_12())), "000100002112a4420102030405060708090a0b0c");
}

// A success response for `id` with the given attributes (each padded to 4).
std::vector<uint8_t> response(const TransactionId& id, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs) {
  std::vector<uint8_t> body;
  for (auto& [type, value] : attrs) {
    // Type and length are big-endian, and the length counts the value without its padding: type
    // 0x8022 with "abc" becomes 80 22 00 03 61 62 63 00.
    body.insert(body.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(value.size() >> 8), uint8_t(value.size())});
    body.insert(body.end(), value.begin(), value.end());
    while (body.size() % 4) body.push_back(0);
  }
  // 0x0101 marks a binding success. The length covers the attributes alone, not this 20-byte
  // header, so one IPv4 mapped address gives 4 + 8 = 12.
  std::vector<uint8_t> out{0x01, 0x01, uint8_t(body.size() >> 8), uint8_t(body.size()), 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> mapped_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {0, 1, uint8_t(port >> 8), uint8_t(port), a, b, c, d};
}

std::vector<uint8_t> xor_mapped_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  // The port is XORed with the upper half of the cookie and the address with all four of its
  // bytes: 50000 is 0xc350, which becomes 0xe242.
  port ^= 0x2112;
  return {0, 1, uint8_t(port >> 8), uint8_t(port), uint8_t(a ^ 0x21), uint8_t(b ^ 0x12), uint8_t(c ^ 0xA4),
          uint8_t(d ^ 0x42)};
}

TEST(StunResponse, XorMappedWinsAtOnceOtherwiseTheLastMappedCounts) {
  const auto id = ids_1_to_12();
  const auto mapped = mapped_v4(192, 0, 2, 1, 40000);
  const auto other_mapped = mapped_v4(192, 0, 2, 9, 1);
  const auto xored = xor_mapped_v4(203, 0, 113, 5, 50000);
  const std::vector<uint8_t> software{'a', 'b', 'c'};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<SocketAddress> want;
  };
  std::vector<uint8_t> truncated = response(id, {{0x0001, mapped}});
  // The first attribute's type is at bytes 20 and 21 and its length at 22 and 23, so this changes
  // the low length byte from 8 to 12.
  truncated[23] = 12;  // MAPPED-ADDRESS claims 12 bytes in a message of 12
  std::vector<uint8_t> trailing = response(id, {{0x0001, mapped}});
  trailing.insert(trailing.end(), {1, 2, 3});
  // An XOR address ends the search wherever it stands, even if malformed, in which case the valid
  // mapped address after it is not used. Among plain mapped addresses the last one counts, so a
  // malformed one (family 3 here) wipes out a good one before it.
  const Case cases[] = {
      {"mapped then xor", response(id, {{0x0001, mapped}, {0x0020, xored}}), addr("203.0.113.5:50000")},
      {"xor then mapped", response(id, {{0x0020, xored}, {0x0001, mapped}}), addr("203.0.113.5:50000")},
      {"mapped only", response(id, {{0x8022, software}, {0x0001, mapped}}), addr("192.0.2.1:40000")},
      {"last mapped", response(id, {{0x0001, other_mapped}, {0x0001, mapped}}), addr("192.0.2.1:40000")},
      {"malformed mapped resets", response(id, {{0x0001, mapped}, {0x0001, {0, 3, 0, 1, 1, 2, 3, 4}}}),
       std::nullopt},
      {"malformed xor ends", response(id, {{0x0020, {0, 1, 0}}, {0x0001, mapped}}), std::nullopt},
      {"overrunning attribute", truncated, std::nullopt},
      {"overrun after an address",
       [&] {
         auto r = response(id, {{0x0001, mapped}, {0x8022, software}});
         // The length drops from 20 to 16, which leaves the second attribute's header inside the
         // message and its value outside. The address already found is then discarded as well.
         r[2 + 1] -= 4;  // the message now ends inside the second attribute
         return r;
       }(),
       std::nullopt},
      {"bytes after the message", trailing, addr("192.0.2.1:40000")},
      {"no attributes", response(id, {}), std::nullopt},
      {"wrong id", response(TransactionId{}, {{0x0001, mapped}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stun_response(c.bytes, id), c.want) << c.what;

  auto long_claim = response(id, {{0x0001, mapped}});
  // Only 12 bytes follow the header, so the message is incomplete and refused. Surplus bytes, as
  // in `trailing`, are merely ignored.
  long_claim[3] = 16;  // longer than the datagram
  EXPECT_EQ(parse_stun_response(long_claim, id), std::nullopt);
  // One byte short of a full header.
  EXPECT_EQ(parse_stun_response(std::span(long_claim).first(19), id), std::nullopt);
}

TEST(StunResponse, XorMappedIpv6UsesCookieAndTransactionId) {
  const auto id = ids_1_to_12();
  const auto want = addr("[2001:db8::5]:3479");
  std::vector<uint8_t> value{0, 2, uint8_t((3479 ^ 0x2112) >> 8), uint8_t((3479 ^ 0x2112) & 0xFF)};
  // For IPv6 the mask is the cookie followed by the transaction id, so the address decodes
  // correctly only with the id of its own request. The port is masked as for IPv4.
  const std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t i = 0; i < 16; ++i) value.push_back(want.ip.bytes[i] ^ mask[i]);
  EXPECT_EQ(parse_mapped_address(value, true, id), want);
  // Family 2 needs 4 + 16 bytes; with 19 the value is refused.
  value.pop_back();
  EXPECT_EQ(parse_mapped_address(value, true, id), std::nullopt);
}

TEST(StunSchedule, SendsAtZeroOneThreeSevenFifteenAndGivesUpAtTwentyThree) {
  const webrtc::Instant t0{};
  StunClient client;
  client.start(addr("192.0.2.10:3478"), addr("10.0.0.2:5000"), ids_1_to_12(), t0);
  std::vector<std::pair<int64_t, StunClient::Step>> steps;
  // Stepping once per millisecond and keeping the non-idle results pins each action to its exact
  // time. Going on to 40000 shows that nothing more happens after giving up.
  for (int64_t ms = 0; ms <= 40000; ms += 1) {
    const auto step = client.step(t0 + std::chrono::milliseconds(ms));
    if (step != StunClient::Step::Idle) steps.emplace_back(ms, step);
  }
  using S = StunClient::Step;
  // The waits double, 1, 2, 4 and 8 seconds; after the fifth send the client waits 8 seconds more
  // and gives up at 15 + 8 = 23.
  const std::vector<std::pair<int64_t, S>> want{{0, S::Send},     {1000, S::Send},  {3000, S::Send},
                                                {7000, S::Send},  {15000, S::Send}, {23000, S::GiveUp}};
  EXPECT_EQ(steps, want);
  EXPECT_FALSE(client.next_send);
  // Once the run is over, even a well-formed reply with the right id no longer counts as an
  // answer.
  EXPECT_FALSE(client.is_answer(response(ids_1_to_12(), {{0x0001, mapped_v4(1, 2, 3, 4, 5)}})));
}

TEST(StunSchedule, ANewRunReplacesTheOutstandingOne) {
  const webrtc::Instant t0{};
  StunClient client;
  client.start(addr("192.0.2.10:3478"), addr("10.0.0.2:5000"), ids_1_to_12(), t0);
  ASSERT_EQ(client.step(t0), StunClient::Step::Send);
  ASSERT_EQ(client.step(t0 + 1s), StunClient::Step::Send);
  TransactionId other{};
  other.fill(7);
  // Restarting at 1.5 s falls between the old run's second send at 1 s and its third at 3 s. The
  // new run must send at once and not inherit the old timetable.
  client.start(addr("192.0.2.11:3478"), addr("10.0.0.2:5000"), other, t0 + 1500ms);
  EXPECT_EQ(client.attempts, 0u);
  // is_answer goes by the id and does not need an address: these replies have no attributes, so
  // parse_stun_response would give nothing for them.
  EXPECT_FALSE(client.is_answer(response(ids_1_to_12(), {})));
  EXPECT_TRUE(client.is_answer(response(other, {})));
  EXPECT_EQ(client.step(t0 + 1500ms), StunClient::Step::Send);
}

TEST(StunBase, RoutedAddressFirstThenTheFirstNonLoopbackOfTheServersFamily) {
  const std::vector<SocketAddress> locals{addr("127.0.0.1:1000"), addr("[2001:db8::5]:1001"),
                                          addr("10.0.0.2:1002"), addr("192.168.1.5:1003")};
  const auto v4_server = addr("192.0.2.10:3478");
  // The routed address carries no port, so it serves to find the local entry with that IP, and the
  // entry's own port is returned.
  EXPECT_EQ(choose_stun_base(locals, v4_server, webrtc::IpAddress::v4(192, 168, 1, 5)), locals[3]);
  EXPECT_EQ(choose_stun_base(locals, v4_server, std::nullopt), locals[2]);
  EXPECT_EQ(choose_stun_base(locals, v4_server, webrtc::IpAddress::v4(172, 16, 0, 1)), locals[2]);
  EXPECT_EQ(choose_stun_base(locals, addr("[2001:db8::1]:3478"), std::nullopt), locals[1]);
  // One entry is loopback and the other also of the wrong family, so there is no base to offer.
  EXPECT_EQ(choose_stun_base({addr("127.0.0.1:1000"), addr("[::1]:1")}, v4_server, std::nullopt), std::nullopt);
}

TEST(StunServerAddress, PrefersTheFirstIpv4Address) {
  // IPv4 wins although an IPv6 address is listed first; IPv6 is taken when there is nothing else.
  EXPECT_EQ(pick_stun_server_address({addr("[2001:db8::1]:3478"), addr("192.0.2.1:3478"), addr("192.0.2.2:3478")}),
            addr("192.0.2.1:3478"));
  EXPECT_EQ(pick_stun_server_address({addr("[2001:db8::1]:3478")}), addr("[2001:db8::1]:3478"));
  EXPECT_EQ(pick_stun_server_address({}), std::nullopt);
}

TEST(LocalCandidate, LooksUpFieldFiveAndRewritesItWithTheFirstIpv4) {
  // The double space and the tab check that runs of white space separate fields. The host is the
  // fifth field and the port the sixth.
  const std::string text = "candidate:1 1  udp 2122260223\tabcd-1234.local 54321 typ host generation 0";
  const auto lookup = local_candidate_lookup(text);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->host, "abcd-1234.local");
  EXPECT_EQ(lookup->port, 54321);
  const std::vector<webrtc::IpAddress> resolved{*webrtc::IpAddress::parse("fe80::1"),
                                                webrtc::IpAddress::v4(192, 168, 1, 7)};
  // The link-local IPv6 address comes first in the list, yet the IPv4 one is used. Fields are
  // joined again with single spaces, so the original spacing is not kept.
  EXPECT_EQ(rewrite_local_candidate(text, resolved),
            "candidate:1 1 udp 2122260223 192.168.1.7 54321 typ host generation 0");
  EXPECT_EQ(rewrite_local_candidate(text, {*webrtc::IpAddress::parse("fd12::1")}),
            "candidate:1 1 udp 2122260223 fd12::1 54321 typ host generation 0");
  // With nothing resolved there is no candidate to send, rather than one that still holds the
  // .local name.
  EXPECT_EQ(rewrite_local_candidate(text, {}), std::nullopt);

  // Five fields leave no port, and 65536 does not fit in 16 bits; either way there is no lookup. A
  // leading '+' is accepted, as in the server URL.
  EXPECT_FALSE(local_candidate_lookup("candidate:1 1 udp 2122260223 abcd.local"));
  EXPECT_FALSE(local_candidate_lookup("candidate:1 1 udp 2122260223 abcd.local 65536 typ host"));
  EXPECT_EQ(local_candidate_lookup("candidate:1 1 udp 1 abcd.local +80 typ host")->port, 80);
}

TEST(WhiteSpace, SplitsAndTrimsAtUnicodeWhiteSpace) {
  // Mixes ideographic, no-break and em spaces with ASCII ones. The no-break space separates fields
  // when splitting, while trimming takes white space from the two ends and leaves the inner ones
  // as they are.
  const std::string text = "\u3000 a\u00a0b \u2003c\n";
  EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(trim_white_space(text), "a\u00a0b \u2003c");
  EXPECT_EQ(trim_white_space(" \t "), "");
  // A multi-byte letter that shares a lead byte with white space stays.
  EXPECT_EQ(split_white_space("a\u2010b"), (std::vector<std::string_view>{"a\u2010b"}));
  // A broken sequence is not white space and swallows nothing after it.
  EXPECT_EQ(split_white_space("a\xE2\x80" "Ab"), (std::vector<std::string_view>{"a\xE2\x80" "Ab"}));
}

}  // namespace
}  // namespace peer
