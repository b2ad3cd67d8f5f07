#pragma once
// A phone's WebRTC signalling through the meeting point: what a relayed
// sealed signal asks of the phone link, and the STUN servers named by the
// meeting point. Pure: the paired phone comes in, the verdict goes out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer/rtc_command.h"
#include "peer/store.h"

namespace peer {

namespace signal_read {
// Dropped with an info line under peer::meeting; `kind` names the line for
// the log's bound on repeats (log_budget.h).
struct Refused {
  std::string_view kind;
  std::string line;
  bool operator==(const Refused&) const = default;
};
// A "bye" with reason "forget": the phone unpairs itself, then this attempt ends.
struct Forget {
  std::string sid;
  bool operator==(const Forget&) const = default;
};
}  // namespace signal_read

// Dropped without a word (monostate), refused, a command for the
// connection task (an offer, a candidate or a bye), or a forget.
using SignalRead = std::variant<std::monostate, signal_read::Refused, RtcCommand, signal_read::Forget>;

// Checks, in order, that the sender is a stored phone (`phone`, as the
// paired-phones set holds it), that its stored key parses, that the
// envelope opens, that the message is JSON written within 120 s of
// `now_millis` (either way, inclusive) and has a text "sid". No line holds
// a key or the body.
SignalRead read_phone_signal(const std::optional<PhoneRecord>& phone, const std::string& vantry_id,
                             int64_t now_millis, const std::string& from, std::string_view body);

// The "stun:" URLs of the "iceServers" elements, in order.
std::vector<std::string> ice_servers_from_ready(const std::vector<nlohmann::json>& servers);

}  // namespace peer
