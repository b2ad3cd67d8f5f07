/*
 * Holds the state that the peer's tasks share: the meeting point's status, the live links of each
 * phone, the event subscribers and the way to send to the meeting point. Changes come in through
 * the setters, which update state under state_lock_, release it, and then announce the change by
 * events. Sending to the meeting point has its own sender_lock_. Removing a phone ties these
 * together with the store and the RTC task.
 */
#include "shared.h"

#include "base/time.h"

namespace peer {

// One line without spaces; ill-formed UTF-8 in a string becomes U+FFFD, where the default handler
// would throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PeerShared::PeerShared(PeerConfig config, Identity identity, std::shared_ptr<LibraryProvider> provider,
                       std::unique_ptr<PeerStore> store, base::Sender<RtcCommand> rtc_commands, PeerClock clock)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      provider_(std::move(provider)),
      store_(std::move(store)),
      rtc_commands_(std::move(rtc_commands)),
      clock_(std::move(clock)) {}

std::string PeerShared::now_text() const { return base::millis_to_rfc3339(clock_.wall_millis()); }

// Takes no lock itself: callers must hold state_lock_. phones_connected counts phones, not
// connections, so a phone with two links adds one.
PeerStatus PeerShared::build_status() const {
  PeerStatus s;
  s.meeting = state_.meeting;
  s.vantry_id = identity_.vantry_id;
  s.vantry_name = config_.vantry_name;
  for (const auto& [id, link] : state_.links)
    if (link.count != 0) ++s.phones_connected;
  s.error = state_.last_error;
  return s;
}

PeerStatus PeerShared::status() {
  std::lock_guard guard(state_lock_);
  return build_status();
}

void PeerShared::emit_status() {
  PeerStatus status;
  {
    std::lock_guard guard(state_lock_);
    status = build_status();
    // Comparing and storing under one lock means two threads that build the same status send a
    // single event.
    if (state_.last_status == status) return;
    state_.last_status = status;
  }
  send_event(events::StatusChanged{std::move(status)});
}

void PeerShared::send_event(const PeerEvent& event) {
  std::lock_guard guard(state_lock_);
  auto& subs = state_.subscribers;
  // Subscribers whose send fails are dropped in the same pass.
  subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const base::Sender<PeerEvent>& s) { return !s.send(event); }),
             subs.end());
}

base::Receiver<PeerEvent> PeerShared::subscribe() {
  auto [tx, rx] = base::channel<PeerEvent>();
  std::lock_guard guard(state_lock_);
  // Once events are closed the sender isn't kept, so it ends with this call and the receiver is
  // left without one.
  if (!state_.events_closed) state_.subscribers.push_back(std::move(tx));
  return std::move(rx);
}

void PeerShared::close_events() {
  // Declared before the guard, so it is destroyed after it: the senders go away with the lock
  // already released.
  std::vector<base::Sender<PeerEvent>> dropped;
  std::lock_guard guard(state_lock_);
  state_.events_closed = true;
  dropped.swap(state_.subscribers);
}

void PeerShared::set_meeting_state(MeetingState meeting, std::optional<std::string> error) {
  {
    std::lock_guard guard(state_lock_);
    state_.meeting = meeting;
    state_.last_error = std::move(error);
  }
  emit_status();
}

void PeerShared::set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                                std::optional<ConnectionPath> path) {
  // Taken now, because `sids` is moved from below.
  const bool empty = sids.empty();
  bool changed;
  {
    std::lock_guard guard(state_lock_);
    // Creates the entry on first use and leaves it in place when the count falls to 0, which is
    // why readers test the count and not mere presence.
    PhoneLink& link = state_.links[device_id];
    // Only count and path matter here. Swapping one sid for another updates the list but sends no
    // event.
    changed = sids.size() != link.count || path != link.path;
    link.count = static_cast<uint32_t>(sids.size());
    link.path = path;
    link.sids = std::move(sids);
  }
  // The last live connection ended: the phone was seen now. The store only
  // ever raises the time, and a failure here changes nothing that matters.
  if (empty) (void)store_->touch_last_seen(device_id, now_text());
  // emit_status compares once more: going from one connection to two sends PhonesChanged, but no
  // StatusChanged when nothing else differs.
  if (changed) {
    send_event(events::PhonesChanged{});
    emit_status();
  }
}

