/*
 * Makes a P-256 certificate authority in memory and signs server certificates with it. Both kinds
 * take the same path: new_key, new_cert for the common fields, an issuer name, extend for each
 * extension, then X509_sign, which comes last because the signature covers the rest. The
 * authority's key, certificate and next serial stay in Keys as long as the object lives, and
 * pem_of turns OpenSSL's output into strings.
 */
#include "support/test_authority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "base/openssl_ptr.h"

namespace base_test {

namespace {

using Key = base::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using Cert = base::OpenSslPtr<X509, X509_free>;
using ExtensionPtr = base::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BioPtr = base::OpenSslPtr<BIO, BIO_free_all>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("no test key");
  return key;
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

void extend(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" reads the subject's public key and "keyid" the issuer's key identifier through this
  // context, so both must be set earlier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  // X509_add_ext stores a copy, so ext still frees its own.
  X509_add_ext(cert, ext.get(), -1);
}

template <class Write>
std::string pem_of(Write write) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes while bio is alive, since data points into its buffer.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

struct TestAuthority::Keys {
  Key key = new_key();
  Cert cert;
  // Mutable so that the const issue can advance it: the authority takes 1, issued certificates 2,
  // 3 and so on.
  mutable long serial = 1;
};

TestAuthority::TestAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->cert = new_cert(keys_->key.get(), name, keys_->serial++);
  X509* ca = keys_->cert.get();
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  extend(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  extend(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  extend(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, keys_->key.get(), EVP_sha256());
}

// Defined here, where Keys is complete, as unique_ptr needs to delete it.
TestAuthority::~TestAuthority() = default;

std::string TestAuthority::pem() const {
  return pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, keys_->cert.get()); });
}

ServerCertificate TestAuthority::issue(const std::string& alt_names) const {
  Key key = new_key();
  Cert cert = new_cert(key.get(), "test server", keys_->serial++);
  X509* ca = keys_->cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  extend(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  extend(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  extend(cert.get(), ca, NID_subject_alt_name, alt_names);
  // Copies the key identifier the constructor gave the authority, and fails if there is none.
  extend(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), keys_->key.get(), EVP_sha256());
  return {pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); }),
          pem_of([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

}  // namespace base_test
