/*
 * Checks the self-signed certificate that make_certificate produces for DTLS. Each certificate is
 * generated, its DER is parsed again with the TLS library, and the fields are read from that
 * parsed copy, so the encoding itself is under test. The start of validity is passed in by the
 * caller, which lets a test choose a date.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "support/parsed_certificate.h"
#include "webrtc/transport.h"

namespace webrtc {
namespace {

using std::chrono::system_clock;

TEST(Certificate, IsVersionOneSelfSignedWithOddSmallSerialAndNoExtensions) {
  auto cert = make_certificate(system_clock::now());
  ASSERT_TRUE(cert) << cert.error().display();
  const auto parsed = base_test::parse_certificate(cert->der);
  ASSERT_NE(parsed.get(), nullptr);
  EXPECT_EQ(X509_get_version(parsed.get()), X509_VERSION_1);
  EXPECT_EQ(X509_get_ext_count(parsed.get()), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(parsed.get()), X509_get_issuer_name(parsed.get())), 0);
  char name[128];
  X509_NAME_oneline(X509_get_subject_name(parsed.get()), name, sizeof name);
  EXPECT_STREQ(name, "/CN=DTLS Peer/O=DTLS");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(parsed.get());
  // An odd first byte is never zero, so no leading byte is lost, and at most 127 keeps the DER
  // integer positive without a padding byte: the length stays 16.
  ASSERT_EQ(serial->length, 16);
  EXPECT_EQ(serial->data[0] & 1, 1);
  EXPECT_LE(serial->data[0], 127);
  EXPECT_EQ(X509_get_signature_nid(parsed.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(parsed.get());
  EXPECT_EQ(X509_verify(parsed.get(), key), 1);
  EXPECT_EQ(cert->fingerprint, fingerprint_of(cert->der));
  // 32 digest bytes as two hex digits each with a separator between them: 95 characters.
  EXPECT_EQ(cert->fingerprint.size(), 32u * 3 - 1);
}

TEST(Certificate, TwoCertificatesDiffer) {
  auto a = make_certificate(system_clock::now());
  auto b = make_certificate(system_clock::now());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->private_key, b->private_key);
}

TEST(Certificate, ValidityIsOneYearAndSwitchesToGeneralizedTimeIn2050) {
  // 2049-06-01T00:00:00Z: starts as UTCTime, ends in 2050 as GeneralizedTime.
  auto start = system_clock::from_time_t(2506291200);
  auto cert = make_certificate(start);
  ASSERT_TRUE(cert);
  const auto parsed = base_test::parse_certificate(cert->der);
  const ASN1_TIME* before = X509_get0_notBefore(parsed.get());
  const ASN1_TIME* after = X509_get0_notAfter(parsed.get());
  EXPECT_EQ(ASN1_STRING_type(before), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(after), V_ASN1_GENERALIZEDTIME);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, before, after), 1);
  // 365 days * 86400 seconds = 31536000.
  EXPECT_EQ(days * 86400 + seconds, 31536000);
}

}  // namespace
}  // namespace webrtc
