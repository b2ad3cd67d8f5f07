#pragma once
// Random bytes from the system's random source (through OpenSSL).

#include <cstddef>
#include <cstdint>
#include <string>

namespace webrtc::detail {

void random_bytes(void* out, size_t size);
uint64_t random_u64();
// `length` characters of the ICE alphabet (ALPHA / DIGIT / "+" / "/").
std::string random_ice_chars(size_t length);

}  // namespace webrtc::detail
