#pragma once
// What the phone link's tasks and the desktop shell's commands share.
//
// Lock order: there is none, because no two locks are ever held at once.
// The four are the store's own lock, state_lock_ (the status, links and
// subscribers), pairing_lock_ (the pairing code and waiting requests) and
// sender_lock_ (the meeting sender slot), each declared beside what it
// guards. Store calls happen before the state or pairing lock is taken or
// after it is released, and send_to_meeting is called with no lock held.
// What one task alone touches (a meeting connection's session, its doorbell)
// belongs to that task and has no lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "base/time.h"
#include "peer/config.h"
#include "peer/identity.h"
#include "peer/library_provider.h"
#include "peer/records.h"
#include "peer/rtc_command.h"
#include "peer/store.h"
#include "clock.h"
#include "pairing_state.h"

namespace peer {

// One finished text on a meeting-point connection's outgoing queue.
struct MeetingOutgoing {
  std::string text;
  // The phone whose queued removal this text announces. Its pending row is
  // cleared only once the connection has written the text.
  std::optional<std::string> removal_of;
};
using MeetingSender = base::Sender<MeetingOutgoing>;

struct PhoneLink {
  std::vector<std::string> sids;
  uint32_t count = 0;
  std::optional<ConnectionPath> path;
};

// Everything here is guarded by PeerShared::state_lock_.
struct PeerState {
  std::vector<base::Sender<PeerEvent>> subscribers;
  std::optional<std::string> last_error;
  std::optional<PeerStatus> last_status;
  std::map<std::string, PhoneLink> links;  // entries are never removed
  MeetingState meeting = MeetingState::Connecting;
  bool events_closed = false;
};

class PeerShared {
 public:
  PeerShared(PeerConfig config, Identity identity, std::shared_ptr<LibraryProvider> provider,
             std::unique_ptr<PeerStore> store, base::Sender<RtcCommand> rtc_commands, PeerClock clock);

  const PeerConfig& config() const { return config_; }
  const Identity& identity() const { return identity_; }
  LibraryProvider& provider() const { return *provider_; }
  PeerStore& store() const { return *store_; }
  const PeerClock& clock() const { return clock_; }
  // False when the rtc task is gone (the command is dropped).
  bool send_rtc(RtcCommand command) const { return rtc_commands_.send(std::move(command)); }

  void set_meeting_state(MeetingState meeting, std::optional<std::string> error);
  void set_phone_link(const std::string& device_id, std::vector<std::string> sids, std::optional<ConnectionPath> path);
  // Seals the message for a stored phone and hands it to the meeting point;
  // false when the phone is not stored, the store fails or no connection is
  // ready. Nothing is logged.
  bool send_signal(const std::string& device_id, const nlohmann::json& message);
  base::Status remove_phone(const std::string& device_id, bool tell_phone);
  // Takes the state lock: the caller must not hold it.
  void send_event(const PeerEvent& event);
  void emit_status();
  PeerStatus status();
  base::Result<std::vector<PairedPhone>> phones();
  // A stream of the events sent from now on; closed at once after
  // close_events.
  base::Receiver<PeerEvent> subscribe();
  // Ends every subscriber's stream, once the phone link has stopped, so no
  // reader waits on a task that outlived the stop.
  void close_events();

  bool send_to_meeting(const nlohmann::json& message, std::optional<std::string> removal_of = std::nullopt);
  // `wake` tells the connection that owns the receiving end to look at its
  // queue: it is called under the slot's lock after every queued text, and
  // once more when this sender leaves the slot. It must not block or call
  // back into PeerShared; once this call has replaced it, it is never called
  // again.
  void set_meeting_sender(std::optional<MeetingSender> sender, std::function<void()> wake = {});
  // Called by the meeting connection once it has written `message`.
  void meeting_message_written(const MeetingOutgoing& message);

  // Pairing (pairing.cpp).
  PairingOffer pairing_start();
  void pairing_cancel();
  base::Status pairing_respond(const std::string& request_id, bool allow);
  // Runs `change` on the pairing state under the pairing lock; it must not
  // send, emit or take another lock.
  template <class F>
  auto with_pairing(F&& change) {
    std::lock_guard guard(pairing_lock_);
    return change(pairing_);
  }

  std::string now_text() const;

 private:
  PeerStatus build_status() const;  // caller holds state_lock_

  const PeerConfig config_;
  const Identity identity_;
  const std::shared_ptr<LibraryProvider> provider_;
  const std::unique_ptr<PeerStore> store_;
  const base::Sender<RtcCommand> rtc_commands_;
  const PeerClock clock_;

  std::mutex state_lock_;  // guards state_
  PeerState state_;
  std::mutex pairing_lock_;  // guards pairing_
  PairingState pairing_;
  std::mutex sender_lock_;  // guards meeting_sender_ and meeting_wake_
  std::optional<MeetingSender> meeting_sender_;
  std::function<void()> meeting_wake_;
};

// Writes a JSON value as compact text; invalid UTF-8 in a text is replaced.
std::string compact(const nlohmann::json& value);

}  // namespace peer
