// STUN datagrams from anyone: decoding and the integrity check never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto message = webrtc::stun::decode(bytes);
  if (message) (void)webrtc::stun::check_integrity(bytes, *message, "VOkJxbRl1RmTxUk/WvJxBt");
  return 0;
}
