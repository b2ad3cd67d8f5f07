#pragma once
// What the meeting-point side hands the connection task, which drives the
// phones' WebRTC connections.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

namespace rtc {
// Start a connection for the phone's offer.
struct Offer {
  std::string phone_id;
  std::string sid;
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
// One candidate line for that connection, or none: no more candidates.
struct Candidate {
  std::string phone_id;
  std::string sid;
  std::optional<std::string> line;
  bool operator==(const Candidate&) const = default;
};
// The phone gave up that attempt.
struct Bye {
  std::string phone_id;
  std::string sid;
  bool operator==(const Bye&) const = default;
};
// Every connection of the phone ends: it was unpaired.
struct PhoneRemoved {
  std::string phone_id;
  bool operator==(const PhoneRemoved&) const = default;
};
// The elements of the meeting point's "iceServers" list.
struct IceServers {
  std::vector<nlohmann::json> servers;
  bool operator==(const IceServers&) const = default;
};
}  // namespace rtc

using RtcCommand = std::variant<rtc::Offer, rtc::Candidate, rtc::Bye, rtc::PhoneRemoved, rtc::IceServers>;

}  // namespace peer
