// The process-wide default set: what a connection takes from it. Installing
// lasts for the process, so this file is its own test program.

#include <gtest/gtest.h>

#include <atomic>

#include <openssl/x509.h>

#include "support/parsed_certificate.h"
#include "webrtc/crypto.h"
#include "webrtc/rtc.h"
#include "webrtc/stun.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// Wraps the built-in members and counts every call the stack makes.
struct Counts {
  // Atomic, so a count stays correct whichever thread the stack calls from.
  std::atomic<int> sha256{0}, hmac{0}, hmac_pieces{0}, certificates{0}, instances{0};
  std::atomic<DtlsVersion> version{DtlsVersion::V1_2};
};
Counts counts;

// The wrappers below forward to this set and not to default_crypto_provider(): once the counting
// set is installed, the default is the wrappers themselves and a call would recurse without end.
// It must also stay above counting_set, which reads its members during static initialization.
const CryptoProviderSet& builtin = builtin_crypto_provider();

struct CountingSha256 final : Sha256Provider {
  std::string_view debug_text() const override { return "CountingSha256"; }
  std::array<uint8_t, 32> sha256(ByteView data) const override {
    ++counts.sha256;
    return builtin.sha256.sha256(data);
  }
};
struct CountingHmac final : HmacSha1Provider {
  std::string_view debug_text() const override { return "CountingHmac"; }
  std::array<uint8_t, 20> hmac_sha1(ByteView key, std::span<const ByteView> pieces) const override {
    ++counts.hmac;
    // Counting pieces as well as calls lets a test tell a message hashed whole from one handed
    // over in parts.
    counts.hmac_pieces += static_cast<int>(pieces.size());
    return builtin.hmac_sha1.hmac_sha1(key, pieces);
  }
};
struct CountingDtls final : DtlsProvider {
  std::string_view debug_text() const override { return "CountingDtls"; }
  std::optional<Certificate> make_certificate(std::chrono::system_clock::time_point valid_from) const override {
    ++counts.certificates;
    return builtin.dtls.make_certificate(valid_from);
  }
  base::Result<std::unique_ptr<DtlsInstance>> new_instance(const Certificate& certificate, Instant now,
                                                           DtlsVersion version,
                                                           std::optional<size_t> mtu) const override {
    ++counts.instances;
    // The requested version is noted before the call is forwarded, so it is recorded even if the
    // built-in provider refuses it.
    counts.version = version;
    return builtin.dtls.new_instance(certificate, now, version, mtu);
  }
  bool is_test() const override { return true; }
};

// The set refers to these objects and stays installed until the process ends, so they live at
// namespace scope and not inside a test.
const CountingSha256 counting_sha256;
const CountingHmac counting_hmac;
const CountingDtls counting_dtls;
// SRTP and SHA-1 stay built in; HMAC, SHA-256 and DTLS go through the counting wrappers.
const CryptoProviderSet counting_set{builtin.srtp, counting_hmac, builtin.sha1, counting_sha256, counting_dtls};

// The certificate's validity start, in seconds since 1970.
int64_t not_before(const Bytes& der) {
  const auto x = base_test::parse_certificate(der);
  // ASSERT_NE would not compile in a function that returns a value, so the failure is recorded
  // here and the null case returns 0 below.
  EXPECT_NE(x, nullptr);
  if (!x) return 0;
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &tm);
  // timegm reads the broken-down time as UTC; mktime would shift it by the local time zone.
  return timegm(&tm);
}

// A browser-like offer with one bundled data channel section. With setup:actpass the answering
// side chooses its DTLS role.
const char* const kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\n"
    "a=fingerprint:sha-256 0D:AD:9C:4B:4A:3E:AE:17:F6:8A:96:AC:FE:54:58:1A:2E:EF:2C:31:68:68:7B:EF:01:6B:0E:EC:F2:3D:5A:F7\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

