/*
 * Builds a small certificate authority with OpenSSL and lets it issue server certificates. The
 * constructor makes a self-signed root and keeps its key and certificate in Parts; issue makes a
 * new key and certificate, links them to the root and signs with the root's key. Fields and
 * extensions must be set before signing, because the signature covers them.
 */
#include "support/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace updater_test {
namespace {

// The caller owns the key and must free it.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that values like "hash" and "keyid" are computed from,
  // so the subject's public key must be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  // Adds a copy at the end, which is why ext is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour before now until a day after it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  // The certificate takes its own reference, so the caller still frees its key.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's memory and must be copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestAuthority::Parts {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Starts at 2 because the authority's own certificate has serial 1.
  mutable long serial = 2;
  ~Parts() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority(const std::string& name) : parts_(std::make_unique<Parts>()) {
  parts_->key = new_key();
  parts_->cert = new_cert(parts_->key, name, 1);
  // Subject and issuer are the same name, which makes this the root.
  X509_set_issuer_name(parts_->cert, X509_get_subject_name(parts_->cert));
  add_ext(parts_->cert, parts_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(parts_->cert, parts_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue needs this identifier: its "keyid" value is copied from it.
  add_ext(parts_->cert, parts_->cert, NID_subject_key_identifier, "hash");
  X509_sign(parts_->cert, parts_->key, EVP_sha256());
}

// Defined here, where Parts is complete, as unique_ptr needs that to delete it.
TestAuthority::~TestAuthority() = default;

std::string TestAuthority::pem() const { return cert_pem(parts_->cert); }

ServerCertificate TestAuthority::issue(const std::string& alt_names) const {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "updater test server", parts_->serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(parts_->cert));
  add_ext(cert, parts_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, parts_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, parts_->cert, NID_subject_alt_name, alt_names.c_str());
  add_ext(cert, parts_->cert, NID_authority_key_identifier, "keyid");
  // Signed with the authority's key; the new key is only handed out with the certificate.
  X509_sign(cert, parts_->key, EVP_sha256());
  ServerCertificate out{cert_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace updater_test
