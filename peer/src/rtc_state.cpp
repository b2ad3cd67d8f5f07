/*
 * Keeps the record of each phone connection and words its log lines. Stack events only set fields
 * here: a lost link or a closed channel marks the connection as closing and leaves its removal to
 * the reaping. The outcome text is built from that same record, so it has to be made while the
 * connection still exists.
 */
#include "rtc_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <base/log.h>

namespace peer {

spdlog::logger& rtc_logger() { return *base::log::get("peer::rtc"); }

PhoneConnection new_phone_connection(uint64_t id, std::string phone, std::string sid,
                                     std::unique_ptr<ConnectionStack> rtc, Instant now) {
  PhoneConnection c;
  c.id = id;
  c.phone = std::move(phone);
  c.sid = std::move(sid);
  c.rtc = std::move(rtc);
  c.created_at = now;
  c.timeout = now;
  return c;
}

RtcState::~RtcState() {
  for (auto& connection : connections)
    if (connection.rtc) connection.rtc->close();
}

void ConnectionLife::handle_event(PhoneConnection& connection, webrtc::RtcEvent event, Instant now) {
  note_life_event(connection, event, now);
}

void note_life_event(PhoneConnection& connection, const webrtc::RtcEvent& event, Instant now) {
  namespace ev = webrtc::event;
  if (std::holds_alternative<ev::Connected>(event)) {
    connection.connected = true;
    connection.connected_at = now;
    connection.path_changed = true;
  } else if (const auto* ice = std::get_if<ev::IceStateChanged>(&event)) {
    // Before Connected this means the checks never got through, afterwards that a working link was
    // lost. `end` keeps an earlier reason, so a late disconnect can't overwrite it.
    if (ice->state == webrtc::IceState::Disconnected)
      connection.end(connection.connected ? end_reason::kDropped : end_reason::kNoAnswer);
  } else if (const auto* opened = std::get_if<ev::ChannelOpened>(&event)) {
    if (opened->label == "ctl") connection.ctl_channel = opened->id;
    if (opened->label == "bytes") connection.bytes_channel = opened->id;
  } else if (const auto* closed = std::get_if<ev::ChannelClosed>(&event)) {
    // A channel that hasn't opened is an empty optional, which equals no id, so closing an
    // unrelated channel leaves the connection alone.
    if (closed->id == connection.ctl_channel || closed->id == connection.bytes_channel)
      connection.end(end_reason::kPhoneClosed);
  }
}

void ConnectionLife::push_status(PhoneConnection& connection, Instant now) {
  // An unset time means no push is waiting; one due exactly at `now` goes through.
  if (!connection.next_status_push || *connection.next_status_push > now) return;
  connection.next_status_push.reset();
  connection.last_status_push = now;
}

std::string describe_candidate(webrtc::CandidateType kind, const webrtc::SocketAddress& address) {
  return fmt::format("{} {}", webrtc::to_string(kind), address.to_string());
}

std::vector<std::string> local_candidate_texts(const std::vector<PeerSocket>& sockets) {
  std::vector<std::string> out;
  for (const auto& socket : sockets) out.push_back(describe_candidate(webrtc::CandidateType::Host, socket.local_address));
  return out;
}

std::string duration_text(std::chrono::nanoseconds span) {
  // The unit is chosen after cutting to whole milliseconds: 999.9 ms gives "999 ms", 119,999 ms
  // gives "119 s" and 179,999 ms still gives "2 min".
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 120000) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} min", ms / 60000);
}

std::string describe_outcome(const PhoneConnection& connection, std::string_view label, Instant now) {
  const std::string_view reason = connection.end_reason.value_or("closed");
  // Tests the connect time, which closing doesn't clear, so a phone that connected and then
  // dropped is timed from connecting, not from creation.
  if (connection.connected_at)
    return fmt::format("phone \"{}\" disconnected ({}) after {}", label, reason,
                       duration_text(now - *connection.connected_at));
  return fmt::format(
      "phone \"{}\" couldn't connect ({}, after {}): this computer offered [{}], the phone [{}]; {} checks sent, {} "
      "packets back",
      label, reason, duration_text(now - connection.created_at), fmt::join(connection.local_offered, ", "),
      fmt::join(connection.phone_offered, ", "), connection.checks_sent, connection.packets_back);
}

}  // namespace peer
