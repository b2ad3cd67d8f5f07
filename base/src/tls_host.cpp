/*
 * Tells an OpenSSL connection which host the peer's certificate must name, choosing between a DNS
 * name and an IP address.
 */
#include "base/tls_host.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace base {

namespace {

// An IPv4 or IPv6 literal, the latter with or without a "%scope".
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  // inet_pton refuses a scope, so "fe80::1%eth0" is tested as "fe80::1".
  const std::string v6 = host.substr(0, host.find('%'));
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, v6.c_str(), buf) == 1;
}

}  // namespace

// Call before the handshake; nullopt means success. SNI is set for names only, as it doesn't allow
// address literals.
std::optional<std::string> expect_tls_host(SSL* connection, const std::string& host) {
  if (!is_ip_address(host)) {
    if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1 || SSL_set1_host(connection, host.c_str()) != 1)
      return "the host name can't be checked";
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) != 1) {
    return "the address can't be checked";
  }
  return std::nullopt;
}

}  // namespace base
