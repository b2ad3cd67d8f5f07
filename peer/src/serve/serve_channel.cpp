/*
 * Turns what one connection receives into queued answers. Each "ctl" message passes through
 * read_request, and an accepted one goes on to serve. Short answers go straight onto
 * connection.replies, while expensive work is handed to the pool as a body and its text comes back
 * through take_replies. run_sender works on what is queued and, after progress, lets waiting
 * bodies start. The pushes join the same queue as the answers, marked by kind, so that a second
 * push of a kind never piles up behind the first.
 */
#include "serve/serve_channel.h"

#include <algorithm>

#include "base/log.h"
#include "serve/serve_replies.h"

namespace peer {

namespace {

spdlog::logger& serve_log() {
  // Looked up on the first call and kept: a function's static is initialised once, even when
  // several threads arrive together.
  static const auto log = base::log::get("peer::serve");
  return *log;
}

}  // namespace

void PhoneServing::handle_event(PhoneConnection& connection, webrtc::RtcEvent event, Instant now) {
  if (const auto* data = std::get_if<webrtc::event::ChannelData>(&event)) {
    // Until ctl_channel is set there is nothing to compare with, so the data is dropped. Data on
    // another channel is dropped too, and neither case reaches note_life_event.
    if (connection.ctl_channel && data->id == *connection.ctl_channel) {
      read_request(connection, *data, now);
      // Checked after the request is queued, so that the message just read is part of the count.
      bound_backlog(connection, now);
    }
    return;
  }
  note_life_event(connection, event, now);
}

void PhoneServing::bound_backlog(PhoneConnection& connection, Instant now) {
  // A connection already closing is not ended or logged a second time.
  if (connection.closing) return;
  // Only what the phone asked for counts: pushes wait at most one of each kind.
  const auto answers = static_cast<size_t>(std::count_if(connection.replies.begin(), connection.replies.end(),
                                                         [](const QueuedReply& r) { return r.push == Push::None; }));
  // The limit itself is allowed: 1000 answers and 24 waiting requests make 1024 and pass, one more
  // of either makes 1025 and ends the connection.
  if (answers + connection.blocking_waiting.size() <= kMaxBacklog) return;
  log_.info("a phone asks faster than it reads", now,
            fmt::format("{} replies and {} requests waiting: the phone asks faster than it reads", answers,
                        connection.blocking_waiting.size()));
  connection.end(kBacklogEndReason);
}

namespace {

// The push of this kind still waiting for "ctl", if any.
QueuedReply* waiting_push(PhoneConnection& connection, Push kind) {
  // The result points into connection.replies, so use it before the queue changes. At most one
  // entry can match, because both push methods look here before they add.
  for (auto& reply : connection.replies)
    if (reply.push == kind) return &reply;
  return nullptr;
}

}  // namespace

void PhoneServing::read_request(PhoneConnection& connection, const webrtc::event::ChannelData& data, Instant now) {
  // A view of the event's own bytes, not a copy: it is good only while data lives.
  const std::string_view text(reinterpret_cast<const char*>(data.data.data()), data.data.size());
  CtlReading reading = read_ctl_message(text, data.binary, connection.said_hello,
                                        [&] { return parts_.link.phone_name(connection.phone).has_value(); });
  if (!reading.log_line.empty()) serve_log().debug("{}", reading.log_line);
  switch (reading.outcome) {
    case CtlReading::Outcome::Ignored: return;
    case CtlReading::Outcome::Refused:
      // Only the first refusal sets the deadline. A phone refused at 10.0 s is due to close at
      // 11.0 s, and asking again at 10.5 s does not move that.
      if (reading.phone_removed && !connection.close_deadline) connection.close_deadline = now + kRemovedPhoneGrace;
      connection.replies.push_back(std::move(reading.reply));
      return;
    case CtlReading::Outcome::Accepted: serve(connection, std::move(*reading.request), now); return;
  }
}

void PhoneServing::serve(PhoneConnection& connection, Request request, Instant now) {
  // A shared_ptr copy, which the bodies below copy in turn: the provider then lives until the last
  // of them is done, even if the connection is gone by then.
  const auto provider = parts_.provider;
  switch (request.type) {
    case RequestType::Hello:
      // From here on push_library_changed queues for this phone, and read_ctl_message is told that
      // the hello has been made.
      connection.said_hello = true;
      // The hello reply carries the status, so it counts as a status push.
      connection.last_status_push = now;
      connection.replies.push_back(hello_reply(provider->status(), parts_.vantry_id, parts_.vantry_name));
      return;
    // The id is read unchecked here and in the cases below, so read_ctl_message must not accept
    // these types without one.
    case RequestType::Ping: connection.replies.push_back(pong_reply(*request.id)); return;
    case RequestType::Get: serve_asset_range(connection, request, *provider); return;
    case RequestType::Cancel: cancel_read(connection, *request.id); return;
    // A body is one call into the core: a stop waits for the call, and
    // its text is then dropped.
    case RequestType::IndexGet:
      // The body runs after this request object is gone, so it owns what it uses: the key is moved
      // in and the id copied.
      spawn_blocking_reply(connection, parts_.pool,
                           BlockingBody([provider, key = std::move(request.key), id = *request.id](const std::stop_token&) {
                             return serve_index_blocking(*provider, key, id);
                           }));
      return;
    case RequestType::LibraryGet:
      spawn_blocking_reply(connection, parts_.pool, BlockingBody([provider, id = *request.id](const std::stop_token&) {
                             return serve_library_blocking(*provider, id);
                           }));
      return;
    case RequestType::CompareGet:
      spawn_blocking_reply(connection, parts_.pool,
                           BlockingBody([provider, keys = std::move(request.keys), id = *request.id](const std::stop_token&) {
                             return serve_compare_blocking(*provider, keys, id);
                           }));
      return;
    // Shared with every phone that asks while it runs.
    case RequestType::Rescan: spawn_blocking_reply(connection, parts_.pool, RescanAsk{*request.id}); return;
    case RequestType::Correct:
      // The phone's id is copied out because the connection belongs to the connection task and a
      // pool thread must not touch it. The store is held by shared_ptr for the same reason as the
      // provider.
      spawn_blocking_reply(connection, parts_.pool,
                           BlockingBody([provider, store = parts_.store, device = connection.phone, id = *request.id,
                                         op_id = vantry_core::OpId(std::move(request.op_id)),
                                         decision = std::move(*request.decision)](const std::stop_token&) {
                             return serve_correct_blocking(*store, *provider, device, id, op_id, decision);
                           }));
      return;
  }
}

bool PhoneServing::run_sender(PhoneConnection& connection, Instant now) {
  const bool progress = run_channel_sender(connection, frame_, log_, now);
  // A written reply may let a waiting body start.
  if (progress) start_waiting_bodies(connection, parts_.pool);
  return progress;
}

void PhoneServing::push_status(PhoneConnection& connection, Instant now) {
  // No time set means that no push is due. A time still ahead stays set, so a later call sends the
  // push, with the status as it is then.
  if (!connection.next_status_push || now < *connection.next_status_push) return;
  connection.next_status_push.reset();
  connection.last_status_push = now;
  std::string text = status_push(parts_.provider->status());
  // A phone that does not read gets the newest status once it does.
  if (QueuedReply* waiting = waiting_push(connection, Push::Status))
    waiting->text = std::move(text);
  else
    connection.replies.push_back(QueuedReply::pushed(std::move(text), Push::Status));
}

// Carries no library, only the news of a change, so a waiting one never goes stale and needs no
// new text, unlike a status push.
void PhoneServing::push_library_changed(PhoneConnection& connection) {
  // One waiting "library.changed" already says it all.
  if (!connection.said_hello || waiting_push(connection, Push::LibraryChanged)) return;
  connection.replies.push_back(QueuedReply::pushed(library_changed_push(), Push::LibraryChanged));
}

void PhoneServing::take_replies(PhoneConnection& connection, std::vector<std::string> texts) {
  take_blocking_replies(connection, parts_.pool, std::move(texts));
}

bool PhoneServing::busy(const PhoneConnection& connection) const {
  return !connection.replies.empty() || !connection.reads.empty() || !connection.pending_done.empty();
}

}  // namespace peer
