/*
 * Wraps a label in a DCEP open for the transport's internal open_channel.
 */
#include "webrtc_testing/far_end.h"

#include <utility>

#include "dcep.h"
#include "transport_internal.h"

namespace webrtc_testing {

base::Result<uint16_t> open_channel(webrtc::Transport& transport, std::string label) {
  // The unset channel type keeps its default, which must stay reliable.
  return webrtc::open_channel(transport, webrtc::dcep::Open{.label = std::move(label), .protocol = ""});
}

}  // namespace webrtc_testing
