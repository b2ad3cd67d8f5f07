/*
 * Turns the peer's records and events into the JSON and the text names that its clients read. The
 * to_json functions build ordered_json, which keeps the keys in the order they are assigned.
 * to_app_event returns an event name with a plain json payload, which sorts its keys. The enum
 * texts come from the to_text overloads in both forms, so a changed text shows up in replies and
 * events alike.
 */
#include "peer/records.h"

namespace peer {

namespace {

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  // An absent value is written as null, so the key is still there for the reader.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The event form of PeerStatus: the same five keys as to_json(PeerStatus) below, so a field added
// to one is needed in the other to keep them equal.
nlohmann::json status_payload(const PeerStatus& s) {
  return {{"meeting", to_text(s.meeting)},
          {"vantryId", s.vantry_id},
          {"vantryName", s.vantry_name},
          {"phonesConnected", s.phones_connected},
          {"error", s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr)}};
}

}  // namespace

std::string_view to_text(MeetingState s) {
  switch (s) {
    case MeetingState::Connected: return "connected";
    case MeetingState::Connecting: return "connecting";
    case MeetingState::Offline: return "offline";
  }
  // Reached only by a value outside the enumerators; the other to_text overloads end the same way.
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

nlohmann::ordered_json to_json(const PeerStatus& s) {
  nlohmann::ordered_json j;
  j["meeting"] = to_text(s.meeting);
  j["vantryId"] = s.vantry_id;
  j["vantryName"] = s.vantry_name;
  j["phonesConnected"] = s.phones_connected;
  j["error"] = opt(s.error);
  return j;
}

nlohmann::ordered_json to_json(const PairedPhone& p) {
  nlohmann::ordered_json j;
  j["deviceId"] = p.device_id;
  j["name"] = p.name;
  j["pairedAt"] = p.paired_at;
  j["lastSeenAt"] = opt(p.last_seen_at);
  j["connected"] = p.connected;
  // The path is given only for a connected phone: with connected false and a path of Lan still in
  // the record, the result is null.
  j["path"] = p.connected && p.path ? nlohmann::ordered_json(to_text(*p.path)) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const PairingOffer& o) {
  nlohmann::ordered_json j;
  j["url"] = o.url;
  j["expiresAt"] = o.expires_at;
  return j;
}

std::pair<std::string, nlohmann::json> to_app_event(const PeerEvent& event) {
  // One overload per event type: std::visit needs a call for every alternative of PeerEvent, so a
  // new alternative without a match here doesn't compile.
  struct Visit {
    std::pair<std::string, nlohmann::json> operator()(const events::PairRequest& e) const {
      return {"pair-request",
              {{"requestId", e.request.request_id},
               {"deviceId", e.request.device_id},
               {"phoneName", e.request.phone_name}}};
    }
    std::pair<std::string, nlohmann::json> operator()(const events::PairingDone& e) const {
      return {"pairing-done", {{"deviceId", e.device_id}, {"name", e.name}}};
    }
    std::pair<std::string, nlohmann::json> operator()(const events::PairingEnded& e) const {
      return {"pairing-ended", {{"reason", to_text(e.reason)}}};
    }
    std::pair<std::string, nlohmann::json> operator()(const events::PhonesChanged&) const {
      // This event carries no data, so its payload is null and not an empty object.
      return {"phones-changed", nullptr};
    }
    std::pair<std::string, nlohmann::json> operator()(const events::StatusChanged& e) const {
      return {"peer-status-changed", status_payload(e.status)};
    }
  };
  return std::visit(Visit{}, event);
}

}  // namespace peer
