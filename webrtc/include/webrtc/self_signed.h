#pragma once
// The self-signed certificate every DTLS endpoint of ours shows, around a
// key its maker chose: the built-in crypto set makes a fresh P-256 key, the
// phone link's set one from its identity key generator.

#include <chrono>

#include <openssl/types.h>

#include "base/error.h"
#include "webrtc/transport.h"

namespace webrtc {

// Version 1 without extensions, an odd random 16-byte serial, issuer and
// subject CN "DTLS Peer" then O "DTLS", valid from `now` for 365 days,
// signed ecdsa-with-SHA256 by `key` (a P-256 key pair); the key as PKCS #8.
// `fingerprint` is left empty.
base::Result<Certificate> make_self_signed_certificate(EVP_PKEY* key, std::chrono::system_clock::time_point now);

}  // namespace webrtc
