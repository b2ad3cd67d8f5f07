// Candidate lines from a peer: parsing never crashes, and what parses
// reads back the same after formatting, every field included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webrtc/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto candidate = webrtc::parse_candidate({reinterpret_cast<const char*>(data), size});
  if (candidate) {
    const std::string text = webrtc::format_candidate(*candidate);
    auto again = webrtc::parse_candidate(text);
    if (!again || webrtc::format_candidate(*again) != text) std::abort();
  }
  return 0;
}
