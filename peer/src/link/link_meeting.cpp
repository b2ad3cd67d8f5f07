// The Link's meeting-point side: one connection's session, the reconnect
// delays, the registrations every "ready" sends, and the messages the
// server relays after it (presence, phones' signals and pairing requests,
// errors).

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "json_text.h"
#include "link/link.h"
#include "meeting/meeting_url.h"
#include "peer/crypto.h"
#include "link/phone_signal.h"

namespace peer {

namespace {

// The JSON text of a server-given value, escaped and cut for the log.
std::string logged_value(const nlohmann::json& message, const char* key) {
  // A key the server left out is logged as JSON null, so the line keeps its shape and shows that
  // the value was missing.
  const auto it = message.find(key);
  return base::text::for_log(compact(it == message.end() ? nlohmann::json() : *it), kLoggedValueLimit);
}

// The envelope of a signal for a stored phone, as a meeting-point "send".
nlohmann::json sealed_send(const Identity& me, const PhoneRecord& phone, const nlohmann::json& message) {
  // The phone's key k stays the same from signal to signal, so each message draws a new random iv
  // before it is sealed. Sealing with the zeroed array would repeat one iv under one key.
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const std::string body = seal_signal(phone.k, me.private_key, me.vantry_id, phone.device_id, compact(message), iv);
  return {{"t", "send"}, {"to", phone.device_id}, {"kind", "signal"}, {"body", body}};
}

}  // namespace

void Link::meeting_attempt_begins(Instant now) {
  // Replaces the last attempt's session along with any text still queued in it. What must outlive
  // a connection is rebuilt from the store by become_ready.
  session_.emplace(parts_.identity, parts_.meeting.read_limit, parts_.config.ping_interval,
                   parts_.meeting_outgoing_limit);
  attempt_start_ = now;
  set_meeting_state(MeetingState::Connecting, last_error_);
}

void Link::meeting_opened(Instant now) {
  if (session_) session_->opened(now);
}

void Link::meeting_text(Instant now, std::string_view text) {
  if (session_) heard(now, session_->text_received(now, text));
}

void Link::meeting_frame(Instant now) {
  if (session_) session_->frame_received(now);
}

void Link::meeting_message_dropped(Instant now, uint64_t bytes) {
  if (!session_) return;
  // The dropped message still counts as a frame received, as a byte, ping or pong frame does, so
  // the session knows the server was heard from.
  session_->frame_received(now);
  meeting_info(now, "a meeting-point message too long to read",
               fmt::format("a meeting-point message of {} bytes is more than the {} read; dropped", bytes,
                           kMeetingMessageLimit));
}

void Link::meeting_closed(Instant now, uint16_t code) {
  if (session_) session_->close_received(now, code);
}

void Link::meeting_stream_ended(Instant now) {
  if (session_) session_->stream_ended(now);
}

void Link::meeting_failed(Instant now, std::string_view why) {
  if (session_) session_->transport_failed(now, why);
}

std::optional<MeetingTransmit> Link::meeting_next_transmit() {
  if (!session_) return std::nullopt;
  return session_->next_transmit();
}

void Link::meeting_written(Instant now, const MeetingTransmit& transmit) {
  if (!session_) return;
  // removal_of and ticket are what send_to_meeting attached to the text when it was queued. They
  // are acted on only here, after the write, because a text that is merely queued is lost if the
  // connection ends.
  session_->written(now, transmit);
  // The pending row goes once the text announcing its removal is out.
  if (transmit.removal_of) store(store_write::ClearPendingRemoval{*transmit.removal_of});
  if (transmit.ticket) accept_written(*transmit.ticket);
}

void Link::meeting_write_failed(Instant, const MeetingTransmit& transmit, std::string_view why) {
  // No accept is settled here: one whose write failed stays in accepting_ until the attempt ends
  // and accepts_lost takes it back.
  if (session_) session_->write_failed(transmit, why);
}

std::optional<base::Status> Link::meeting_ended() const {
  // Without a session there is nothing to wait for, so the caller sees an ended connection and not
  // a running one.
  if (!session_) return base::Status(base::fail("closed"));
  return session_->ended();
}

std::chrono::milliseconds Link::meeting_attempt_ends(Instant now, const base::Status& result) {
  // The session goes first, so the "pairing.remove" texts that accepts_lost asks for are not
  // queued on a dead connection. The store's pending removals carry them to the next "ready"
  // instead.
  session_.reset();
  accepts_lost();
  const std::string end = result ? "the meeting point closed the connection" : result.error().display();
  // Read before set_meeting_state below turns meeting_ to Offline; afterwards every attempt would
  // look as if it never became ready, and the backoff would get the wrong answer.
  const bool reached_ready = meeting_ == MeetingState::Connected;
  meeting_info(now, "meeting point ended", fmt::format("meeting point: {}", end));
  set_meeting_state(MeetingState::Offline, end);
  return backoff_.after_attempt(reached_ready, now - attempt_start_);
}

bool Link::send_to_meeting(const nlohmann::json& message, std::optional<std::string> removal_of,
                           std::optional<uint64_t> ticket) {
  // False when there is no session or the session does not take the text. Callers that ignore this
  // either lose a message that matters only on this connection or rely on a stored row to have it
  // sent again.
  return session_ && session_->queue(compact(message), std::move(removal_of), ticket);
}

void Link::heard(Instant now, MeetingHeard heard) {
  if (auto* ready = std::get_if<MeetingReady>(&heard)) return become_ready(now, *ready);
  if (auto* message = std::get_if<nlohmann::json>(&heard)) dispatch(now, *message);
}

// A phone in removing_ may still be in the store's set. It is skipped, since a reconnect while its
// removal is being written would otherwise register it again.
void Link::become_ready(Instant now, const MeetingReady& ready) {
  // The registrations every "ready" rebuilds from the store, before
  // anything else: each stored phone, then each removal the meeting point
  // has yet to hear of.
  for (const PhoneRecord& phone : parts_.phones.list())
    if (!removing_.count(phone.device_id))
      (void)send_to_meeting({{"t", "pairing.add"}, {"phone", phone.device_id}, {"pub", phone.pub}});
  // Each id also goes along as removal_of, so its pending row is cleared only once the text is
  // written. If the connection ends first, the row stays and the next "ready" sends the removal
  // again.
  for (std::string& id : parts_.phones.pending_removals())
    (void)send_to_meeting({{"t", "pairing.remove"}, {"phone", id}}, id);
  set_meeting_state(MeetingState::Connected, std::nullopt);
  // A "ready" without a server list sends no command, so the connection task is not handed an
  // empty list.
  if (ready.ice_servers) rtc_command(now, rtc::IceServers{*ready.ice_servers});
}

void Link::dispatch(Instant now, const nlohmann::json& message) {
  // A message with no usable "t", of another type or lacking a field its type needs is dropped
  // without an answer; only "error" leaves a log line.
  const std::string* type = text_at(message, "t");
  if (!type) return;
  if (*type == "error") {
    meeting_info(now, "meeting point error",
                 fmt::format("meeting point error {} (ref {})", logged_value(message, "code"),
                             logged_value(message, "ref")));
  } else if (*type == "presence") {
    const std::string* id = text_at(message, "id");
    if (!id) return;
    // A missing lastSeenAt is passed on as null, and presence_seen_at turns either form into the
    // time to store.
    const auto seen = message.find("lastSeenAt");
    take_presence(*id, seen == message.end() ? nlohmann::json() : *seen);
  } else if (*type == "msg") {
    const std::string* from = text_at(message, "from");
    const std::string* kind = text_at(message, "kind");
    const std::string* body = text_at(message, "body");
    if (!from || !kind || !body) return;
    if (*kind == "signal") {
      take_signal(now, *from, *body);
    } else if (*kind == "pair") {
      take_pair_message(now, *from, *body);
    }
  }
}

void Link::take_presence(const std::string& id, const nlohmann::json& seen) {
  if (!paired(id)) return;
  // Subscribers hear PhonesChanged only if the write raised the time. With 10:05 stored, a
  // presence that says 10:00 changes no row and tells nobody.
  touch_last_seen(id, presence_seen_at(seen, parts_.wall_millis()), false, true);
}

void Link::take_signal(Instant now, const std::string& from, std::string_view body) {
  // A sender that is not paired, or whose removal is being written, is passed as none, and the
  // reader decides what becomes of its signal.
  SignalRead read = read_phone_signal(paired(from), parts_.identity.vantry_id, parts_.wall_millis(), from, body);
  if (auto* refused = std::get_if<signal_read::Refused>(&read)) return meeting_info(now, refused->kind, refused->line);
  if (auto* command = std::get_if<RtcCommand>(&read)) return rtc_command(now, *command);
  if (auto* forget = std::get_if<signal_read::Forget>(&read)) {
    // Call 0 because no shell call waits for this, and no bye because the phone itself asked to be
    // forgotten. remove_phone adds its RemovalPending before it returns, so the loop below can
    // find it and attach the sid.
    remove_phone(now, 0, from, false);
    // The attempt ends once the removal is written (or at once without one).
    for (auto& [ticket, pending] : waiting_)
      if (auto* removal = std::get_if<RemovalPending>(&pending); removal && removal->device_id == from && !removal->bye_sid)
        return void(removal->bye_sid = forget->sid);
    // Reached when no removal is left to carry the sid, for example when a second forget arrives
    // while the first one's sid is already attached. That attempt then ends at once.
    rtc_command(now, rtc::Bye{from, forget->sid});
  }
}

void Link::send_signal(const std::string& device_id, const nlohmann::json& message) {
  // Sealing needs the phone's key, so a signal for a phone no longer paired is dropped.
  if (auto phone = paired(device_id)) (void)send_to_meeting(sealed_send(parts_.identity, *phone, message));
}

void Link::remove_phone(Instant, uint64_t call, const std::string& device_id, bool tell_phone) {
  auto phone = paired(device_id);
  if (!phone) return reply(call, base::fail("that phone isn't paired"));
  if (tell_phone) {
    if (auto it = links_.find(device_id); it != links_.end()) {
      // The byes are queued now, while "pairing.remove" follows only in finish_removal. The phone
      // is therefore still registered at the meeting point when they go out.
      for (const std::string& sid : it->second.sids) {
        const nlohmann::json bye = {{"t", "bye"}, {"sid", sid}, {"ts", parts_.wall_millis()}, {"reason", "removed"}};
        (void)send_to_meeting(sealed_send(parts_.identity, *phone, bye));
      }
    }
  }
  // From here paired() answers none although the row still exists: signals to the phone stop, its
  // presence is ignored, and a second remove_phone gets "that phone isn't paired".
  removing_.insert(device_id);
  const uint64_t ticket = next_ticket_++;
  waiting_.emplace(ticket, RemovalPending{call, device_id, std::nullopt});
  store(store_write::Remove{device_id}, ticket);
}

void Link::finish_removal(Instant now, const RemovalPending& removal, base::Result<bool> removed) {
  // On success the store's set no longer has the phone. On failure the row is still there, and
  // lifting the mark makes the phone paired again.
  removing_.erase(removal.device_id);
  // This tests for a store error and not the bool inside: a removal that found no row to delete
  // still counts as done and is answered with success.
  if (!removed) {
    reply(removal.call, base::fail(removed.error()));
  } else {
    // The pending row goes once the connection has written the message;
    // with no connection the next login sends it.
    (void)send_to_meeting({{"t", "pairing.remove"}, {"phone", removal.device_id}}, removal.device_id);
    rtc_command(now, rtc::PhoneRemoved{removal.device_id});
    // Made in place: GCC 12 at -O2 wrongly warns of a moved event here.
    effects_.events.emplace_back(std::in_place_type<events::PhonesChanged>);
    reply(removal.call, base::Status{});
  }
  // Runs after a failed write too, because the phone has ended that attempt whatever the store
  // did.
  if (removal.bye_sid) rtc_command(now, rtc::Bye{removal.device_id, *removal.bye_sid});
}

}  // namespace peer
