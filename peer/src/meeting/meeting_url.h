#pragma once
// Reading what the meeting point is given and sends: where to connect, and
// the last-seen time of a presence message.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace peer {

// Where one meeting-point connection goes: the meeting URL without its
// trailing "/", then "/v1/vantrys/{vantry id}/connect".
struct MeetingTarget {
  bool tls = true;
  std::string host;
  std::string port;
  std::string path;  // starts with "/"
  bool operator==(const MeetingTarget&) const = default;
};

// The scheme is compared without regard to case, so a "WSS:" address is
// never reached in plain text; only "wss" (TLS) and "ws" are accepted.
base::Result<MeetingTarget> meeting_target(std::string_view meeting_url, std::string_view vantry_id);

// A presence message's "lastSeenAt" when it is an RFC 3339 time (any offset,
// any fraction) at most a day ahead of now, written in UTC with milliseconds
// and "Z" so that stored times compare as texts; anything else gives the
// current time.
std::string presence_seen_at(const nlohmann::json& last_seen_at, int64_t now_millis);

}  // namespace peer
