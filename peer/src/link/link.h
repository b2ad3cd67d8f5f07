#pragma once
// The phone link's state and what it does with each input, owned by the one
// loop that drives it (loop.h): the meeting-point connection with its
// reconnect delays, the pairing code and the requests waiting for the user,
// each phone's live connections and the status, the connection task (the
// phones' WebRTC connections, the sockets and the STUN client, rtc_state.h)
// and the one rescan phones wait for.
//
// Every input comes with the time it happens at, and nothing here blocks,
// waits or reads a clock: the paired phones come from the store's set in
// memory (PairedPhones), and the work that may block goes to the blocking
// pool, whose outcomes come back as inputs. What the loop carries out comes
// back as values: the texts for the meeting point, in order, from
// meeting_next_transmit; in LinkEffects the events for subscribers, the
// store writes and the answers to the shell's calls; and next_deadline,
// when to be woken.
//
// Log targets "peer::meeting" (the meeting point, pairing, signals) and
// "peer::rtc" (connections); every line a phone or the meeting point can
// repeat goes under a log budget (BudgetedLog).
// No line holds a signature or a key.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clock.h"
#include "log_budget.h"
#include "meeting/meeting_session.h"
#include "pairing/pairing_state.h"
#include "peer/config.h"
#include "peer/identity.h"
#include "peer/library_provider.h"
#include "peer/records.h"
#include "peer/rtc_command.h"
#include "peer/store.h"
#include "serve/rescans.h"
#include "rtc/rtc_state.h"
#include "serve/serve_blocking.h"
#include "serve/serve_channel.h"

namespace peer {

// A write for the paired-phones store. The loop carries them out in order,
// off the loop; the store's set changes once each has succeeded. What
// outside input can queue is bounded here: at most one last-seen write per
// phone is on its way at a time, and the times that come meanwhile wait in
// the Link as one.
namespace store_write {
struct Upsert {
  PhoneRecord phone;
  bool operator==(const Upsert&) const = default;
};
// Deletes the phone and queues its removal at the meeting point.
struct Remove {
  std::string device_id;
  bool operator==(const Remove&) const = default;
};
struct TouchLastSeen {
  std::string device_id;
  std::string time;
  bool operator==(const TouchLastSeen&) const = default;
};
struct ClearPendingRemoval {
  std::string device_id;
  bool operator==(const ClearPendingRemoval&) const = default;
};
}  // namespace store_write
using StoreOp = std::variant<store_write::Upsert, store_write::Remove, store_write::TouchLastSeen,
                             store_write::ClearPendingRemoval>;

struct StoreWrite {
  StoreOp op;
  // When set, the outcome comes back through Link::store_written with it.
  std::optional<uint64_t> ticket;
  bool operator==(const StoreWrite&) const = default;
};

// Carries out one write; the outcome: true when it changed a row (Remove:
// deleted one; TouchLastSeen: raised the time), false otherwise.
base::Result<bool> apply_store_write(PeerStore& store, const StoreOp& op);

// The answer to a shell's call that waited for the store.
struct ShellReply {
  uint64_t call = 0;
  base::Status status;
};

struct LinkEffects {
  std::vector<PeerEvent> events;  // for every subscriber, in order
  std::vector<StoreWrite> store_writes;
  std::vector<ShellReply> replies;
  bool empty() const { return events.empty() && store_writes.empty() && replies.empty(); }
};

// One phone's live connections as the connection task reports them.
struct PhoneLink {
  std::vector<std::string> sids;
  uint32_t count = 0;
  std::optional<ConnectionPath> path;
};

struct LinkParts {
  PeerConfig config;
  Identity identity;
  // The store's set; the link reads it, the store changes it.
  const PairedPhones& phones;
  std::shared_ptr<LibraryProvider> provider;
  // For the decisions' operation ids, on the pool only; tests that send no
  // decision leave it empty.
  std::shared_ptr<PeerStore> store;
  RtcRuntime& runtime;
  StackFactory& stacks;
  WorkPool& pool;
  MeetingTimings meeting;
  size_t meeting_outgoing_limit = kMeetingOutgoingLimit;
  // Milliseconds since 1970 UTC, for the texts and the signals' "ts".
  std::function<int64_t()> wall_millis;
};

class Link final : private PeerPort, private BlockingSpawner {
 public:
  explicit Link(LinkParts parts);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Closes every connection's stack; no outcome lines, nothing sent.
  ~Link() override;

  const PeerConfig& config() const { return parts_.config; }
  const Identity& identity() const { return parts_.identity; }

