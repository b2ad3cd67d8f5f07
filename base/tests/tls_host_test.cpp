#include "base/tls_host.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/openssl_ptr.h"

namespace {

struct Connection {
  base::OpenSslPtr<SSL_CTX, SSL_CTX_free> ctx{SSL_CTX_new(TLS_client_method())};
  base::OpenSslPtr<SSL, SSL_free> ssl{SSL_new(ctx.get())};
};

// A name goes out as SNI and is checked as a name; an address is never sent
// as SNI (servers refuse it) and is checked as an address.
TEST(ExpectTlsHost, NamesGetSniAndAddressesDoNot) {
  struct Case {
    const char* host;
    bool sni;
  };
  const Case cases[] = {{"meet.example.test", true}, {"localhost", true}, {"127.0.0.1", false}, {"::1", false}};
  for (const Case& c : cases) {
    Connection conn;
    EXPECT_EQ(base::expect_tls_host(conn.ssl.get(), c.host), std::nullopt) << c.host;
    const char* sni = SSL_get_servername(conn.ssl.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sni != nullptr, c.sni) << c.host;
    if (sni) {
      EXPECT_STREQ(sni, c.host);
    }
  }
}

}  // namespace
