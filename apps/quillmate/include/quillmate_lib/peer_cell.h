#pragma once
// The set-once slot through which the commands reach the phone link, and
// the phone link's status as the page sees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillmate {

enum class MeetingState { Connected, Connecting, Offline };
std::string_view meeting_state_name(MeetingState state);

struct PeerStatus {
  MeetingState meeting = MeetingState::Connecting;
  std::string vantry_id;
  std::string vantry_name;
  uint32_t phones_connected = 0;
  std::optional<std::string> error;
  bool operator==(const PeerStatus&) const = default;
};

// {"meeting","vantryId","vantryName","phonesConnected","error"}, in that order.
std::string to_json(const PeerStatus& status);

// One phone-link event for the pages: its name and JSON payload.
struct AppEvent {
  std::string name;
  std::string payload_json;
};

// What the commands call of a started phone link. Replies are JSON text in
// the phone link's record forms; failures are error chains.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  virtual PeerStatus status() const = 0;
  virtual base::Result<std::string> pairing_start() = 0;
  virtual base::Status pairing_respond(const std::string& request_id, bool allow) = 0;
  virtual void pairing_cancel() = 0;
  virtual base::Result<std::string> phones() = 0;
  virtual base::Status remove_phone(const std::string& device_id) = 0;
  // Its events, once: each call of the source blocks for the next, none
  // once the phone link has stopped. The source does not keep the link
  // alive, so the link stops when the cell goes.
  using EventSource = std::function<std::optional<AppEvent>()>;
  virtual EventSource take_events() { return [] { return std::optional<AppEvent>(); }; }
};

// Unset while the phone link starts, then either the link or the text of the
// error that stopped it. Set once; reads never block on the setter.
class PeerCell {
 public:
  using Value = std::variant<std::shared_ptr<PhoneLink>, std::string>;

  // False when the cell was already set (the value is dropped).
  bool set(Value value);
  std::optional<Value> get() const;

  // The link, or "the phone connection is still starting" /
  // "the phone connection isn't available: {}".
  base::Result<std::shared_ptr<PhoneLink>> require() const;

 private:
  mutable std::mutex lock_;  // guards value_; held only to copy
  std::optional<Value> value_;
};

// The desktop's display name: COMPUTERNAME, then HOSTNAME, trimmed of
// white space; "Vantry" when neither gives a name.
std::string default_desktop_name();

// Unset: connecting; error: offline with the text; link: its status.
PeerStatus peer_status_snapshot(const PeerCell& cell);

}  // namespace quillmate