  // --- The meeting point: one attempt after another, one connection each.
  // An attempt starts: "connecting", the last error kept in the status.
  void meeting_attempt_begins(Instant now);
  // TCP, TLS and the upgrade are done.
  void meeting_opened(Instant now);
  void meeting_text(Instant now, std::string_view text);
  // A byte, ping or pong frame.
  void meeting_frame(Instant now);
  // A message longer than kMeetingMessageLimit, read and dropped; the
  // connection goes on.
  void meeting_message_dropped(Instant now, uint64_t bytes);
  void meeting_closed(Instant now, uint16_t code);
  void meeting_stream_ended(Instant now);
  void meeting_failed(Instant now, std::string_view why);
  // The next text for the socket; each one is answered with
  // meeting_written or meeting_write_failed before the next is asked for.
  std::optional<MeetingTransmit> meeting_next_transmit();
  void meeting_written(Instant now, const MeetingTransmit& transmit);
  void meeting_write_failed(Instant now, const MeetingTransmit& transmit, std::string_view why);
  // How the current connection ended; none while it runs.
  std::optional<base::Status> meeting_ended() const;
  // The attempt is over with `result`: the end is logged and shown as the
  // status error. The sleep before the next attempt.
  std::chrono::milliseconds meeting_attempt_ends(Instant now, const base::Status& result);

  // --- The shell's calls. `call` names the answer (a ShellReply) of those
  // that wait for the store; 0 when nobody waits.
  PeerStatus status() const;
  // The stored phones (oldest pairing first) with their live connections.
  std::vector<PairedPhone> phones() const;
  // Unpairs the phone: the byes to its live connections (with
  // `tell_phone`), the store's removal, then "pairing.remove", the end of
  // its connections and PhonesChanged. "that phone isn't paired" when it is
  // not stored.
  void remove_phone(Instant now, uint64_t call, const std::string& device_id, bool tell_phone);
  PairingOffer pairing_start(Instant now);
  void pairing_cancel(Instant now);
  // "that pairing request is no longer waiting"; on Allow with no meeting
  // connection ready, "the meeting point isn't reachable right now; try
  // Allow again in a moment"; a store failure's text. Allow is answered
  // once "pair.accept" is written to the meeting point: a connection that
  // ends before withdraws the pairing and puts the request back.
  void pairing_respond(Instant now, uint64_t call, const std::string& request_id, bool allow);
  // The outcome of a ticketed store write.
  void store_written(Instant now, uint64_t ticket, base::Result<bool> outcome);
  // The phone link stops: the writes that leave the store as the user left
  // it. Every Allow whose phone was not yet told it is paired is withdrawn
  // (its row restored or removed, its removal queued for the meeting
  // point), and the last-seen times still waiting are written. No reply:
  // the caller answers the calls still waiting.
  void quit(Instant now);

  // --- The connection task's inputs.
  void stun_server_resolved(Instant now, const webrtc::SocketAddress& server);
  // A ".local" candidate's lookup: the rewritten line, or none when it failed.
  void local_candidate_resolved(Instant now, const std::string& phone, const std::string& sid,
                                std::optional<std::string> line);
  void datagram(Instant now, const webrtc::SocketAddress& local, const webrtc::SocketAddress& remote,
                std::span<const uint8_t> bytes);
  void core_event(Instant now, const vantry_core::CoreEvent& event);
  // What an expensive request of the connection `id` answered.
  void blocking_replies(Instant now, uint64_t id, std::vector<std::string> texts);
  // The rescan's two steps on the pool (rescans.h).
  void rescan_started(Instant now, base::Result<std::set<std::string>> before);
  void rescan_finished(Instant now, base::Result<std::set<std::string>> after);

  // --- Time. After every input, and at next_deadline: what is due by now
  // (the meeting session's limits, the pairing sweep, the rescan's look at
  // the core, the connection task's timers and reaping, the log's
  // summaries).
  void turn_end(Instant now);
  Instant next_deadline(Instant now) const;
  // Sends what the sockets have queued, front first.
  void flush_sockets();

  LinkEffects take_effects();

  // The connection task's state.
  RtcState& rtc() { return rtc_; }
  const RtcState& rtc() const { return rtc_; }

 private:
  // PeerPort, for the connection task.
  std::optional<std::string> phone_name(const std::string& device_id) override;
  void send_signal(const std::string& device_id, const nlohmann::json& message) override;
  void set_phone_link(const std::string& device_id, std::vector<std::string> sids,
                      std::optional<ConnectionPath> path) override;
  int64_t wall_millis() override { return parts_.wall_millis(); }
  // BlockingSpawner, for the serving layer.
  void spawn(const PhoneConnection& connection, BlockingBody body) override;
  void rescan(uint64_t connection_id, uint32_t request_id) override;
  // The rescan's first step (start_rescan) on the pool.
  void run_rescan_first_step();

