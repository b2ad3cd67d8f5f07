#pragma once
// The phone link's records and events as the desktop shell sees them, with
// both JSON forms: declared key order for command replies, ascending keys
// for event payloads. Texts are written as base::json writes them (invalid
// UTF-8 replaced).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace peer {

enum class MeetingState { Connected, Connecting, Offline };
enum class ConnectionPath { Lan, Internet, Relay };
enum class PairingEndReason { Denied, Expired, BadCode, Cancelled };

std::string_view to_text(MeetingState s);
std::string_view to_text(ConnectionPath p);
std::string_view to_text(PairingEndReason r);

struct PeerStatus {
  MeetingState meeting = MeetingState::Connecting;
  std::string vantry_id;
  std::string vantry_name;
  uint32_t phones_connected = 0;
  std::optional<std::string> error;
  bool operator==(const PeerStatus&) const = default;
};

struct PairedPhone {
  std::string device_id;
  std::string name;
  std::string paired_at;
  std::optional<std::string> last_seen_at;
  bool connected = false;
  std::optional<ConnectionPath> path;  // none whenever not connected
  bool operator==(const PairedPhone&) const = default;
};

struct PairingOffer {
  std::string url;
  std::string expires_at;
  bool operator==(const PairingOffer&) const = default;
};

struct PairRequest {
  std::string request_id;
  std::string device_id;
  std::string phone_name;
  bool operator==(const PairRequest&) const = default;
};

// Command replies: every key in field order, null for an absent value.
std::string to_json(const PeerStatus& s);
std::string to_json(const PairedPhone& p);
std::string to_json(const PairingOffer& o);
// The list of phones: [] when empty.
std::string to_json(const std::vector<PairedPhone>& phones);

namespace events {
struct PairRequest {
  peer::PairRequest request;
  bool operator==(const PairRequest&) const = default;
};
struct PairingDone {
  std::string device_id;
  std::string name;
  bool operator==(const PairingDone&) const = default;
};
struct PairingEnded {
  PairingEndReason reason;
  bool operator==(const PairingEnded&) const = default;
};
struct PhonesChanged {
  bool operator==(const PhonesChanged&) const = default;
};
struct StatusChanged {
  PeerStatus status;
  bool operator==(const StatusChanged&) const = default;
};
}  // namespace events

using PeerEvent = std::variant<events::PairRequest, events::PairingDone, events::PairingEnded,
                               events::PhonesChanged, events::StatusChanged>;

// One event for the front end: its name and its payload as JSON text.
struct AppEvent {
  std::string name;
  std::string payload;  // "null" for "phones-changed"
  bool operator==(const AppEvent&) const = default;
};
AppEvent to_app_event(const PeerEvent& event);

}  // namespace peer
