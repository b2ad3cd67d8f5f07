/*
 * Turns each input of the rtc task into changes on RtcState and signals to the phone. An offer
 * becomes a connection in state.connections, which later candidates find by phone and sid and pool
 * replies find by id. Handlers that give a stack something to do then call drive_connection for
 * it. Ending a connection and removing it are separate steps: end() is called while looping over
 * the vector, and reap_connections comes after the loop. next_deadline tells the loop how long it
 * may sleep.
 */
#include "rtc/rtc_task.h"

#include <algorithm>

#include "link/phone_signal.h"
#include "rtc/rtc_drive.h"
#include "rtc/rtc_routing.h"
#include "rtc/rtc_stun.h"

namespace peer {

namespace {

using namespace std::chrono_literals;

// The fields shared by all signals sent from here; "ts" is wall time from the link, not the
// Instant the handlers work with.
nlohmann::json signal(RtcState& state, std::string_view type, const std::string& sid) {
  return nlohmann::json{{"t", type}, {"sid", sid}, {"ts", state.link.wall_millis()}};
}

// Makes room, builds a stack, adds local candidates, accepts the offer and only then stores the
// connection. Until it is stored, nothing else owns the stack, so each failure after its creation
// closes it here. An offer from an unknown phone gets no reply.
void handle_offer(RtcState& state, const rtc::Offer& offer, Instant now) {
  if (!state.link.phone_name(offer.phone_id)) return;
  bind_peer_sockets(state);

  // A repeated sid replaces its old connection. It is reaped before the phone's connections are
  // counted, so it doesn't push out another one.
  for (auto& connection : state.connections)
    if (connection.phone == offer.phone_id && connection.sid == offer.sid) connection.end(end_reason::kStartedOver);
  reap_connections(state, now);

  // Holds indexes into the vector, so it is built after the first reap and used up before the
  // second.
  std::vector<size_t> of_phone;
  for (size_t i = 0; i < state.connections.size(); ++i)
    if (state.connections[i].phone == offer.phone_id) of_phone.push_back(i);
  // Ends the oldest first, as the vector is in creation order, until one place is free. With a
  // limit of 3, three connections lose one and four lose two, which leaves two plus the new one.
  for (size_t k = 0; of_phone.size() - k >= kMaxConnectionsPerPhone; ++k)
    state.connections[of_phone[k]].end(end_reason::kTooManyAttempts);
  reap_connections(state, now);

  // The stack can fail to make its certificate: answer like an offer that
  // could not be taken, so the phone stops waiting.
  auto made = state.stacks.create(now);
  if (!made) {
    state.log.info("couldn't answer an offer", now, fmt::format("couldn't answer an offer: {}", made.error().display()));
    send_bye_bad_offer(state, offer.phone_id, offer.sid);
    return;
  }
  // Local candidates go in before accept_offer, because the answer is followed at once by the
  // end-of-candidates signal and none is sent separately. One that fails to build or add is
  // skipped.
  std::unique_ptr<ConnectionStack> stack = std::move(*made);
  for (const auto& socket : state.sockets)
    if (auto candidate = webrtc::host_candidate(socket.local_address, "udp"))
      (void)stack->add_local_candidate(std::move(*candidate));
  if (state.learned_srflx)
    if (auto candidate = webrtc::server_reflexive_candidate(*state.learned_srflx, *state.learned_base, "udp"))
      (void)stack->add_local_candidate(std::move(*candidate));

  const auto parsed = webrtc::sdp::parse_offer(offer.sdp);
  if (!parsed) {
    state.log.info("bad offer", now, fmt::format("bad offer: {}", parsed.error().display()));
    send_bye_bad_offer(state, offer.phone_id, offer.sid);
    stack->close();
    return;
  }
  auto answer = stack->accept_offer(*parsed);
  if (!answer) {
    state.log.info("couldn't answer an offer", now, fmt::format("couldn't answer an offer: {}", answer.error().display()));
    send_bye_bad_offer(state, offer.phone_id, offer.sid);
    stack->close();
    return;
  }
  (void)stack->handle_timeout(now);

  // Ids count up and are not reused, so late replies for an ended connection can't reach a newer
  // one.
  const uint64_t id = state.next_connection_id++;
  PhoneConnection connection = new_phone_connection(id, offer.phone_id, offer.sid, std::move(stack), now);
  connection.local_offered = local_candidate_texts(state.sockets);
  if (state.learned_srflx)
    connection.local_offered.push_back(describe_candidate(webrtc::CandidateType::ServerReflexive, *state.learned_srflx));
  state.connections.push_back(std::move(connection));
  drive_connection(state, state.connections.size() - 1, now);

  auto answer_signal = signal(state, "answer", offer.sid);
  answer_signal["sdp"] = std::move(*answer);
  state.link.send_signal(offer.phone_id, answer_signal);
  // A null candidate tells the phone that no more will follow; it goes after the answer it belongs
  // to.
  auto end_of_candidates = signal(state, "ice", offer.sid);
  end_of_candidates["candidate"] = nullptr;
  state.link.send_signal(offer.phone_id, end_of_candidates);
}

// Gives a readable candidate to the stack, and sends one with a hidden .local name to a lookup
// first. A command without a line, or for a connection that is gone, does nothing.
void handle_candidate(RtcState& state, const rtc::Candidate& command, Instant now) {
  const auto found = std::find_if(state.connections.begin(), state.connections.end(), [&](const PhoneConnection& c) {
    return c.phone == command.phone_id && c.sid == command.sid;
  });
  if (found == state.connections.end() || !command.line) return;
  PhoneConnection& connection = *found;

  std::string_view text = trim_white_space(*command.line);
  while (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) return;
  // A phone that keeps sending candidates must not grow the record or
  // start lookups without end; the stack keeps no more than this anyway.
  const bool room = connection.phone_offered.size() < kMaxPhoneCandidates;

  if (auto candidate = webrtc::parse_candidate(text)) {
    // The limit holds for the record only; the candidate still goes to the stack below. Relay
    // addresses are kept apart because note_transmit needs them to recognise a relayed path.
    if (room) connection.phone_offered.push_back(describe_candidate(candidate->type, candidate->address));
    if (candidate->type == webrtc::CandidateType::Relay && connection.relay_addresses.size() < kMaxPhoneCandidates)
      connection.relay_addresses.insert(candidate->address);
    connection.rtc->add_remote_candidate(*candidate);
    drive_connection(state, static_cast<size_t>(found - state.connections.begin()), now);
    return;
  }
  // The fifth field is the address: in "candidate:1 1 udp 2122260223 abc.local 50000 typ host"
  // pieces[4] is "abc.local".
  const auto pieces = split_white_space(text);
  if (pieces.size() >= 5 && pieces[4].size() >= 6 && pieces[4].ends_with(".local")) {
    if (room) connection.phone_offered.emplace_back("a hidden .local address");
    if (connection.local_lookups >= kMaxLocalLookups) {
      rtc_logger().debug("skipped a .local candidate: {} lookups started", kMaxLocalLookups);
      return;
    }
    ++connection.local_lookups;
    // The text is copied because the view points into the command, and the id, phone and sid go
    // along to tie the result to this connection.
    state.runtime.resolve_local_candidate(connection.id, std::string(text), command.phone_id, command.sid);
    return;
  }
  rtc_logger().debug("skipped a remote candidate");
}

// Only the first URL is tried. The resolved address comes back through
// handle_stun_server_resolved.
void handle_ice_servers(RtcState& state, const rtc::IceServers& command) {
  const auto urls = ice_servers_from_ready(command.servers);
  if (urls.empty()) return;
  if (const auto url = parse_stun_url(urls.front())) state.runtime.resolve_stun_server(url->host, url->port);
}

}  // namespace

void send_bye_bad_offer(RtcState& state, const std::string& phone, const std::string& sid) {
  auto bye = signal(state, "bye", sid);
  bye["reason"] = "bad_offer";
  state.link.send_signal(phone, bye);
}

void handle_rtc_command(RtcState& state, const RtcCommand& command, Instant now) {
  // One overload per command: a new kind of command does not compile
  // until it is handled here.
  struct Handle {
    RtcState& state;
    Instant now;
    void operator()(const rtc::Offer& offer) const { handle_offer(state, offer, now); }
    void operator()(const rtc::Candidate& candidate) const { handle_candidate(state, candidate, now); }
    // Only marks the connections, since removing one would disturb the loop; the caller reaps them
    // after the command.
    void operator()(const rtc::Bye& bye) const {
      for (auto& connection : state.connections)
        if (connection.phone == bye.phone_id && connection.sid == bye.sid) connection.end(end_reason::kGaveUp);
    }
    void operator()(const rtc::PhoneRemoved& removed) const {
      for (auto& connection : state.connections)
        if (connection.phone == removed.phone_id) connection.end(end_reason::kRemoved);
    }
    void operator()(const rtc::IceServers& servers) const { handle_ice_servers(state, servers); }
  };
  std::visit(Handle{state, now}, command);
}

void handle_stun_server_resolved(RtcState& state, const webrtc::SocketAddress& server, Instant now) {
  start_stun(state, server, now);
}

void handle_core_event(RtcState& state, const vantry_core::CoreEvent& event, Instant now) {
  if (event.kind == vantry_core::CoreEvent::Kind::LibraryChanged) {
    for (auto& connection : state.connections) state.serving.push_library_changed(connection);
  } else {
    for (auto& connection : state.connections) {
      // A push already scheduled covers this change too, so it isn't moved. With the last push at
      // 1000 ms, an event at 1200 schedules 1500 and one at 1300 adds nothing; an event at 1800,
      // after that push, is due at 2000.
      if (!connection.said_hello || connection.next_status_push) continue;
      connection.next_status_push =
          connection.last_status_push ? std::max(now, *connection.last_status_push + 500ms) : now;
    }
  }
  for (size_t i = 0; i < state.connections.size(); ++i) drive_connection(state, i, now);
}

// The texts are moved into the one connection with this id, so the search must stop there.
void handle_replies(RtcState& state, uint64_t id, std::vector<std::string> texts, Instant now) {
  for (size_t i = 0; i < state.connections.size(); ++i) {
    if (state.connections[i].id != id) continue;
    state.serving.take_replies(state.connections[i], std::move(texts));
    drive_connection(state, i, now);
    return;
  }
}

// Starts from the longest sleep and only shortens it: with a busy connection and a stack timeout 5
// ms away the result is now + 5 ms. An overdue timeout gives an instant before now, which the
// caller must take as due at once.
Instant next_deadline(const RtcState& state, Instant now) {
  Instant deadline = now + 1s;
  if (std::any_of(state.sockets.begin(), state.sockets.end(), [](const PeerSocket& s) { return !s.send_queue.empty(); }))
    deadline = now + 1ms;
  for (const auto& connection : state.connections) {
    deadline = std::min(deadline, connection.timeout);
    if (connection.next_status_push) deadline = std::min(deadline, *connection.next_status_push);
    if (state.serving.busy(connection)) deadline = std::min(deadline, now + 20ms);
  }
  if (state.stun.next_send) deadline = std::min(deadline, *state.stun.next_send);
  return deadline;
}

}  // namespace peer