  // The phone as the set holds it; none while its removal is being written.
  std::optional<PhoneRecord> paired(const std::string& device_id) const;
  std::string now_text() const;
  PeerStatus build_status() const;
  void emit_status();
  void set_meeting_state(MeetingState meeting, std::optional<std::string> error);
  // Made in place in the list: moving a whole event, GCC 12 at -O2 warns
  // that its status may be unset.
  template <class E>
  void event(E e) {
    effects_.events.emplace_back(std::in_place_type<E>, std::move(e));
  }
  void store(StoreOp op, std::optional<uint64_t> ticket = std::nullopt);
  // Raises the phone's last-seen time; PhonesChanged follows the write
  // (`tell`) or when the write raised the time (`tell_if_raised`), then the
  // status. One write per phone on its way at a time.
  void touch_last_seen(const std::string& device_id, std::string time, bool tell, bool tell_if_raised);
  void last_seen_written(const std::string& device_id, const base::Result<bool>& outcome);
  void reply(uint64_t call, base::Status status);
  // Writes an info line of `kind` under peer::meeting unless the budget
  // holds it back.
  void meeting_info(Instant now, std::string_view kind, const std::string& line);

  // The meeting point (link_meeting.cpp).
  bool send_to_meeting(const nlohmann::json& message, std::optional<std::string> removal_of = std::nullopt,
                       std::optional<uint64_t> ticket = std::nullopt);
  void heard(Instant now, MeetingHeard heard);
  void become_ready(Instant now, const MeetingReady& ready);
  void dispatch(Instant now, const nlohmann::json& message);
  void take_presence(const std::string& id, const nlohmann::json& seen);
  void take_signal(Instant now, const std::string& from, std::string_view body);
  void rtc_command(Instant now, const RtcCommand& command);

  // Pairing (link_pairing.cpp).
  void take_pair_message(Instant now, const std::string& from, std::string_view body);
  void send_pair_deny(const std::string& phone_id, const nlohmann::json& req_id, std::string_view reason);
  struct AllowPending;
  void finish_allow(Instant now, AllowPending allow, base::Result<bool> stored);
  // The "pair.accept" of this ticket was written: the phone knows it is
  // paired.
  void accept_written(uint64_t ticket);
  // The meeting connection ended: the accepts it never wrote are lost.
  void accepts_lost();
  // Withdraws every Allow whose phone was not yet told, for the stop.
  void withdraw_untold();
  void withdraw(const AllowPending& allow);
  struct RemovalPending;
  void finish_removal(Instant now, const RemovalPending& removal, base::Result<bool> removed);

  LinkParts parts_;

  // The meeting point.
  std::optional<MeetingSession> session_;
  MeetingBackoff backoff_;
  Instant attempt_start_{};

  // The status and the phones' live connections.
  MeetingState meeting_ = MeetingState::Connecting;
  std::optional<std::string> last_error_;
  std::optional<PeerStatus> last_status_;
  std::map<std::string, PhoneLink> links_;  // entries are never removed

  // Pairing, swept every 250 ms.
  PairingState pairing_;
  Instant next_sweep_{};

  // What waits for a store write, by ticket.
  struct AllowPending {
    uint64_t call = 0;
    std::string request_id;
    WaitingRequest request;
    std::optional<PhoneRecord> before;
    std::string name;
    nlohmann::json accept;
  };
  struct RemovalPending {
    uint64_t call = 0;
    std::string device_id;
    // A phone that forgot itself: the attempt that said so ends after.
    std::optional<std::string> bye_sid;
  };
  struct SeenPending {
    std::string device_id;
  };
  std::map<uint64_t, std::variant<AllowPending, RemovalPending, SeenPending>> waiting_;
  uint64_t next_ticket_ = 1;
  // Allows whose "pair.accept" is queued for the meeting point, by the
  // text's ticket; answered once it is written.
  std::map<uint64_t, AllowPending> accepting_;

  // A last-seen time to write and what to tell once it is written.
  struct SeenAsk {
    std::string time;
    bool tell = false;
    bool tell_if_raised = false;
  };
  // Per phone with a last-seen write on its way: what that write tells,
  // and the one ask merged from every time that came since.
  struct SeenWrites {
    SeenAsk on_its_way;
    std::optional<SeenAsk> next;
  };
  std::map<std::string, SeenWrites> last_seen_;
  // Phones whose removal is being written: no longer paired for the link.
  std::set<std::string> removing_;

  BudgetedLog meeting_lines_{"peer::meeting"};
  Rescans rescans_;
  PhoneServing serving_;
  RtcState rtc_;
  LinkEffects effects_;
};

}  // namespace peer
