#pragma once
// The phone connections' cryptography: the crypto provider set that the
// phone link hands to the WebRTC stack: certificates and DTLS, and the SRTP
// ciphers, beside the stack's own SHA-1, SHA-256 and HMAC-SHA1.
//
// Every provider is a static, stateless object, callable from any thread at
// once. A DTLS instance or cipher object is used by one thread at a time.

#include <chrono>
#include <optional>

#include <base/error.h>
#include <webrtc/crypto.h>

namespace peer {

// Makes the set below the WebRTC stack's process-wide default, once per
// process (later calls do nothing). Call before the first connection.
void install_crypto_provider();

// SRTP, HMAC-SHA1, SHA-1, SHA-256 and DTLS, in that order; the three hashes
// are those of webrtc::builtin_crypto_provider().
const webrtc::CryptoProviderSet& crypto_provider_set();

// A fresh self-signed certificate for one connection: version 1 without
// extensions, an odd 16-byte serial, issuer and subject CN "DTLS Peer" then
// O "DTLS", valid from `now` for 365 days, a new P-256 key from
// generate_identity_key, signed ecdsa-with-SHA256; the key as PKCS #8.
// `fingerprint` is left empty. The secret is wiped on every way out.
base::Result<webrtc::Certificate> make_dtls_certificate(std::chrono::system_clock::time_point now);

// The configuration every DTLS instance gets: MTU 1150 unless `mtu` is
// given, receive queue 30, transmit queue 10, peer certificate requested,
// no cookie exchange, 1 s first retransmission, 4 retransmissions, 40 s in
// all, AEAD limit 2^23, use_srtp 0x0008, 0x0007, 0x0001 with an empty MKI.
webrtc::DtlsEndpointConfig dtls_config(std::optional<size_t> mtu);

}  // namespace peer
