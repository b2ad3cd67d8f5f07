/*
 * Moves each phone connection forward and clears it away when it ends. run_timers finds the
 * connections that are due or busy and drives them; driving alternates between emptying the
 * stack's output and letting the serving side handle events and send more. Ending a connection
 * only marks it as closing, so records keep their indices until reap_connections logs and erases
 * them. Changes in a phone's live connections are reported to the link through update_phone_link.
 */
#include "rtc/rtc_drive.h"

#include <algorithm>

#include "base/text.h"
#include "rtc/rtc_routing.h"
#include "rtc/rtc_stun.h"

namespace peer {

namespace {

std::string_view path_text(ConnectionPath path) {
  switch (path) {
    case ConnectionPath::Lan: return "on the same network";
    case ConnectionPath::Internet: return "over the internet";
    case ConnectionPath::Relay: return "through the relay";
  }
  return "";
}

// Polls until the stack gives its wake-up instant; false after an error.
bool poll_round(RtcState& state, PhoneConnection& connection, std::vector<webrtc::RtcEvent>& events, Instant now) {
  for (;;) {
    auto output = connection.rtc->poll_output();
    if (!output) {
      state.log.info("connection error", now, fmt::format("connection error: {}", output.error().display()));
      connection.end(end_reason::kConnectionError);
      return false;
    }
    if (auto* transmit = std::get_if<webrtc::Transmit>(&*output)) {
      // Noted before the socket is looked up, so this happens even for a datagram whose source
      // address has no socket here; such a datagram is then dropped.
      note_transmit(connection, transmit->destination, transmit->bytes);
      if (PeerSocket* socket = find_socket(state, transmit->source))
        udp_send(*socket, transmit->bytes, transmit->destination);
    } else if (auto* event = std::get_if<webrtc::RtcEvent>(&*output)) {
      // Collected, not handled here, so the serving side acts only after the stack has given all
      // its output for this turn.
      events.push_back(std::move(*event));
    } else {
      // run_timers compares this instant with its own `now` to decide when the stack is due again.
      connection.timeout = std::get<Instant>(*output);
      return true;
    }
  }
}

}  // namespace

void drive_connection(RtcState& state, size_t index, Instant now) {
  {
    PhoneConnection& connection = state.connections[index];
    // The cap keeps one busy connection from holding the loop for good; what is left waits for a
    // later drive.
    for (int turn = 0; turn < kMaxDriveTurns; ++turn) {
      // Checked on every turn, since handling an event or sending may have ended the connection in
      // the turn before.
      if (connection.closing) return;
      std::vector<webrtc::RtcEvent> events;
      if (!poll_round(state, connection, events, now)) return;
      for (auto& event : events) state.serving.handle_event(connection, std::move(event), now);
      const bool progress = state.serving.run_sender(connection, now);
      // Progress by the sender calls for another turn even without events, because what it wrote
      // leaves the stack only through the next poll.
      if (events.empty() && !progress) break;
    }
    if (!connection.path_changed) return;
    connection.path_changed = false;
    if (connection.path && connection.connected_at && !connection.connected_logged) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*connection.connected_at -
                                                                            connection.created_at);
      state.log.info("a phone connected", now,
                     fmt::format("phone \"{}\" connected {} in {} ms", phone_label(state, connection.phone),
                                 path_text(*connection.path), ms.count()));
      connection.connected_logged = true;
    }
  }
  const PhoneConnection& newer = state.connections[index];
  if (newer.connected) {
    for (auto& other : state.connections)
      if (other.phone == newer.phone && other.id < newer.id && other.connected) other.end(end_reason::kReplaced);
  }
  // The connections just ended no longer count as live, so this report already leaves them out,
  // before they are reaped.
  update_phone_link(state, std::string(newer.phone));
}

void run_timers(RtcState& state, Instant now) {
  stun_timer_step(state, now);
  // Indices: driving may end connections but never adds or removes one.
  for (size_t i = 0; i < state.connections.size(); ++i) {
    PhoneConnection& connection = state.connections[i];
    if (!connection.connected && now - connection.created_at > kConnectLimit)
      connection.end(end_reason::kNoConnection);
    if (connection.close_deadline && *connection.close_deadline <= now) connection.end(end_reason::kRefusedRemoved);
    state.serving.push_status(connection, now);
    if (connection.timeout <= now || state.serving.busy(connection)) {
      // A connection ended a few lines above still gets this input, but drive_connection then
      // returns at once because it is closing.
      if (auto status = connection.rtc->handle_timeout(now); !status) {
        state.log.info("connection error", now, fmt::format("connection error: {}", status.error().display()));
        connection.end(end_reason::kConnectionError);
      }
      drive_connection(state, i, now);
    }
  }
}

void reap_connections(RtcState& state, Instant now) {
  // Holds copies of the phone ids, since the records they come from are erased before the reports
  // go out. A phone that lost two connections is listed once.
  std::vector<std::string> lost;
  for (const auto& connection : state.connections) {
    if (!connection.closing) continue;
    // One kind per way to end: a phone that starts over again and again
    // holds back only its own kind of line.
    const std::string kind = fmt::format("a phone {} ({})", connection.connected_at ? "disconnected" : "couldn't connect",
                                         connection.end_reason.value_or("closed"));
    state.log.info(kind, now, describe_outcome(connection, phone_label(state, connection.phone), now));
    if (connection.connected && std::find(lost.begin(), lost.end(), connection.phone) == lost.end())
      lost.push_back(connection.phone);
  }
  // erase_if asks the predicate exactly once per record, so each ended stack is closed once, just
  // before its record goes.
  std::erase_if(state.connections, [](PhoneConnection& connection) {
    if (!connection.closing) return false;
    connection.rtc->close();
    return true;
  });
  // Must follow the erasing, so that the link is told what remains.
  for (const auto& phone : lost) update_phone_link(state, phone);
}

void update_phone_link(RtcState& state, const std::string& phone) {
  std::vector<std::string> sids;
  const PhoneConnection* newest = nullptr;
  for (const auto& connection : state.connections) {
    if (connection.phone != phone || !connection.live()) continue;
    sids.push_back(connection.sid);
    // The highest id counts as newest, wherever it stands in the list: of 4 and 7, the path of 7
    // is reported. With no live connection the link gets an empty sid list and no path.
    if (!newest || connection.id > newest->id) newest = &connection;
  }
  state.link.set_phone_link(phone, std::move(sids), newest ? newest->path : std::nullopt);
}

std::string phone_label(RtcState& state, const std::string& phone) {
  // The name the phone gave when it paired.
  if (auto name = state.link.phone_name(phone)) return base::text::for_log(*name);
  // Four characters, not bytes: a device id is ASCII, but a stray multi-byte
  // character must not be cut in half.
  size_t end = 0;
  // `end` moves on by the byte length of each character: "a1b2c3" becomes "a1b2…". An id shorter
  // than four characters is kept whole and still gets the ellipsis.
  for (int chars = 0; chars < 4 && end < phone.size(); ++chars) end += base::text::decode_utf8(phone, end).length;
  return phone.substr(0, end) + "\u2026";
}

}  // namespace peer
