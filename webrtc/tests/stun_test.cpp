/*
 * Checks the STUN decoder, the message writer and the integrity check against published sample
 * messages and against each other. The samples are stored as hex text and turned into bytes before
 * the tests run. They are decoded field by field, and two of them are rebuilt with the writer and
 * compared byte for byte. Decoding and authentication are separate steps: `decode` validates
 * structure and fingerprint, while `check_integrity` needs the raw bytes, the decoded message and
 * the password.
 */
#include "webrtc/stun.h"

#include <gtest/gtest.h>

using namespace webrtc;
using namespace webrtc::stun;

namespace {

// Pairs up hex digits and skips other characters, so spacing and the breaks between string
// literals do not matter. Uppercase letters are skipped as well, so write the samples in
// lowercase. An unpaired last digit is dropped.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    // A value of -1 means no high digit is waiting. For `6e`, the 6 is kept first, then 6 << 4 |
    // 14 gives 0x6e.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// Shared by the three samples, where it fills bytes 8 to 19 of the header. IPv6 address decoding
// depends on it as well.
const TransactionId kVectorId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 sample request, password "VOgYmcXo6WrTqBz/QlBxDz".
const auto kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

// RFC 5769 sample IPv4 response.
const auto kResponse4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

// RFC 5769 sample IPv6 response.
const auto kResponse6 = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

}  // namespace

