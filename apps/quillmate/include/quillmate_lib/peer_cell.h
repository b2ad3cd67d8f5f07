#pragma once
// The set-once slot through which the commands reach the phone link, and
// the phone link's status as the page sees it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "peer/records.h"

namespace quillmate {

// What the commands call of a started phone link: the phone link's own
// records; failures are error chains.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  virtual peer::PeerStatus status() const = 0;
  virtual base::Result<peer::PairingOffer> pairing_start() = 0;
  virtual base::Status pairing_respond(const std::string& request_id, bool allow) = 0;
  virtual void pairing_cancel() = 0;
  virtual base::Result<std::vector<peer::PairedPhone>> phones() = 0;
  virtual base::Status remove_phone(const std::string& device_id) = 0;
  // Its events, once: each call of the source blocks for the next, none
  // once the phone link has stopped. The source does not keep the link
  // alive, so the link stops when the cell goes.
  using EventSource = std::function<std::optional<peer::PeerEvent>()>;
  virtual EventSource take_events() { return [] { return std::optional<peer::PeerEvent>(); }; }
};

// Unset while the phone link starts, then either the link or the text of the
// error that stopped it. Set once; reads never block on the setter.
class PeerCell {
 public:
  using Value = std::variant<std::shared_ptr<PhoneLink>, std::string>;

  // False when the cell was already set or is closed (the value is dropped).
  bool set(Value value);
  // Unset once closed.
  std::optional<Value> get() const;
  // Drops the value, so a link in it stops once no call holds it, and
  // refuses later sets. At shutdown, before the start thread is joined.
  void close();

  // The link, or "the phone connection is still starting" /
  // "the phone connection isn't available: {}".
  base::Result<std::shared_ptr<PhoneLink>> require() const;

 private:
  mutable std::mutex lock_;  // guards value_ and closed_; held only to copy
  std::optional<Value> value_;
  bool closed_ = false;
};

// Unset: connecting; error: offline with the text; both named with the
// phone link's default desktop name. Link: its status.
peer::PeerStatus peer_status_snapshot(const PeerCell& cell);

}  // namespace quillmate
