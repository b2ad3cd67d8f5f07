/*
 * Holds the helpers that the rtc task's steps share: the log target, the shutdown of the stacks,
 * the bookkeeping for life events and the candidate texts. Connection flags set here are read by
 * note_transmit and others later.
 */
#include "rtc/rtc_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <base/log.h>

namespace peer {

spdlog::logger& rtc_logger() { return *base::log::get("peer::rtc"); }

// Runs before the members are destroyed, so the stacks close while the sockets still exist.
// Nothing polls them afterwards.
RtcState::~RtcState() {
  for (auto& connection : connections)
    if (connection.rtc) connection.rtc->close();
}

void note_life_event(PhoneConnection& connection, const webrtc::RtcEvent& event, Instant now) {
  namespace ev = webrtc::event;
  if (std::holds_alternative<ev::Connected>(event)) {
    connection.connected = true;
    connection.connected_at = now;
    connection.path_changed = true;
  } else if (const auto* ice = std::get_if<ev::IceStateChanged>(&event)) {
    // The connected flag separates a link that was lost from one that never came up.
    if (ice->state == webrtc::IceState::Disconnected)
      connection.end(connection.connected ? end_reason::kDropped : end_reason::kNoAnswer);
  } else if (const auto* opened = std::get_if<ev::ChannelOpened>(&event)) {
    // The ids recorded here are what ChannelClosed is compared with below; closing a channel with
    // another label does not end the connection.
    if (opened->label == "ctl") connection.ctl_channel = opened->id;
    if (opened->label == "bytes") connection.bytes_channel = opened->id;
  } else if (const auto* closed = std::get_if<ev::ChannelClosed>(&event)) {
    if (closed->id == connection.ctl_channel || closed->id == connection.bytes_channel)
      connection.end(end_reason::kPhoneClosed);
  }
}

std::string describe_candidate(webrtc::CandidateType kind, const webrtc::SocketAddress& address) {
  return fmt::format("{} {}", webrtc::to_string(kind), address.to_string());
}

std::vector<std::string> local_candidate_texts(const std::vector<PeerSocket>& sockets) {
  std::vector<std::string> out;
  for (const auto& socket : sockets) out.push_back(describe_candidate(webrtc::CandidateType::Host, socket.local_address));
  return out;
}

}  // namespace peer
