/*
 * Turns what the socket delivered into stage changes, texts to write and one final status. A
 * connection moves from Opening through the challenge and the "auth" answer to Ready, and what it
 * hears after that is handed back to the caller. Outgoing texts leave through next_transmit in a
 * fixed order: the auth answer, then a due ping, then the queue. The caller passes the time in,
 * wakes the session at deadline() and reports each write through written or write_failed.
 * MeetingBackoff stands apart and works out the wait between connections.
 */
#include "meeting/meeting_session.h"

#include <algorithm>

#include "base/json_read.h"
#include "base/text.h"
#include "peer/crypto.h"
#include "json_text.h"

namespace peer {

namespace {

// Each code has its own message on one side of "ready": 4000 after it, 4001 before it. On the
// other side close_received falls back to the generic text with the number.
constexpr uint16_t kReplacedCode = 4000;
constexpr uint16_t kRefusedKeyCode = 4001;
constexpr std::string_view kPing = R"({"t":"ping"})";

std::string close_text(uint16_t code) { return fmt::format("the meeting point closed the connection ({})", code); }

// The "auth" answer to a challenge; none when the message isn't one.
std::optional<std::string> auth_answer(const Identity& me, const nlohmann::json& challenge) {
  // value() throws on anything but an object, so that check comes first. A missing "t" becomes
  // null and compares unequal.
  if (!challenge.is_object() || challenge.value("t", nlohmann::json()) != "challenge") return std::nullopt;
  const std::string* nonce = text_at(challenge, "nonce");
  if (!nonce) return std::nullopt;
  const auto signature = sign_with_identity(me.private_key, auth_text(me.vantry_id, *nonce));
  return compact(
      {{"t", "auth"}, {"role", "vantry"}, {"id", me.vantry_id}, {"pub", me.public_key}, {"sig", encode_base64url(signature)}});
}

// The answer to "auth": "ready", or the failure that ends the attempt.
base::Status check_ready(const nlohmann::json& answer) {
  // A non-object gets a null type, which matches neither "error" nor "ready" and so fails at the
  // last check.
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

MeetingSession::MeetingSession(const Identity& me, std::chrono::milliseconds read_limit,
                               std::chrono::milliseconds ping_interval, size_t outgoing_limit)
    : me_(me), read_limit_(read_limit), ping_interval_(ping_interval), outgoing_limit_(outgoing_limit) {}

// The first status stays, so a write failure after a close frame changes nothing. A success status
// in ended_ also means the session is over; only an empty ended_ means it runs.
void MeetingSession::end(base::Status status) {
  if (ended_) return;
  ended_ = std::move(status);
  // Texts still queued are lost with the connection.
  queued_.clear();
  // Must equal the total text size in queued_, so both are reset together.
  queued_bytes_ = 0;
}

void MeetingSession::opened(Instant now) {
  if (ended_ || stage_ != Stage::Opening) return;
  stage_ = Stage::AwaitChallenge;
  read_deadline_ = now + read_limit_;
}

MeetingHeard MeetingSession::on_handshake_text(Instant now, std::string_view text) {
  auto read = base::json::read(text);
  if (!read) {
    end(base::fail(base::Error("bad message from the meeting point").with_cause(base::Error("malformed JSON"))));
    return {};
  }
  const nlohmann::json& message = *read;
  if (stage_ == Stage::AwaitChallenge) {
    // Only stored here; the writer gets it from next_transmit.
    auth_ = auth_answer(me_, message);
    if (!auth_) {
      end(base::fail("expected a challenge"));
      return {};
    }
    stage_ = Stage::AwaitReady;
    // Covers the time until "auth" is written. With a 15 s limit, a challenge at 2 s sets 17 s,
    // and "auth" written at 3 s moves it to 18 s.
    read_deadline_ = now + read_limit_;
    return {};
  }
  if (auto accepted = check_ready(message); !accepted) {
    end(std::move(accepted));
    return {};
  }
  stage_ = Stage::Ready;
  // Silence is counted from "ready", and the first ping falls due one interval later.
  last_heard_ = now;
  next_tick_ = now + ping_interval_;
  MeetingReady ready;
  if (const auto ice = message.find("iceServers"); ice != message.end() && ice->is_array())
    ready.ice_servers = std::vector<nlohmann::json>(ice->begin(), ice->end());
  return ready;
}

MeetingHeard MeetingSession::text_received(Instant now, std::string_view text) {
  if (ended_ || stage_ == Stage::Opening) return {};
  if (stage_ != Stage::Ready) return on_handshake_text(now, text);
  // Set before parsing, so even malformed text shows that the server is alive.
  last_heard_ = now;
  // Text that is not JSON carries nothing: dropped without a word.
  if (auto message = base::json::read(text)) return std::move(*message);
  return {};
}

void MeetingSession::frame_received(Instant now) {
  if (ended_) return;
  // After "ready" a frame only resets the silence count; next_tick_ stays where it is, so pings
  // keep their rhythm.
  if (stage_ == Stage::Ready)
    last_heard_ = now;
  else
    read_deadline_ = now + read_limit_;
}

void MeetingSession::close_received(Instant, uint16_t code) {
  if (ended_) return;
  if (stage_ == Stage::Ready) {
    if (code == kReplacedCode) return end(base::fail("another copy of this vantry connected to the meeting point"));
  } else if (code == kRefusedKeyCode) {
    return end(base::fail("the meeting point refused this vantry's key"));
  }
  end(base::fail(close_text(code)));
}

void MeetingSession::stream_ended(Instant) {
  if (stage_ == Stage::Ready) return end(base::Status{});
  end(base::fail("the meeting point closed the connection"));
}

void MeetingSession::transport_failed(Instant, std::string_view why) {
  end(base::fail("meeting point connection failed: {}", why));
}

void MeetingSession::time_passed(Instant now) {
  if (ended_) return;
  if (stage_ == Stage::AwaitChallenge || stage_ == Stage::AwaitReady) {
    if (now >= read_deadline_) end(base::fail("the meeting point stopped answering"));
    return;
  }
  if (stage_ != Stage::Ready) return;
  // ping_due_ is a flag, so several missed ticks give one ping. With a 20 s interval and nothing
  // heard since 0 s, the ticks at 20, 40 and 60 s ask for a ping (60 is not more than 60), and the
  // tick at 80 s ends the session.
  while (now >= next_tick_) {
    if (now - last_heard_ > 3 * ping_interval_) return end(base::fail("the meeting point stopped answering"));
    ping_due_ = true;
    next_tick_ += ping_interval_;
  }
}

bool MeetingSession::queue(std::string text, std::optional<std::string> removal_of, std::optional<uint64_t> ticket) {
  if (!ready()) return false;
  queued_bytes_ += text.size();
  queued_.push_back(MeetingTransmit{MeetingTransmit::Kind::Queued, std::move(text), std::move(removal_of), ticket});
  // A text that crosses the limit is still answered with true, though it is dropped with the rest;
  // the caller learns of that from ended().
  if (queued_bytes_ > outgoing_limit_) end(base::fail("the meeting point stopped reading"));
  return true;
}

std::optional<MeetingTransmit> MeetingSession::next_transmit() {
  if (ended_) return std::nullopt;
  // The only text handed out before Ready, which is why it comes ahead of the stage check.
  if (auth_) {
    MeetingTransmit t{MeetingTransmit::Kind::Auth, std::move(*auth_), std::nullopt, std::nullopt};
    auth_.reset();
    return t;
  }
  if (stage_ != Stage::Ready) return std::nullopt;
  if (ping_due_) {
    ping_due_ = false;
    return MeetingTransmit{MeetingTransmit::Kind::Ping, std::string(kPing), std::nullopt, std::nullopt};
  }
  if (queued_.empty()) return std::nullopt;
  MeetingTransmit next = std::move(queued_.front());
  queued_.pop_front();
  // A text leaves the count when it is handed out, so the one being written is not part of the
  // limit.
  queued_bytes_ -= next.text.size();
  return next;
}

void MeetingSession::written(Instant now, const MeetingTransmit& transmit) {
  // The wait for the answer starts once "auth" is out.
  if (transmit.kind == MeetingTransmit::Kind::Auth) read_deadline_ = now + read_limit_;
}

void MeetingSession::write_failed(const MeetingTransmit& transmit, std::string_view why) {
  switch (transmit.kind) {
    case MeetingTransmit::Kind::Auth: return end(base::fail("{}", why));
    case MeetingTransmit::Kind::Ping:
      return end(base::fail(base::Error("pinging the meeting point").with_cause(base::Error(std::string(why)))));
    case MeetingTransmit::Kind::Queued:
      return end(base::fail(base::Error("sending to the meeting point").with_cause(base::Error(std::string(why)))));
  }
}

std::optional<Instant> MeetingSession::deadline() const {
  if (ended_) return std::nullopt;
  // Opening has no deadline here because the driver keeps the connect limit.
  switch (stage_) {
    case Stage::Opening: return std::nullopt;
    case Stage::AwaitChallenge:
    case Stage::AwaitReady: return read_deadline_;
    case Stage::Ready: return next_tick_;
  }
  return std::nullopt;
}

// Resets first, then returns the current delay and doubles the stored one. With 1 s initial and 30
// s max, failed attempts wait 1, 2, 4, 8, 16, 30 and 30 s; after a stable connection the next wait
// is 1 s again.
std::chrono::milliseconds MeetingBackoff::after_attempt(bool reached_ready, Instant::duration lasted) {
  if (reached_ready && lasted > stable_after_) delay_ = initial_;
  const auto delay = delay_;
  delay_ = std::min(2 * delay_, max_);
  return delay;
}

}  // namespace peer
