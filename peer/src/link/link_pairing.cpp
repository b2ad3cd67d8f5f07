// The Link's pairing: the code the user starts, a phone's request through
// the meeting point, the user's answer, cancel and expiry.

#include <openssl/crypto.h>

#include "base/json_read.h"
#include "base/time.h"
#include "json_text.h"
#include "link/link.h"
#include "pairing/pairing.h"

namespace peer {

namespace {

// Used both when a text cannot be queued and when the connection ends before "pair.accept" is
// written. In both cases the request is put back, so trying again can work.
constexpr const char* kUnreachable = "the meeting point isn't reachable right now; try Allow again in a moment";

// The view points into the string and copies nothing, so the string must outlive its use.
ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// The body is JSON text inside the JSON envelope, and req_id is echoed exactly as the phone sent
// it so the phone can match the answer. With no connection the denial is lost.
void Link::send_pair_deny(const std::string& phone_id, const nlohmann::json& req_id, std::string_view reason) {
  const nlohmann::json body = {{"t", "pair.deny"}, {"reqId", req_id}, {"reason", reason}};
  (void)send_to_meeting({{"t", "send"}, {"to", phone_id}, {"kind", "pair"}, {"body", compact(body)}});
}

PairingOffer Link::pairing_start(Instant now) {
  std::array<uint8_t, 16> secret{};
  fill_random(secret);
  const auto& config = parts_.config;
  PairingOffer offer;
  // The lifetime is counted on two clocks: the wall clock for the text people see, and the loop's
  // Instant for the expiry itself. Setting the wall clock back later does not make the code last
  // longer.
  offer.expires_at = base::millis_to_rfc3339(parts_.wall_millis() + config.pairing_code_ttl.count());
  offer.url =
      pairing_link(config.app_url, parts_.identity.vantry_id, parts_.identity.public_key, secret, config.meeting_url);
  pairing_.start(secret, now + config.pairing_code_ttl);
  // The local copy is wiped once the link is built and pairing_ has been given the secret.
  // OPENSSL_cleanse is used because a plain memset before the return could be optimized away.
  OPENSSL_cleanse(secret.data(), secret.size());
  return offer;
}

// Anything that is not a "pair.request" object is dropped in silence. Once a request id of
// acceptable size is known, a malformed request is answered with "bad_code".
void Link::take_pair_message(Instant now, const std::string& from, std::string_view body) {
  const auto read = base::json::read(body);
  if (!read || !read->is_object()) return;
  const nlohmann::json& msg = *read;
  const auto t = msg.find("t");
  if (t == msg.end() || *t != "pair.request") return;
  const nlohmann::json req_id = msg.value("reqId", nlohmann::json());
  // The limit counts the value's JSON text, so the string "abc" counts as 5 with its quotes. A
  // longer id is dropped without a denial, because the denial would have to echo it. A missing id
  // is handled as null.
  if (compact(req_id).size() > kEchoedReqIdLimit) return;
  const auto pub = msg.find("pub"), name = msg.find("name"), mac_field = msg.find("mac");
  // The types are checked before any get<std::string>(), which throws on a value that is not a
  // string.
  if (pub == msg.end() || !pub->is_string() || name == msg.end() || !name->is_string() || mac_field == msg.end() ||
      !mac_field->is_string())
    return send_pair_deny(from, req_id, "bad_code");
  if (!check_device_key(from, pub->get<std::string>())) return send_pair_deny(from, req_id, "bad_code");
  // A name far longer than any phone's is refused before it is hashed or kept.
  if (name->get_ref<const std::string&>().size() > kSentNameLimit) return send_pair_deny(from, req_id, "bad_code");
  // A mac that does not decode becomes an empty one, which leaves the refusal to admit and its
  // verdicts.
  const Bytes mac = decode_base64url(mac_field->get<std::string>()).value_or(Bytes{});
  const std::string phone_name = name->get<std::string>();

  // The name goes in as the phone sent it; only the event below carries the displayed form.
  const auto admission = pairing_.admit(now, parts_.config.pair_request_ttl, parts_.identity.vantry_id, from,
                                        pub->get<std::string>(), phone_name, mac, req_id);
  switch (admission.verdict) {
    case PairingState::Verdict::Expired: return send_pair_deny(from, req_id, "expired");
    case PairingState::Verdict::Dropped: return;
    case PairingState::Verdict::Waiting:
      return event(events::PairRequest{{admission.request_id, from, displayed_phone_name(phone_name)}});
    // Only that request ends; the user's pairing goes on.
    case PairingState::Verdict::BadCode: return send_pair_deny(from, req_id, "bad_code");
  }
}

void Link::pairing_respond(Instant, uint64_t call, const std::string& request_id, bool allow) {
  // Either way the request is taken out of the waiting ones, so a second answer to it fails here.
  // Each path of Allow that cannot finish puts it back under the same id.
  auto taken = allow ? pairing_.take_to_allow(request_id) : pairing_.take(request_id);
  if (!taken) return reply(call, base::fail("that pairing request is no longer waiting"));
  WaitingRequest req = std::move(*taken);
  if (!allow) {
    send_pair_deny(req.phone_id, req.req_id, "denied");
    event(events::PairingEnded{PairingEndReason::Denied});
    return reply(call, base::Status{});
  }
  const std::string& vid = parts_.identity.vantry_id;
  const auto k = derive_phone_key(req.secret, vid, req.phone_id);
  const std::string ok_text = pair_ok_text(vid, req.phone_id);
  // Proof and signature cover the same text. The proof uses the key derived from the code's
  // secret, and the signature uses this machine's identity key.
  const std::string proof = encode_base64url(hmac_sha256(k, as_bytes(ok_text)));
  const std::string sig = encode_base64url(sign_with_identity(parts_.identity.private_key, ok_text));

  AllowPending pending;
  pending.call = call;
  pending.request_id = request_id;
  // What was stored before: a phone pairing again keeps its old row if this
  // pairing cannot finish.
  pending.before = paired(req.phone_id);
  pending.name = displayed_phone_name(req.name);
  pending.accept = {{"t", "pair.accept"},
                    {"reqId", req.req_id},
                    {"vantryName", parts_.config.vantry_name},
                    {"proof", proof},
                    {"sig", sig}};
  // The registration is queued before anything is stored. If that fails, putting the request back
  // is the whole undo.
  if (!send_to_meeting({{"t", "pairing.add"}, {"phone", req.phone_id}, {"pub", req.pub}})) {
    pairing_.put_back(request_id, std::move(req));
    return reply(call, base::fail(kUnreachable));
  }
  const std::string now = now_text();
  PhoneRecord record{req.phone_id, pending.name, req.pub, k, now, now};
  // The request is moved only now, because the record above copies its id and public key and the
  // failure path above needed it whole.
  pending.request = std::move(req);
  const uint64_t ticket = next_ticket_++;
  waiting_.emplace(ticket, std::move(pending));
  store(store_write::Upsert{std::move(record)}, ticket);
}

void Link::withdraw(const AllowPending& allow) {
  // The meeting point now knows a phone that is not stored: unless it was
  // paired before, queue its removal so nothing stays registered there.
  if (allow.before) return store(store_write::Upsert{*allow.before});
  // No ticket, as nobody waits for this write. If the text below cannot be queued, the removal
  // that the store keeps is sent at the next "ready".
  store(store_write::Remove{allow.request.phone_id});
  (void)send_to_meeting({{"t", "pairing.remove"}, {"phone", allow.request.phone_id}}, allow.request.phone_id);
}

void Link::finish_allow(Instant, AllowPending allow, base::Result<bool> stored) {
  if (!stored) {
    withdraw(allow);
    // The request is moved out after withdraw, which still reads the phone's id from it.
    pairing_.put_back(allow.request_id, std::move(allow.request));
    return reply(allow.call, base::fail(stored.error()));
  }
  const std::string& phone_id = allow.request.phone_id;
  // A second ticket, separate from the store write's: it travels with the text and comes back
  // through meeting_written to accept_written.
  const uint64_t ticket = next_ticket_++;
  if (!send_to_meeting({{"t", "send"}, {"to", phone_id}, {"kind", "pair"}, {"body", compact(allow.accept)}},
                       std::nullopt, ticket)) {
    // The phone would never hear it is paired: undo, and let the user try again.
    withdraw(allow);
    pairing_.put_back(allow.request_id, std::move(allow.request));
    return reply(allow.call, base::fail(kUnreachable));
  }
  // Paired once the phone is told: the answer waits for the text's write.
  accepting_.emplace(ticket, std::move(allow));
}

void Link::accept_written(uint64_t ticket) {
  auto it = accepting_.find(ticket);
  // A ticket with no entry belongs to an Allow already withdrawn, so nothing is announced.
  if (it == accepting_.end()) return;
  AllowPending allow = std::move(it->second);
  accepting_.erase(it);
  // Prompts that came with this code can't pair a second phone.
  for (const WaitingRequest& other : pairing_.end_code(allow.request.secret))
    send_pair_deny(other.phone_id, other.req_id, "expired");
  event(events::PairingDone{allow.request.phone_id, allow.name});
  event(events::PhonesChanged{});
  reply(allow.call, base::Status{});
}

void Link::accepts_lost() {
  // The map is emptied before the loop, so none of these accepts can be settled a second time.
  // Each request goes back to waiting and its call gets an error, so the user can press Allow
  // again.
  for (auto& [ticket, allow] : std::exchange(accepting_, {})) {
    withdraw(allow);
    const uint64_t call = allow.call;
    pairing_.put_back(allow.request_id, std::move(allow.request));
    reply(call, base::fail(kUnreachable));
  }
}

void Link::withdraw_untold() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (auto* allow = std::get_if<AllowPending>(&it->second)) {
      // The Upsert for this Allow may already be queued. Writes are carried out in order, so the
      // one withdraw adds lands after it and wins.
      withdraw(*allow);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  // These phones are stored but their "pair.accept" was never written. No request is put back and
  // no call answered, since the link is stopping.
  for (const auto& [ticket, allow] : std::exchange(accepting_, {})) withdraw(allow);
}

void Link::pairing_cancel(Instant) {
  const auto ended = pairing_.cancel();
  for (const WaitingRequest& req : ended.requests) send_pair_deny(req.phone_id, req.req_id, "denied");
  // A cancel that found nothing to end sends no event, so repeating it is harmless to subscribers.
  if (ended.any) event(events::PairingEnded{PairingEndReason::Cancelled});
}

}  // namespace peer
