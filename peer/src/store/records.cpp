/*
 * Writes the peer's records and events as JSON text. The to_json overloads build command replies
 * with keys in declared order, while to_app_event builds an event name and a payload whose keys
 * are in ascending order. The status is needed in both forms, so both go through write_status. The
 * to_text functions supply the fixed words for the enums.
 */
#include "peer/records.h"

#include <algorithm>
#include <array>

#include "base/json.h"

namespace peer {

namespace {

using base::json::ObjectWriter;

// The status's one writer: its members as the record declares them (the
// command reply), or in ascending byte order of their keys (event payloads).
std::string write_status(const PeerStatus& s, bool ascending_keys) {
  // Pairs a key with the function that writes its value, so the members can be reordered without
  // repeating how each one is written.
  struct Member {
    std::string_view key;
    void (*write)(ObjectWriter&, std::string_view key, const PeerStatus&);
  };
  static constexpr Member declared[] = {
      {"meeting", [](ObjectWriter& o, std::string_view k, const PeerStatus& v) { o.text(k, to_text(v.meeting)); }},
      {"vantryId", [](ObjectWriter& o, std::string_view k, const PeerStatus& v) { o.text(k, v.vantry_id); }},
      {"vantryName", [](ObjectWriter& o, std::string_view k, const PeerStatus& v) { o.text(k, v.vantry_name); }},
      {"phonesConnected",
       [](ObjectWriter& o, std::string_view k, const PeerStatus& v) { o.whole(k, v.phones_connected); }},
      {"error", [](ObjectWriter& o, std::string_view k, const PeerStatus& v) { o.opt_text(k, v.error); }},
  };
  std::array<const Member*, std::size(declared)> order;
  for (size_t i = 0; i < order.size(); ++i) order[i] = &declared[i];
  if (ascending_keys)
    std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  std::string out;
  ObjectWriter o(out);
  for (const Member* m : order) m->write(o, m->key, s);
  o.close();
  return out;
}

}  // namespace

std::string_view to_text(MeetingState s) {
  switch (s) {
    case MeetingState::Connected: return "connected";
    case MeetingState::Connecting: return "connecting";
    case MeetingState::Offline: return "offline";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new enumerator has no text.
  return "offline";
}

std::string_view to_text(ConnectionPath p) {
  switch (p) {
    case ConnectionPath::Lan: return "lan";
    case ConnectionPath::Internet: return "internet";
    case ConnectionPath::Relay: return "relay";
  }
  return "relay";
}

std::string_view to_text(PairingEndReason r) {
  switch (r) {
    case PairingEndReason::Denied: return "denied";
    case PairingEndReason::Expired: return "expired";
    case PairingEndReason::BadCode: return "bad_code";
    case PairingEndReason::Cancelled: return "cancelled";
  }
  return "denied";
}

std::string to_json(const PeerStatus& s) { return write_status(s, false); }

std::string to_json(const PairedPhone& p) {
  std::string out;
  ObjectWriter o(out);
  o.text("deviceId", p.device_id);
  o.text("name", p.name);
  o.text("pairedAt", p.paired_at);
  o.opt_text("lastSeenAt", p.last_seen_at);
  o.boolean("connected", p.connected);
  // A path counts only while the phone is connected: a disconnected phone that still carries Relay
  // is written with null.
  if (p.connected && p.path) o.text("path", to_text(*p.path));
  else o.raw("path", "null");
  o.close();
  return out;
}

std::string to_json(const PairingOffer& offer) {
  std::string out;
  ObjectWriter o(out);
  o.text("url", offer.url);
  o.text("expiresAt", offer.expires_at);
  o.close();
  return out;
}

// Each element is written by the single-phone overload, so list and single replies have the same
// form. No phones gives [].
std::string to_json(const std::vector<PairedPhone>& phones) {
  std::string out;
  base::json::append_list(out, phones, [](std::string& list, const PairedPhone& p) { list += to_json(p); });
  return out;
}

// Visit needs an overload for each alternative of the event, or std::visit does not compile. The
// payload keys here are put in ascending order by hand, so a new member must be written at its
// sorted place, as phoneName is between deviceId and requestId.
AppEvent to_app_event(const PeerEvent& event) {
  struct Visit {
    AppEvent operator()(const events::PairRequest& e) const {
      std::string out;
      ObjectWriter o(out);
      o.text("deviceId", e.request.device_id);
      o.text("phoneName", e.request.phone_name);
      o.text("requestId", e.request.request_id);
      o.close();
      return {"pair-request", std::move(out)};
    }
    AppEvent operator()(const events::PairingDone& e) const {
      std::string out;
      ObjectWriter o(out);
      o.text("deviceId", e.device_id);
      o.text("name", e.name);
      o.close();
      return {"pairing-done", std::move(out)};
    }
    AppEvent operator()(const events::PairingEnded& e) const {
      std::string out;
      ObjectWriter o(out);
      o.text("reason", to_text(e.reason));
      o.close();
      return {"pairing-ended", std::move(out)};
    }
    // The event carries no data, so its payload is the JSON literal null and not an empty text.
    AppEvent operator()(const events::PhonesChanged&) const { return {"phones-changed", "null"}; }
    AppEvent operator()(const events::StatusChanged& e) const {
      return {"peer-status-changed", write_status(e.status, true)};
    }
  };
  return std::visit(Visit{}, event);
}

}  // namespace peer
