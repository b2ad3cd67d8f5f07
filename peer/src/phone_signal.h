#pragma once
// A phone's WebRTC signalling through the meeting point: the intake of its
// sealed signals and the STUN servers named by the meeting point.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared.h"

namespace peer {

// Checks, in order, that the sender is a stored phone, that its stored key
// parses, that the envelope opens, that the message is JSON written within
// 120 s of now (either way, inclusive) and has a text "sid"; then hands the
// offer, candidate or bye to the rtc task. Never fails; three refusals are
// logged at info under peer::meeting.
void handle_phone_signal(PeerShared& shared, const std::string& from, std::string_view body);

// The "stun:" URLs of the "iceServers" elements, in order.
std::vector<std::string> ice_servers_from_ready(const std::vector<nlohmann::json>& servers);

}  // namespace peer
