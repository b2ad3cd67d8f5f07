#pragma once
// The phone link's one clock. Every part of it takes the time it works on
// from here, handed in by whoever drives it, so a test drives all of them
// with one made-up time.

#include <cstdint>
#include <functional>

#include <webrtc/transport.h>

#include "base/time.h"

namespace peer {

// A reading of the monotonic clock; the WebRTC stack's own type.
using webrtc::Instant;

struct PeerClock {
  std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // Milliseconds since 1970 UTC.
  std::function<int64_t()> wall_millis = [] { return base::now_millis(); };
};

}  // namespace peer
