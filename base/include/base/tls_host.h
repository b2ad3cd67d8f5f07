#pragma once
// The name a TLS client expects in the server's certificate, set on one
// connection before its handshake: a DNS name is sent as SNI and checked
// against the certificate's names, an IP address against its addresses.
// Shared by the meeting-point client and the updater, so both check alike.

#include <optional>
#include <string>

typedef struct ssl_st SSL;

namespace base {

// None when set; else why it can't be checked ("the host name can't be
// checked" or "the address can't be checked").
std::optional<std::string> expect_tls_host(SSL* connection, const std::string& host);

}  // namespace base
