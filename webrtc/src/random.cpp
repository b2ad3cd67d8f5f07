#include "random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace webrtc::detail {

void random_bytes(void* out, size_t size) {
  // Without a working random source nothing the stack sends would be safe.
  if (RAND_bytes(static_cast<unsigned char*>(out), int(size)) != 1) std::abort();
}

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v;
}

std::string random_ice_chars(size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(length, 'A');
  std::string bytes(length, 0);
  random_bytes(bytes.data(), length);
  for (size_t i = 0; i < length; ++i) out[i] = alphabet[uint8_t(bytes[i]) & 63];
  return out;
}

}  // namespace webrtc::detail
