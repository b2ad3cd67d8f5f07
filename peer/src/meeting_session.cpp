/*
 * Runs one meeting-point connection from challenge to end and acts on the phone link's shared
 * state directly: it fills the sender slot, sets the meeting state and dispatches what arrives
 * after "ready". Outgoing texts come in through a channel whose sending end sits in that slot, and
 * leave through next_transmit, some by way of held_. The driver passes in times and received data
 * and reports each write back. MeetingAttempts brackets an attempt with begin and end, and turns
 * its outcome into a status text and the next delay.
 */
#include "meeting_session.h"

#include <algorithm>

#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "meeting_url.h"
#include "pairing.h"
#include "peer/crypto.h"
#include "phone_signal.h"

namespace peer {

namespace {

constexpr uint16_t kReplacedCode = 4000;
constexpr uint16_t kRefusedKeyCode = 4001;
constexpr std::string_view kPing = R"({"t":"ping"})";
// How much of a server's "error" code and ref reaches the log, the cut mark included.
constexpr size_t kLoggedValueLimit = 200;

const std::shared_ptr<spdlog::logger>& meeting_log() {
  // Looked up at first use and then kept, so no logger is fetched during program start.
  static const auto log = base::log::get("peer::meeting");
  return log;
}

std::string close_text(uint16_t code) { return fmt::format("the meeting point closed the connection ({})", code); }

// Null for a missing member, one of another type, or a message that is no object. The pointer
// leads into `message` and holds only while that value lives unchanged.
const std::string* text_at(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The registrations every "ready" rebuilds from the store: each stored
// phone, then each removal the meeting point has yet to hear of.
base::Status queue_registrations(PeerStore& store, const MeetingSender& queue) {
  for (const PhoneRecord& phone : VANTRY_TRY(store.list_phones()))
    queue.send({compact({{"t", "pairing.add"}, {"phone", phone.device_id}, {"pub", phone.pub}}), std::nullopt});
  // Braced initialisers run from left to right, so the text is built from id before id is moved.
  // The id travels with the text so that written can tell which removal went out.
  for (std::string& id : VANTRY_TRY(store.pending_removals()))
    queue.send({compact({{"t", "pairing.remove"}, {"phone", id}}), std::move(id)});
  return {};
}

// The "auth" answer to a challenge; none when the message isn't one.
std::optional<std::string> auth_answer(const Identity& me, const nlohmann::json& challenge) {
  // The object check must come first, as value() throws on other JSON types.
  if (!challenge.is_object() || challenge.value("t", nlohmann::json()) != "challenge") return std::nullopt;
  const std::string* nonce = text_at(challenge, "nonce");
  if (!nonce) return std::nullopt;
  const auto signature = sign_with_identity(me.private_key, auth_text(me.vantry_id, *nonce));
  return compact(
      {{"t", "auth"}, {"role", "vantry"}, {"id", me.vantry_id}, {"pub", me.public_key}, {"sig", encode_base64url(signature)}});
}

// The JSON text of a server-given value, escaped and cut for the log.
std::string logged_value(const nlohmann::json& message, const char* key) {
  // Takes a value of any JSON type: a string is logged with its quotes, a missing member as null.
  const auto it = message.find(key);
  return base::text::for_log(compact(it == message.end() ? nlohmann::json() : *it), kLoggedValueLimit);
}

// The answer to "auth": "ready", or the failure that ends the attempt.
base::Status check_ready(const nlohmann::json& answer) {
  // Keeps value() away from non-objects; their null type then fails the "ready" test.
  const nlohmann::json type = answer.is_object() ? answer.value("t", nlohmann::json()) : nlohmann::json();
  if (type == "error") {
    // The code reaches the log and the status text: escaped and cut.
    const std::string* code = text_at(answer, "code");
    return base::fail("the meeting point refused this vantry ({})",
                      code ? base::text::for_log(*code, kLoggedValueLimit) : "error");
  }
  if (type != "ready") return base::fail("expected ready from the meeting point");
  return {};
}

}  // namespace

MeetingSession::MeetingSession(PeerShared& shared, std::chrono::milliseconds read_limit, std::function<void()> wake,
                               size_t outgoing_limit)
    : shared_(shared),
      read_limit_(read_limit),
      ping_interval_(shared.config().ping_interval),
      outgoing_limit_(outgoing_limit),
      wake_(std::move(wake)) {}

MeetingSession::~MeetingSession() {
  // A session that ended before "ready" never filled the slot and leaves it alone.
  if (slot_filled_) shared_.set_meeting_sender(std::nullopt);
}

void MeetingSession::end(base::Status status) {
  // Keeps the first cause. Texts in held_ or the channel may remain, but next_transmit checks
  // ended_ first and hands out none of them.
  if (!ended_) ended_ = std::move(status);
}

void MeetingSession::opened(MonotonicTime now) {
  if (ended_ || stage_ != Stage::Opening) return;
  stage_ = Stage::AwaitChallenge;
  read_deadline_ = now + read_limit_;
}

void MeetingSession::on_handshake_text(MonotonicTime now, std::string_view text) {
  auto read = base::json::read(text);
  if (!read)
    return end(base::fail(base::Error("bad message from the meeting point").with_cause(base::Error("malformed JSON"))));
  const nlohmann::json& message = *read;
  if (stage_ == Stage::AwaitChallenge) {
    auth_ = auth_answer(shared_.identity(), message);
    if (!auth_) return end(base::fail("expected a challenge"));
    stage_ = Stage::AwaitReady;
    // Restarted by written once "auth" is out, so a slow write doesn't use up the server's time to
    // answer.
    read_deadline_ = now + read_limit_;
    return;
  }
  if (auto accepted = check_ready(message); !accepted) return end(std::move(accepted));
  become_ready(now, message);
}

void MeetingSession::become_ready(MonotonicTime now, const nlohmann::json& answer) {
  // Registrations first, then the slot, so they go out before anything
  // else the phone link sends.
  auto [sender, queue] = base::channel<MeetingOutgoing>();
  // A store failure ends the session here, before the slot, the stage or the shared state has
  // changed.
  if (auto queued = queue_registrations(shared_.store(), sender); !queued) return end(std::move(queued));
  // Must be set before the stage becomes Ready, because next_transmit then uses queue_ without
  // checking it.
  queue_ = std::move(queue);
  shared_.set_meeting_sender(std::move(sender), wake_);
  // Tells the destructor that the slot has to be emptied.
  slot_filled_ = true;
  stage_ = Stage::Ready;
  // MeetingAttempts::end reads this state back to learn whether the attempt reached "ready".
  shared_.set_meeting_state(MeetingState::Connected, std::nullopt);
  if (const auto ice = answer.find("iceServers"); ice != answer.end() && ice->is_array())
    (void)shared_.send_rtc(rtc::IceServers{std::vector<nlohmann::json>(ice->begin(), ice->end())});
  last_heard_ = now;
  next_tick_ = now + ping_interval_;
}

void MeetingSession::text_received(MonotonicTime now, std::string_view text) {
  if (ended_) return;
  if (stage_ != Stage::Ready) return on_handshake_text(now, text);
  // Comes before parsing, so malformed text still counts against silence though it is otherwise
  // dropped.
  last_heard_ = now;
  if (const auto message = base::json::read(text)) dispatch_meeting_message(shared_, *message);
  // The answers it queued count at once: the driver may be stuck writing.
  take_queued();
}

// Moves what waits in the channel into held_, so the byte limit also applies while a write is
// stuck and next_transmit isn't being called.
void MeetingSession::take_queued() {
  if (ended_ || !queue_) return;
  MeetingOutgoing next;
  // This deadline is long past, so recv_until polls instead of blocking the thread.
  while (queue_->recv_until(std::chrono::steady_clock::time_point::min(), next) == base::RecvStatus::Ok) {
    held_bytes_ += next.text.size();
    held_.push_back(std::move(next));
    // Reaching the limit exactly is allowed: with a limit of 100, texts of 60 and 40 bytes are
    // held, and one more byte ends the session and drops them all.
    if (held_bytes_ > outgoing_limit_) {
      held_.clear();
      held_bytes_ = 0;
      return end(base::fail("the meeting point stopped reading"));
    }
  }
}

void MeetingSession::frame_received(MonotonicTime now) {
  if (ended_) return;
  if (stage_ == Stage::Ready) {
    last_heard_ = now;
    // Keeps the limit in force when the server sends nothing but control frames and reads nothing.
    take_queued();
  } else
    read_deadline_ = now + read_limit_;
}

void MeetingSession::close_received(MonotonicTime, uint16_t code) {
  if (ended_) return;
  // Each special code counts on one side of "ready" only; on the other, 4000 or 4001 gets the
  // generic text with its number.
  if (stage_ == Stage::Ready) {
    if (code == kReplacedCode) return end(base::fail("another copy of this vantry connected to the meeting point"));
  } else if (code == kRefusedKeyCode) {
    return end(base::fail("the meeting point refused this vantry's key"));
  }
  end(base::fail(close_text(code)));
}

void MeetingSession::stream_ended(MonotonicTime) {
  // After "ready" an ended stream is a normal finish; during the handshake it is a failure.
  if (stage_ == Stage::Ready) return end(base::Status{});
  end(base::fail("the meeting point closed the connection"));
}

void MeetingSession::transport_failed(MonotonicTime, std::string_view why) {
  end(base::fail("meeting point connection failed: {}", why));
}

void MeetingSession::time_passed(MonotonicTime now) {
  if (ended_) return;
  if (stage_ == Stage::AwaitChallenge || stage_ == Stage::AwaitReady) {
    if (now >= read_deadline_) end(base::fail("the meeting point stopped answering"));
    return;
  }
  if (stage_ != Stage::Ready) return;
  // Catches up on missed ticks but raises one ping at most. With a 10 s interval, last heard at 5
  // s and woken at 32 s, the silence is 27 s, under the 30 s limit; the ticks at 10, 20 and 30 s
  // pass and the next is at 40 s.
  while (now >= next_tick_) {
    if (now - last_heard_ > 3 * ping_interval_) return end(base::fail("the meeting point stopped answering"));
    ping_due_ = true;
    next_tick_ += ping_interval_;
  }
}

std::optional<MeetingTransmit> MeetingSession::next_transmit() {
  if (ended_) return std::nullopt;
  // Sent while still in AwaitReady, so it has to precede the stage check.
  if (auth_) {
    MeetingTransmit t{MeetingTransmit::Kind::Auth, std::move(*auth_), std::nullopt};
    auth_.reset();
    return t;
  }
  if (stage_ != Stage::Ready) return std::nullopt;
  if (ping_due_) {
    ping_due_ = false;
    return MeetingTransmit{MeetingTransmit::Kind::Ping, std::string(kPing), std::nullopt};
  }
  // These left the channel earlier than anything still in it, so they go first to keep the order
  // of sending.
  if (!held_.empty()) {
    MeetingOutgoing next = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= next.text.size();
    return MeetingTransmit{MeetingTransmit::Kind::Queued, std::move(next.text), std::move(next.removal_of)};
  }
  MeetingOutgoing next;
  switch (queue_->recv_until(std::chrono::steady_clock::time_point::min(), next)) {
    case base::RecvStatus::Ok:
      return MeetingTransmit{MeetingTransmit::Kind::Queued, std::move(next.text), std::move(next.removal_of)};
    // Nothing more can arrive through a closed channel, so the session ends rather than stay up
    // unable to send.
    case base::RecvStatus::Closed:
      end(base::fail("closed"));
      return std::nullopt;
    // Nothing is waiting; the session goes on.
    case base::RecvStatus::Timeout:
      break;
  }
  return std::nullopt;
}

void MeetingSession::written(MonotonicTime now, const MeetingTransmit& transmit) {
  switch (transmit.kind) {
    case MeetingTransmit::Kind::Auth:
      // The wait for the answer starts once "auth" is out.
      read_deadline_ = now + read_limit_;
      break;
    case MeetingTransmit::Kind::Queued:
      // Reported after the write, not when the text was handed out, so a removal whose text was
      // lost with the connection is not reported as written.
      shared_.meeting_message_written(MeetingOutgoing{transmit.text, transmit.removal_of});
      break;
    case MeetingTransmit::Kind::Ping:
      break;
  }
}

void MeetingSession::write_failed(const MeetingTransmit& transmit, std::string_view why) {
  switch (transmit.kind) {
    // Passed on bare, while the other two kinds wrap the cause in what was being done.
    case MeetingTransmit::Kind::Auth: return end(base::fail("{}", why));
    case MeetingTransmit::Kind::Ping:
      return end(base::fail(base::Error("pinging the meeting point").with_cause(base::Error(std::string(why)))));
    case MeetingTransmit::Kind::Queued:
      return end(base::fail(base::Error("sending to the meeting point").with_cause(base::Error(std::string(why)))));
  }
}

std::optional<MonotonicTime> MeetingSession::deadline() const {
  if (ended_) return std::nullopt;
  switch (stage_) {
    case Stage::Opening: return std::nullopt;
    case Stage::AwaitChallenge:
    case Stage::AwaitReady: return read_deadline_;
    // time_passed leaves next_tick_ later than the time it was given unless it ends the session,
    // so the driver's timer doesn't fire again at once.
    case Stage::Ready: return next_tick_;
  }
  return std::nullopt;
}

// The reset comes before the delay is read, so it already applies to this wait. With 500 ms
// initial and 3 s max, failures wait 500, 1000, 2000, 3000 and 3000 ms. A connection that lasted
// exactly stable_after_ doesn't reset it.
std::chrono::milliseconds MeetingBackoff::after_attempt(bool reached_ready, std::chrono::steady_clock::duration lasted) {
  if (reached_ready && lasted > stable_after_) delay_ = initial_;
  const auto delay = delay_;
  delay_ = std::min(2 * delay_, max_);
  return delay;
}

MeetingAttempts::MeetingAttempts(PeerShared& shared, std::chrono::milliseconds stable_after)
    : shared_(shared), backoff_(shared.config().reconnect_initial, shared.config().reconnect_max, stable_after) {}

void MeetingAttempts::begin(MonotonicTime now) {
  // Hands the current error back in, so the last failure stays in the status while the new attempt
  // connects.
  shared_.set_meeting_state(MeetingState::Connecting, shared_.status().error);
  start_ = now;
}

std::chrono::milliseconds MeetingAttempts::end(MonotonicTime now, const base::Status& result) {
  const std::string end = result ? "the meeting point closed the connection" : result.error().display();
  // Emptied before the state changes, so the link no longer has a sender for a connection that is
  // over.
  shared_.set_meeting_sender(std::nullopt);
  // Has to be read before Offline is set below, which would overwrite the only record of "ready"
  // used here.
  const bool reached_ready = shared_.status().meeting == MeetingState::Connected;
  meeting_log()->info("meeting point: {}", end);
  shared_.set_meeting_state(MeetingState::Offline, end);
  return backoff_.after_attempt(reached_ready, now - start_);
}

// Unknown types and messages with missing or non-string members are dropped without ending the
// connection. The type decides which further members are required.
void dispatch_meeting_message(PeerShared& shared, const nlohmann::json& message) {
  if (!message.is_object()) return;
  const std::string* type = text_at(message, "t");
  if (!type) return;
  if (*type == "error") {
    meeting_log()->info("meeting point error {} (ref {})", logged_value(message, "code"), logged_value(message, "ref"));
  } else if (*type == "presence") {
    const std::string* id = text_at(message, "id");
    if (!id) return;
    auto phone = shared.store().get_phone(*id);
    // The outer test is for a failed store read, the inner one for a phone that isn't stored;
    // presence doesn't create a record for it.
    if (!phone || !*phone) return;
    const auto seen = message.find("lastSeenAt");
    // A missing "lastSeenAt" goes in as null, for which presence_seen_at gives the current time.
    const std::string at = presence_seen_at(seen == message.end() ? nlohmann::json() : *seen, shared.clock().wall_millis());
    // The event is sent only when the store reports a change, so a repeated time or a store error
    // raises none.
    if (auto changed = shared.store().touch_last_seen(*id, at); changed && *changed)
      shared.send_event(events::PhonesChanged{});
  } else if (*type == "msg") {
    const std::string* from = text_at(message, "from");
    const std::string* kind = text_at(message, "kind");
    const std::string* body = text_at(message, "body");
    // All three members are needed, whatever the kind; a kind other than the two below is dropped.
    if (!from || !kind || !body) return;
    if (*kind == "signal") {
      handle_phone_signal(shared, *from, *body);
    } else if (*kind == "pair") {
      handle_pair_message(shared, *from, *body);
    }
  }
}

}  // namespace peer
