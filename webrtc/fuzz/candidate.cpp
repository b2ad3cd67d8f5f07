// Candidate lines from a peer: parsing never crashes, and what parses
// reads back the same after formatting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtc/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto candidate = webrtc::parse_candidate({reinterpret_cast<const char*>(data), size});
  if (candidate) {
    auto again = webrtc::parse_candidate(webrtc::format_candidate(*candidate));
    if (!again || again->address != candidate->address || again->priority != candidate->priority) std::abort();
  }
  return 0;
}