TEST(CryptoSet, TheFirstInstallWinsAndConnectionsTakeEverythingFromIt) {
  // Compares addresses: before an install the default is the built-in object itself. This has to
  // come first, as the install below cannot be undone.
  EXPECT_EQ(&default_crypto_provider().dtls, &builtin.dtls);
  ASSERT_TRUE(install_default_crypto_provider(counting_set));
  // A second install reports false and changes nothing, as the debug text on the next line shows.
  EXPECT_FALSE(install_default_crypto_provider(builtin));
  EXPECT_EQ(default_crypto_provider().dtls.debug_text(), "CountingDtls");

  // Some wall-clock time the caller hands in: the stack reads no clock.
  const auto wall = std::chrono::system_clock::from_time_t(1767225600);
  // Declared before rtc, so it outlives the object that holds the hook writing to it.
  std::optional<TransportConfig> seen;
  RtcConfig config;
  config.transport = [&](TransportConfig c, Instant now) {
    // The copy has to be taken before the config is moved into Transport::create.
    seen = c;
    return Transport::create(std::move(c), now);
  };
  auto rtc = Rtc::create(std::move(config), Instant{}, wall);
  ASSERT_TRUE(rtc) << rtc.error().display();
  EXPECT_EQ(counts.certificates, 1);
  EXPECT_GE(counts.sha256, 1);  // the local fingerprint

  auto offer = sdp::parse_offer(kOffer);
  ASSERT_TRUE(offer);
  ASSERT_TRUE((*rtc)->accept_offer(*offer));
  EXPECT_EQ(counts.instances, 1);
  EXPECT_EQ(counts.version, DtlsVersion::V1_2);
  ASSERT_TRUE(seen);
  // Valid from the time handed in.
  EXPECT_EQ(not_before(seen->certificate.der), 1767225600);
  EXPECT_EQ(seen->certificate.fingerprint, (*rtc)->local_fingerprint());

  // STUN message integrity: written as one piece, checked as header and rest.
  const int hmac_before = counts.hmac, pieces_before = counts.hmac_pieces;
  // Writing the request makes one HMAC call. Each check_integrity makes another, the one with the
  // wrong key included, since the MAC must be computed before it can differ.
  auto request = stun::Writer(stun::Class::Request, stun::kBinding, {7}).username("a:b").finish("key", true);
  auto decoded = stun::decode(request);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(stun::check_integrity(request, *decoded, "key"));
  EXPECT_FALSE(stun::check_integrity(request, *decoded, "other"));
  // One call for writing plus two for checking gives 3 calls and 1 + 2 + 2 = 5 pieces.
  EXPECT_EQ(counts.hmac - hmac_before, 3);
  EXPECT_EQ(counts.hmac_pieces - pieces_before, 1 + 2 + 2);
}

TEST(CryptoSet, OnlyDtls12MakesAnEndpoint) {
  auto certificate = builtin.dtls.make_certificate(std::chrono::system_clock::now());
  ASSERT_TRUE(certificate);
  EXPECT_TRUE(builtin.dtls.new_instance(*certificate, Instant{}, DtlsVersion::V1_2, {}));
  // Both other versions are known to the enum yet refused with an error: Negotiate does not
  // quietly fall back to 1.2.
  for (DtlsVersion version : {DtlsVersion::V1_3, DtlsVersion::Negotiate}) {
    auto made = builtin.dtls.new_instance(*certificate, Instant{}, version, {});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().text().find("not available"), std::string::npos) << made.error().text();
  }
  TransportConfig config;
  config.certificate = *certificate;
  config.dtls_version = DtlsVersion::V1_3;
  // The same refusal must reach the caller of Transport::create, so a wrong version shows up at
  // creation and not later in a handshake.
  EXPECT_FALSE(Transport::create(config, Instant{}));
}

TEST(CryptoSet, BuiltinHashesGiveTheKnownAnswers) {
  auto hex = [](std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  // Views the characters as bytes without copying; the literals passed in outlive the call.
  const auto text = [](std::string_view t) { return ByteView(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
  EXPECT_EQ(hex(builtin.sha1.sha1(text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(builtin.sha1.sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(builtin.sha256.sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty key and an empty message (RFC 2104 over nothing).
  EXPECT_EQ(hex(builtin.hmac_sha1.hmac_sha1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(CryptoSet, BuiltinHmacOverPiecesEqualsTheWholeMessage) {
  // RFC 2202 cases 1, 2, 6 and 7 (a key longer than the block is hashed first).
  struct Case {
    // The 80-byte keys exceed SHA-1's 64-byte block, and the last message, 73 bytes long, spans
    // more than one block.
    Bytes key;
    std::string message;
    std::string mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  auto hex = [](std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  for (const Case& c : cases) {
    ByteView message(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size());
    // Runs to size() inclusive, so the first and last rounds each have an empty piece. "Hi There"
    // has 8 bytes and gets 9 splits; split 3 hashes "Hi " and then "There".
    for (size_t split = 0; split <= message.size(); ++split) {
      const ByteView pieces[] = {message.first(split), message.subspan(split)};
      ASSERT_EQ(hex(builtin.hmac_sha1.hmac_sha1(c.key, pieces)), c.mac) << c.message << " split at " << split;
    }
    // An empty piece in the middle must add nothing and must not end the message early.
    const ByteView three[] = {message.first(1), ByteView{}, message.subspan(1)};
    EXPECT_EQ(hex(builtin.hmac_sha1.hmac_sha1(c.key, three)), c.mac) << c.message;
  }
  // No pieces at all: the HMAC of the empty message.
  const ByteView empty_piece[] = {ByteView{}};
  EXPECT_EQ(builtin.hmac_sha1.hmac_sha1(Bytes{1}, {}), builtin.hmac_sha1.hmac_sha1(Bytes{1}, empty_piece));
}

}  // namespace
}  // namespace webrtc
