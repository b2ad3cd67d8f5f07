#pragma once
// A DER certificate parsed by OpenSSL, for tests that read its fields.

#include <openssl/x509.h>

#include <cstdint>
#include <span>

#include "base/openssl_ptr.h"

namespace base_test {

using X509Ptr = base::OpenSslPtr<X509, X509_free>;

// Null when `der` is not a certificate.
inline X509Ptr parse_certificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace base_test
