#include <cstddef>
#include <cstdint>

#include "dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto open = webrtc::dcep::decode_open({data, size});
  if (open) {
    // What decodes must encode back to the same bytes.
    if (webrtc::dcep::encode_open(*open) != webrtc::Bytes(data, data + size)) __builtin_trap();
    (void)webrtc::dcep::to_event(0, *open);
  }
  return 0;
}
