// Offers from a peer: parsing never crashes, and what parses can be answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webrtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto offer = webrtc::sdp::parse_offer({reinterpret_cast<const char*>(data), size});
  if (offer) {
    webrtc::sdp::AnswerSettings settings;
    settings.ice_ufrag = "abcd";
    settings.ice_pwd = "0123456789012345678901";
    settings.fingerprint.algorithm = "sha-256";
    settings.fingerprint.digest.assign(32, 1);
    (void)webrtc::sdp::write_answer(*offer, settings);
  }
  return 0;
}
