/*
 * Makes a self-signed P-256 certificate with its private key, and the fingerprint text over the
 * certificate's DER bytes. make_certificate draws a fresh key, has make_self_signed_certificate
 * build, sign and encode the certificate, then adds the fingerprint, which the inner function
 * leaves unset. OpenSSL failures come back as error results, and the owning pointers free whatever
 * was made until then.
 */
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/openssl_ptr.h"
#include "webrtc/crypto.h"
#include "webrtc/self_signed.h"

namespace webrtc {
namespace {

using PkeyPtr = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = base::OpenSslPtr<X509, X509_free>;
using BnPtr = base::OpenSslPtr<BIGNUM, BN_free>;
using P8Ptr = base::OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// 365 days of 86400 seconds.
constexpr long validity_seconds = 31536000;

// Encodes in two passes: a null output asks for the length, then the second call writes. That call
// moves p past the end, so it gets a copy of the data pointer. An empty result means failure.
template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes der_of(const T* value) {
  int length = Encode(value, nullptr);
  if (length <= 0) return {};
  Bytes out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  if (Encode(value, &p) != length) return {};
  return out;
}
int encode_x509(const X509* x, unsigned char** out) { return i2d_X509(x, out); }
int encode_p8(const PKCS8_PRIV_KEY_INFO* p8, unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); }

}  // namespace

std::string fingerprint_of(std::span<const uint8_t> der) {
  return fingerprint_text(default_crypto_provider().sha256.sha256(der));
}

// The key stays the caller's and must include its private half, which signs the certificate and is
// exported into the result.
base::Result<Certificate> make_self_signed_certificate(EVP_PKEY* key, std::chrono::system_clock::time_point now) {
  // Version 1: X509_new sets no version, and nothing adds an extension.
  X509Ptr cert(X509_new());
  if (!cert) return base::fail("making the certificate failed");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::fail("drawing a serial number failed");
  // Odd, 1..127: positive without a leading zero byte.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7E) + 1);
  BnPtr serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serial_bn || !BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())))
    return base::fail("setting the serial number failed");

  // "O=DTLS,CN=DTLS Peer" lists the last component first: CN is encoded first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Length -1 lets OpenSSL measure the string; location -1 with set 0 appends the entry as a
  // component of its own, so call order is encoding order.
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
  };
  if (!add("CN", "DTLS Peer") || !add("O", "DTLS") || X509_set_issuer_name(cert.get(), name) != 1)
    return base::fail("setting the certificate's name failed");

  // ASN1_TIME_set writes UTCTime up to 2049 and GeneralizedTime from 2050.
  const time_t start = std::chrono::system_clock::to_time_t(now);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), start + validity_seconds))
    return base::fail("setting the certificate's validity failed");

  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's length, hence the test for zero or less.
  if (X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return base::fail("signing the certificate failed");

  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return base::fail("encoding the private key failed");
  Certificate out;
  out.der = der_of<X509, encode_x509>(cert.get());
  out.private_key = der_of<PKCS8_PRIV_KEY_INFO, encode_p8>(p8.get());
  if (out.der.empty() || out.private_key.empty()) return base::fail("encoding the certificate failed");
  return out;
}

base::Result<Certificate> make_certificate(std::chrono::system_clock::time_point now) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail("making a P-256 key failed");
  auto out = VANTRY_TRY(make_self_signed_certificate(key.get(), now));
  // The fingerprint covers these exact DER bytes, so it must be computed again if they ever
  // change.
  out.fingerprint = fingerprint_of(out.der);
  return out;
}

}  // namespace webrtc
