#include "pairing.h"

#include <cstdio>

#include <openssl/crypto.h>

#include "base/time.h"

namespace peer {

namespace {

constexpr const char* kUnreachable = "the meeting point isn't reachable right now; try Allow again in a moment";

std::string new_request_id() {
  std::array<uint8_t, 16> b{};
  fill_random(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string encode_link_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("!'()*-._~").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string pairing_link(std::string_view app_url, std::string_view vantry_id, std::string_view public_key,
                         ByteView secret, std::string_view meeting_url) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  std::string link(app_url);
  link += "/#pair=1&s=";
  link += vantry_id;
  link += "&k=";
  link += public_key;
  link += "&p=";
  link += encode_base64url(secret);
  link += "&m=";
  link += encode_link_component(meeting_url);
  return link;
}

std::string displayed_phone_name(std::string_view name) {
  size_t pos = 0;
  for (int count = 0; pos < name.size() && count < 40; ++count) {
    // The name came from a JSON parser, so it is well-formed UTF-8.
    const auto lead = static_cast<unsigned char>(name[pos]);
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::string(name.substr(0, std::min(pos, name.size())));
}

void send_pair_deny(PeerShared& shared, const std::string& phone_id, const nlohmann::json& req_id,
                    std::string_view reason) {
  const nlohmann::json body = {{"t", "pair.deny"}, {"reqId", req_id}, {"reason", reason}};
  (void)shared.send_to_meeting({{"t", "send"}, {"to", phone_id}, {"kind", "pair"}, {"body", compact(body)}});
}

PairingOffer PeerShared::pairing_start() {
  std::array<uint8_t, 16> secret{};
  fill_random(secret);
  const int64_t ttl = config_.pairing_code_ttl.count();
  PairingOffer offer;
  offer.expires_at = base::millis_to_rfc3339(clock_.wall_millis() + ttl);
  offer.url = pairing_link(config_.app_url, identity_.vantry_id, identity_.public_key, secret, config_.meeting_url);
  const MonotonicTime deadline = clock_.monotonic() + config_.pairing_code_ttl;
  {
    std::lock_guard guard(state_lock_);
    state_.pairing.secret = secret;
    state_.pairing.code_deadline = deadline;
  }
  OPENSSL_cleanse(secret.data(), secret.size());
  return offer;
}

void handle_pair_message(PeerShared& shared, const std::string& from, std::string_view body) {
  const nlohmann::json msg = nlohmann::json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  const auto t = msg.find("t");
  if (t == msg.end() || *t != "pair.request") return;
  const nlohmann::json req_id = msg.value("reqId", nlohmann::json());
  const auto pub = msg.find("pub"), name = msg.find("name"), mac_field = msg.find("mac");
  if (pub == msg.end() || !pub->is_string() || name == msg.end() || !name->is_string() || mac_field == msg.end() ||
      !mac_field->is_string())
    return send_pair_deny(shared, from, req_id, "bad_code");
  if (!check_device_key(from, pub->get<std::string>())) return send_pair_deny(shared, from, req_id, "bad_code");
  const Bytes mac = decode_base64url(mac_field->get<std::string>()).value_or(Bytes{});
  const std::string phone_name = name->get<std::string>();

  enum class Outcome { Expired, Waiting, Bad } outcome;
  std::string request_id;
  {
    const MonotonicTime now = shared.clock().monotonic();
    std::lock_guard guard(shared.state_lock_);
    PairingState& p = shared.state_.pairing;
    if (!p.code_deadline || now >= *p.code_deadline) {
      outcome = Outcome::Expired;
    } else if (verify_pair_mac(p.secret, shared.identity().vantry_id, from, phone_name, mac)) {
      request_id = new_request_id();
      p.waiting[request_id] = WaitingRequest{from, pub->get<std::string>(), phone_name,
                                             now + shared.config().pair_request_ttl, req_id, p.secret};
      outcome = Outcome::Waiting;
    } else {
      p.code_deadline.reset();
      outcome = Outcome::Bad;
    }
  }
  switch (outcome) {
    case Outcome::Expired: return send_pair_deny(shared, from, req_id, "expired");
    case Outcome::Waiting:
      return shared.send_event(events::PairRequest{{request_id, from, displayed_phone_name(phone_name)}});
    case Outcome::Bad:
      send_pair_deny(shared, from, req_id, "bad_code");
      return shared.send_event(events::PairingEnded{PairingEndReason::BadCode});
  }
}

base::Status PeerShared::pairing_respond(const std::string& request_id, bool allow) {
  WaitingRequest req;
  {
    std::lock_guard guard(state_lock_);
    auto it = state_.pairing.waiting.find(request_id);
    if (it == state_.pairing.waiting.end()) return base::fail("that pairing request is no longer waiting");
    req = std::move(it->second);
    state_.pairing.waiting.erase(it);
  }
  if (!allow) {
    send_pair_deny(*this, req.phone_id, req.req_id, "denied");
    send_event(events::PairingEnded{PairingEndReason::Denied});
    return {};
  }
  const auto put_back = [&] {
    std::lock_guard guard(state_lock_);
    state_.pairing.waiting[request_id] = req;
  };
  const std::string& vid = identity_.vantry_id;
  const std::string name = displayed_phone_name(req.name);
  const auto k = derive_phone_key(req.secret, vid, req.phone_id);
  const std::string ok_text = pair_ok_text(vid, req.phone_id);
  const std::string proof = encode_base64url(hmac_sha256(k, as_bytes(ok_text)));
  const std::string sig = encode_base64url(sign_with_identity(identity_.private_key, ok_text));

  // What was stored before: a phone pairing again keeps its old row if this
  // pairing cannot finish.
  auto before = store_->get_phone(req.phone_id);
  if (!before) return base::fail(before.error());
  if (!send_to_meeting({{"t", "pairing.add"}, {"phone", req.phone_id}, {"pub", req.pub}})) {
    put_back();
    return base::fail(kUnreachable);
  }
  const std::string now = now_text();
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
  {
    std::lock_guard guard(state_lock_);
    state_.pairing.code_deadline.reset();
  }
  send_event(events::PairingDone{req.phone_id, name});
  send_event(events::PhonesChanged{});
  return {};
}

void PeerShared::pairing_cancel() {
  std::map<std::string, WaitingRequest> taken;
  bool active;
  {
    std::lock_guard guard(state_lock_);
    active = state_.pairing.code_deadline.has_value() || !state_.pairing.waiting.empty();
    state_.pairing.code_deadline.reset();
    taken.swap(state_.pairing.waiting);
  }
  for (const auto& [id, req] : taken) send_pair_deny(*this, req.phone_id, req.req_id, "denied");
  if (active) send_event(events::PairingEnded{PairingEndReason::Cancelled});
}

void expire_pair_requests(PeerShared& shared, MonotonicTime now) {
  std::vector<WaitingRequest> taken;
  bool code_ended = false;
  {
    std::lock_guard guard(shared.state_lock_);
    PairingState& p = shared.state_.pairing;
    if (p.code_deadline && *p.code_deadline <= now && p.waiting.empty()) {
      p.code_deadline.reset();
      code_ended = true;
    }
    for (auto it = p.waiting.begin(); it != p.waiting.end();) {
      if (it->second.deadline <= now) {
        taken.push_back(std::move(it->second));
        it = p.waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const WaitingRequest& req : taken) send_pair_deny(shared, req.phone_id, req.req_id, "expired");
  if (code_ended || !taken.empty()) shared.send_event(events::PairingEnded{PairingEndReason::Expired});
}

}  // namespace peer
