#pragma once
// Stages of the phone link's cryptography that tests check against
// published vectors without making them public.

#include <array>
#include <cstdint>
#include <span>

#include "peer/crypto.h"

namespace peer::detail {

// The RFC 6979 nonce sequence (HMAC-DRBG with SHA-256) for a P-256 key and a
// SHA-256 digest. next() gives the first candidate in [1, n-1], and on later
// calls the ones after it, for the rare retry when r or s comes out zero.
class Rfc6979Nonce {
 public:
  Rfc6979Nonce(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> digest);
  ~Rfc6979Nonce();
  Rfc6979Nonce(const Rfc6979Nonce&) = delete;
  Rfc6979Nonce& operator=(const Rfc6979Nonce&) = delete;
  std::array<uint8_t, 32> next();

 private:
  std::array<uint8_t, 32> k_{};
  std::array<uint8_t, 32> v_{};
  bool started_ = false;
};

// HKDF-SHA256 (RFC 5869) for any output length up to 255 blocks.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length);

// True when the 32-byte big-endian number is in [1, n-1] for the P-256 order
// n; branch-free over the bytes.
bool in_scalar_range(std::span<const uint8_t, 32> value);

}  // namespace peer::detail