TEST(Stun, DecodesTheSampleRequestAndChecksItsIntegrity) {
  auto m = decode(kRequest);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->cls, Class::Request);
  EXPECT_EQ(m->method, kBinding);
  EXPECT_EQ(m->transaction_id, kVectorId);
  // The attribute's length is 9, so the three spaces that pad it to a multiple of 4 must not show
  // up in the name.
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(m->unknown_required.empty());
  EXPECT_TRUE(check_integrity(kRequest, *m, kPassword));
  // Differs from the real password in the last character alone.
  EXPECT_FALSE(check_integrity(kRequest, *m, "VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(Stun, DecodesTheSampleResponsesWithTheirMappedAddresses) {
  auto v4 = decode(kResponse4);
  ASSERT_TRUE(v4) << v4.error().display();
  EXPECT_EQ(v4->cls, Class::Success);
  // The wire holds the address XORed with the magic cookie 0x2112a442. Port 0xa147 ^ 0x2112 =
  // 0x8055 = 32853, and e1 12 a6 43 becomes c0 00 02 01, which is 192.0.2.1.
  EXPECT_EQ(v4->xor_mapped_address, SocketAddress::parse("192.0.2.1:32853"));
  EXPECT_TRUE(check_integrity(kResponse4, *v4, kPassword));

  auto v6 = decode(kResponse6);
  ASSERT_TRUE(v6) << v6.error().display();
  // For IPv6 the cookie covers the first 4 bytes and the transaction id the other 12, so a5 d3 ^
  // b7 e7 gives 12 34, the third group.
  EXPECT_EQ(v6->xor_mapped_address, SocketAddress::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
  EXPECT_TRUE(check_integrity(kResponse6, *v6, kPassword));
}

TEST(Stun, WriterReproducesTheSampleMessagesByteForByte) {
  // The samples pad with spaces.
  auto request = Writer(Class::Request, kBinding, kVectorId, 0x20)
                     .software("STUN test client")
                     .priority(0x6e0001ff)
                     .ice_controlled(0x932ff9b151263b36ull)
                     .username("evtj:h6vY")
                     .finish(kPassword, true);
  EXPECT_EQ(request, kRequest);

  auto response = Writer(Class::Success, kBinding, kVectorId, 0x20)
                      .software("test vector")
                      .xor_mapped_address(*SocketAddress::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853"))
                      .finish(kPassword, true);
  EXPECT_EQ(response, kResponse6);
}

TEST(Stun, RoundTripsTheIceAttributesAndAnErrorCode) {
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto bytes = Writer(Class::Request, kBinding, id)
                   .username("abcd:efgh")
                   .priority(1234)
                   .ice_controlling(42)
                   .use_candidate()
                   .finish("secretsecretsecretsecret", true);
  auto m = decode(bytes);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->use_candidate);
  EXPECT_EQ(m->ice_controlling, 42u);
  EXPECT_TRUE(check_integrity(bytes, *m, "secretsecretsecretsecret"));

  // Error 487 is the ICE role conflict; on the wire STUN splits it into class 4 and number 87,
  // which decoding has to join again.
  auto error = Writer(Class::Error, kBinding, id).error_code(487, "Role Conflict").finish("k", true);
  auto e = decode(error);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cls, Class::Error);
  ASSERT_TRUE(e->error);
  EXPECT_EQ(e->error->code, 487);
  EXPECT_EQ(e->error->reason, "Role Conflict");
}

TEST(Stun, IntegrityFailsWhenAnyCoveredByteChanges) {
  // Without a FINGERPRINT only the MAC can catch the change.
  TransactionId id{};
  auto bytes = Writer(Class::Request, kBinding, id).username("a:b").priority(7).finish("pw", false);
  // The integrity attribute takes the last 24 bytes, 4 of header and 20 of hash. Index size - 25
  // is therefore the final byte of the priority, which changes from 7 to 6.
  bytes[bytes.size() - 21 - 4] ^= 1;  // inside PRIORITY
  auto m = decode(bytes);
  // Decoding still succeeds, so a caller must run `check_integrity` before relying on the fields.
  ASSERT_TRUE(m);
  EXPECT_FALSE(check_integrity(bytes, *m, "pw"));
  auto plain = Writer(Class::Request, kBinding, id).finish(std::nullopt, false);
  // A message with no integrity attribute fails the check instead of passing for lack of anything
  // to compare.
  EXPECT_FALSE(check_integrity(plain, *decode(plain), "pw"));
}

TEST(Stun, RefusesMalformedInput) {
  // Takes the bytes by value, so the samples stay intact for the other cases.
  auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  TransactionId id{};
  // A 20-byte header and one 8-byte priority attribute. Byte 3 is the low byte of the message
  // length (8), and byte 23 that of the attribute length (4).
  auto good = Writer(Class::Request, kBinding, id).priority(1).finish(std::nullopt, false);
  auto over_limit = std::vector<uint8_t>(kHeaderSize, 0);
  // Length 0x0C claims 12 bytes where 8 follow. A priority of length 2 still fits once padded to
  // 4, so its size alone is wrong. Byte 79 of the sample request is the low length byte of the
  // integrity attribute, cut from 20 to 16.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(kRequest.begin(), kRequest.begin() + 19)},
      {"top bits set", with(kRequest, 0, 0xC0)},
      {"bad cookie", with(kRequest, 4, 0x22)},
      {"length not a multiple of 4", with(good, 3, 0x07)},
      {"length larger than the datagram", with(good, 3, 0x0C)},
      {"attribute runs past the end", with(good, 23, 0x08)},
      {"priority of the wrong size", with(with(good, 23, 0x02), 3, 0x08)},
      {"fingerprint mismatch", with(kRequest, kRequest.size() - 1, 0x00)},
      {"truncated integrity", with(kRequest, 79, 0x10)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.name;

  // An attribute after FINGERPRINT.
  auto after = kRequest;
  // An empty USE-CANDIDATE attribute (type 0x0025, length 0), which is well formed in itself.
  for (uint8_t b : {0x00, 0x25, 0x00, 0x00}) after.push_back(b);
  // Raises the header's length from 0x58 to 0x5c to match the added bytes, so the message is not
  // refused for a wrong length.
  after[3] += 4;
  EXPECT_FALSE(decode(after));
}

TEST(Stun, LimitsAttributeCountAndSizes) {
  TransactionId id{};
  Writer many(Class::Request, kBinding, id);
  // Type 0x8030 has its top bit set, which marks it as optional to understand, so the number of
  // attributes is what matters here.
  for (size_t i = 0; i < kMaxAttributes + 1; ++i) many.attribute(0x8030, {});
  EXPECT_FALSE(decode(many.finish(std::nullopt, false)));

  std::string long_name(kMaxUsername + 1, 'u');
  EXPECT_FALSE(decode(Writer(Class::Request, kBinding, id).username(long_name).finish(std::nullopt, false)));
  // Dropping one character brings the name to exactly the limit, which is still allowed.
  EXPECT_TRUE(decode(Writer(Class::Request, kBinding, id).username(long_name.substr(1)).finish(std::nullopt, false)));

  std::vector<uint8_t> big(kMaxMessageSize + 4, 0);
  EXPECT_FALSE(decode(big));
}

TEST(Stun, ReportsUnknownComprehensionRequiredAttributes) {
  TransactionId id{};
  auto bytes = Writer(Class::Request, kBinding, id).attribute(0x7777, {}).attribute(0xC001, {}).finish(std::nullopt, false);
  auto m = decode(bytes);
  ASSERT_TRUE(m);
  // Types below 0x8000 must be understood by the receiver. 0x7777 is therefore reported, while
  // 0xC001 is ignored silently. Neither makes decoding fail, so reacting to the list is up to the
  // caller.
  EXPECT_EQ(m->unknown_required, std::vector<uint16_t>{0x7777});
}

TEST(Stun, Crc32MatchesTheCheckValue) {
  std::string_view check = "123456789";
  // The standard check value for CRC-32 over these nine digits. It tests the plain checksum,
  // before the XOR constant that STUN applies for its FINGERPRINT attribute.
  EXPECT_EQ(crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
}