base::Result<std::vector<PairedPhone>> PeerShared::phones() {
  // The store is read before state_lock_ is taken, so the lock isn't held during database work.
  auto records = VANTRY_TRY(store_->list_phones());
  std::vector<PairedPhone> out;
  out.reserve(records.size());
  std::lock_guard guard(state_lock_);
  for (auto& r : records) {
    PairedPhone p{std::move(r.device_id), std::move(r.name), std::move(r.paired_at), std::move(r.last_seen_at), false,
                  std::nullopt};
    if (auto it = state_.links.find(p.device_id); it != state_.links.end() && it->second.count != 0) {
      p.connected = true;
      p.path = it->second.path;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// True means queued, not written. The wake runs under sender_lock_, so it must not call back into
// this method.
bool PeerShared::send_to_meeting(const nlohmann::json& message, std::optional<std::string> removal_of) {
  std::lock_guard guard(sender_lock_);
  if (!meeting_sender_) return false;
  if (!meeting_sender_->send(MeetingOutgoing{compact(message), std::move(removal_of)})) return false;
  if (meeting_wake_) meeting_wake_();
  return true;
}

void PeerShared::set_meeting_sender(std::optional<MeetingSender> sender, std::function<void()> wake) {
  std::optional<MeetingSender> previous;
  {
    std::lock_guard guard(sender_lock_);
    previous = std::exchange(meeting_sender_, std::move(sender));
    // The previous sender is dropped first, so that its connection, woken
    // here for the last time, finds its queue without senders.
    previous.reset();
    if (meeting_wake_) meeting_wake_();
    meeting_wake_ = std::move(wake);
  }
}

// The pending removal is cleared only here, after the write, so a message that was queued but
// never written keeps its row.
void PeerShared::meeting_message_written(const MeetingOutgoing& message) {
  if (message.removal_of) (void)store_->clear_pending_removal(*message.removal_of);
}

namespace {

// The envelope of a signal for a stored phone, as a meeting-point "send".
nlohmann::json sealed_send(const Identity& me, const PhoneRecord& phone, const nlohmann::json& message) {
  // Each call draws a new iv, so several byes to one phone are each sealed with their own.
  std::array<uint8_t, 12> iv{};
  fill_random(iv);
  const std::string body =
      seal_signal(phone.k, me.private_key, me.vantry_id, phone.device_id, compact(message), iv);
  return {{"t", "send"}, {"to", phone.device_id}, {"kind", "signal"}, {"body", body}};
}

}  // namespace

// A failed lookup and an unknown phone both give false, just as a missing meeting connection does.
bool PeerShared::send_signal(const std::string& device_id, const nlohmann::json& message) {
  auto phone = store_->get_phone(device_id);
  if (!phone || !*phone) return false;
  return send_to_meeting(sealed_send(identity_, **phone, message));
}

base::Status PeerShared::remove_phone(const std::string& device_id, bool tell_phone) {
  auto phone = VANTRY_TRY(store_->get_phone(device_id));
  if (!phone) return base::fail("that phone isn't paired");
  if (tell_phone) {
    std::vector<std::string> sids;
    {
      std::lock_guard guard(state_lock_);
      if (auto it = state_.links.find(device_id); it != state_.links.end()) sids = it->second.sids;
    }
    for (const std::string& sid : sids) {
      const nlohmann::json bye = {{"t", "bye"}, {"sid", sid}, {"ts", clock_.wall_millis()}, {"reason", "removed"}};
      (void)send_to_meeting(sealed_send(identity_, *phone, bye));
    }
  }
  // If this fails, the error is returned before the meeting point, the RTC task or the subscribers
  // hear of a removal. The byes above have gone out by then.
  VANTRY_CHECK(store_->remove_phone(device_id));
  // The pending row goes once the connection has written the message; with
  // no connection the next login sends it.
  (void)send_to_meeting({{"t", "pairing.remove"}, {"phone", device_id}}, device_id);
  (void)send_rtc(rtc::PhoneRemoved{device_id});
  // No status event here: the link entry is untouched, and the connected count falls when
  // set_phone_link reports the connections gone.
  send_event(events::PhonesChanged{});
  return {};
}

}  // namespace peer
