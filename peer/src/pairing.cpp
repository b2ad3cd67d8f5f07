/*
 * Carries a phone pairing from the link to the stored phone. `pairing_start` makes a secret and
 * puts it in the link; a phone's request goes through `handle_pair_message` to the user as an
 * event, and `pairing_respond` denies it or registers, stores and accepts the phone. Cancel and
 * expiry end what still waits. Each step changes the state inside `with_pairing` and sends
 * messages and events only after that call has returned, using the requests it handed back.
 */
#include "pairing.h"

#include <cstdio>

#include <openssl/crypto.h>

#include "base/json_read.h"
#include "base/percent.h"
#include "base/text.h"
#include "base/time.h"

namespace peer {

namespace {

// Trying again works because `pairing_respond` puts the request back before it returns this.
constexpr const char* kUnreachable = "the meeting point isn't reachable right now; try Allow again in a moment";

ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string encode_link_component(std::string_view text) { return base::percent_encode(text, "!'()*"); }

std::string pairing_link(std::string_view app_url, std::string_view vantry_id, std::string_view public_key,
                         ByteView secret, std::string_view meeting_url) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  std::string link(app_url);
  // Everything after "#" is a URL fragment, which a browser doesn't send to the web server, so the
  // secret stays out of its requests.
  link += "/#pair=1&s=";
  link += vantry_id;
  link += "&k=";
  link += public_key;
  link += "&p=";
  link += encode_base64url(secret);
  link += "&m=";
  // Encoded because a "&" in the meeting URL would start a new parameter; it becomes %26.
  link += encode_link_component(meeting_url);
  return link;
}

namespace {

// Control characters and bidirectional marks, overrides and isolates: shown
// raw they would forge or reorder what the user reads.
bool hidden_in_names(char32_t c) {
  // Zero-width joiners (0x200D) are not in these ranges, so joined emoji stay whole.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string displayed_phone_name(std::string_view name) {
  std::string out;
  size_t pos = 0;
  for (int count = 0; pos < name.size() && count < 40;) {
    const auto d = base::text::decode_utf8(name, pos);
    // Hidden characters are skipped without counting towards the 40. The limit is in code points,
    // not bytes: 40 four-byte characters give 160 bytes.
    if (!hidden_in_names(d.code_point)) {
      out.append(name.substr(pos, d.length));
      ++count;
    }
    pos += d.length;
  }
  return out;
}

void send_pair_deny(PeerShared& shared, const std::string& phone_id, const nlohmann::json& req_id,
                    std::string_view reason) {
  // `req_id` goes back as the JSON value the phone sent, whatever its type, so the phone can match
  // the answer to its request.
  const nlohmann::json body = {{"t", "pair.deny"}, {"reqId", req_id}, {"reason", reason}};
  (void)shared.send_to_meeting({{"t", "send"}, {"to", phone_id}, {"kind", "pair"}, {"body", compact(body)}});
}

PairingOffer PeerShared::pairing_start() {
  std::array<uint8_t, 16> secret{};
  fill_random(secret);
  const int64_t ttl = config_.pairing_code_ttl.count();
  PairingOffer offer;
  // The shown expiry uses the wall clock, the deadline below the monotonic one, so setting the
  // system clock doesn't lengthen or shorten the code's life.
  offer.expires_at = base::millis_to_rfc3339(clock_.wall_millis() + ttl);
  offer.url = pairing_link(config_.app_url, identity_.vantry_id, identity_.public_key, secret, config_.meeting_url);
  const Instant deadline = clock_.monotonic() + config_.pairing_code_ttl;
  with_pairing([&](PairingState& p) { p.start(secret, deadline); });
  // A plain memset of a local about to go out of scope could be optimised away; this one is not.
  OPENSSL_cleanse(secret.data(), secret.size());
  return offer;
}

void handle_pair_message(PeerShared& shared, const std::string& from, std::string_view body) {
  const auto read = base::json::read(body);
  if (!read || !read->is_object()) return;
  const nlohmann::json& msg = *read;
  const auto t = msg.find("t");
  if (t == msg.end() || *t != "pair.request") return;
  // A missing reqId becomes null, and a denial then echoes null.
  const nlohmann::json req_id = msg.value("reqId", nlohmann::json());
  // Checked ahead of the first denial, since each denial echoes the id.
  if (compact(req_id).size() > kEchoedReqIdLimit) return;
  const auto pub = msg.find("pub"), name = msg.find("name"), mac_field = msg.find("mac");
  if (pub == msg.end() || !pub->is_string() || name == msg.end() || !name->is_string() || mac_field == msg.end() ||
      !mac_field->is_string())
    return send_pair_deny(shared, from, req_id, "bad_code");
  if (!check_device_key(from, pub->get<std::string>())) return send_pair_deny(shared, from, req_id, "bad_code");
  // A name far longer than any phone's is refused before it is hashed or kept.
  if (name->get_ref<const std::string&>().size() > kSentNameLimit) return send_pair_deny(shared, from, req_id, "bad_code");
  // Undecodable text becomes an empty MAC, leaving the verdict to `admit`.
  const Bytes mac = decode_base64url(mac_field->get<std::string>()).value_or(Bytes{});
  const std::string phone_name = name->get<std::string>();

  const Instant now = shared.clock().monotonic();
  // The MAC is checked under the pairing lock, against the code it holds.
  const auto admission = shared.with_pairing([&](PairingState& p) {
    // The name goes in as sent; only the event for the user gets the cleaned form.
    return p.admit(now, shared.config().pair_request_ttl, shared.identity().vantry_id, from, pub->get<std::string>(),
                   phone_name, mac, req_id);
  });
  switch (admission.verdict) {
    case PairingState::Verdict::Expired: return send_pair_deny(shared, from, req_id, "expired");
    case PairingState::Verdict::Dropped: return;
    case PairingState::Verdict::Waiting:
      return shared.send_event(events::PairRequest{{admission.request_id, from, displayed_phone_name(phone_name)}});
    // Only that request ends; the user's pairing goes on.
    case PairingState::Verdict::BadCode: return send_pair_deny(shared, from, req_id, "bad_code");
  }
}

base::Status PeerShared::pairing_respond(const std::string& request_id, bool allow) {
  // The request is taken out before the store and network work, which runs without the pairing
  // lock. Each failure on the allow path must therefore call `put_back`, or the user could not
  // answer again.
  auto taken = with_pairing([&](PairingState& p) { return allow ? p.take_to_allow(request_id) : p.take(request_id); });
  if (!taken) return base::fail("that pairing request is no longer waiting");
  const WaitingRequest req = std::move(*taken);
  if (!allow) {
    send_pair_deny(*this, req.phone_id, req.req_id, "denied");
    send_event(events::PairingEnded{PairingEndReason::Denied});
    return {};
  }
  const auto put_back = [&] { with_pairing([&](PairingState& p) { p.put_back(request_id, req); }); };
  const std::string& vid = identity_.vantry_id;
  const std::string name = displayed_phone_name(req.name);
  const auto k = derive_phone_key(req.secret, vid, req.phone_id);
  const std::string ok_text = pair_ok_text(vid, req.phone_id);
  // Both values cover the same text: the HMAC key comes from the code's secret, tying the answer
  // to this code, while the signature ties it to this identity.
  const std::string proof = encode_base64url(hmac_sha256(k, as_bytes(ok_text)));
  const std::string sig = encode_base64url(sign_with_identity(identity_.private_key, ok_text));

  // What was stored before: a phone pairing again keeps its old row if this
  // pairing cannot finish.
  auto before = store_->get_phone(req.phone_id);
  // Only a failed read stops here. A phone not stored yet is a successful read holding an empty
  // optional, which `withdraw` tells apart with `*before`.
  if (!before) {
    put_back();
    return base::fail(before.error());
  }
  if (!send_to_meeting({{"t", "pairing.add"}, {"phone", req.phone_id}, {"pub", req.pub}})) {
    put_back();
    return base::fail(kUnreachable);
  }
  const std::string now = now_text();
  // Undoes a pairing after "pairing.add" was queued. A phone paired before gets its old row back
  // and stays registered; a new one is removed in both places.
  const auto withdraw = [&] {
    // The meeting point now knows a phone that is not stored: unless it was
    // paired before, queue its removal so nothing stays registered there.
    if (*before) {
      (void)store_->upsert_phone(**before);
      return;
    }
    (void)store_->remove_phone(req.phone_id);
    (void)send_to_meeting({{"t", "pairing.remove"}, {"phone", req.phone_id}}, req.phone_id);
  };
  if (auto stored = store_->upsert_phone(PhoneRecord{req.phone_id, name, req.pub, k, now, now}); !stored) {
    withdraw();
    put_back();
    return stored;
  }
  const nlohmann::json accept = {
      {"t", "pair.accept"}, {"reqId", req.req_id}, {"vantryName", config_.vantry_name}, {"proof", proof}, {"sig", sig}};
  if (!send_to_meeting({{"t", "send"}, {"to", req.phone_id}, {"kind", "pair"}, {"body", compact(accept)}})) {
    // The phone would never hear it is paired: undo, and let the user try again.
    withdraw();
    put_back();
    return base::fail(kUnreachable);
  }
  // Prompts that came with this code can't pair a second phone.
  const auto spent = with_pairing([&](PairingState& p) { return p.end_code(req.secret); });
  // The code ends only once the acceptance is queued, because an earlier failure still needs it
  // for another try.
  for (const WaitingRequest& other : spent) send_pair_deny(*this, other.phone_id, other.req_id, "expired");
  send_event(events::PairingDone{req.phone_id, name});
  send_event(events::PhonesChanged{});
  return {};
}

void PeerShared::pairing_cancel() {
  const auto ended = with_pairing([](PairingState& p) { return p.cancel(); });
  for (const WaitingRequest& req : ended.requests) send_pair_deny(*this, req.phone_id, req.req_id, "denied");
  // Depends on `any`, not on the list of requests, so cancelling when nothing was going on sends
  // no event.
  if (ended.any) send_event(events::PairingEnded{PairingEndReason::Cancelled});
}

void expire_pair_requests(PeerShared& shared, Instant now) {
  const auto ended = shared.with_pairing([&](PairingState& p) { return p.expire(now); });
  for (const WaitingRequest& req : ended.requests) send_pair_deny(shared, req.phone_id, req.req_id, "expired");
  // One event per call, however many requests expired together.
  if (ended.any) shared.send_event(events::PairingEnded{PairingEndReason::Expired});
}

}  // namespace peer
