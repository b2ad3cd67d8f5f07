#pragma once
// The set-once slot through which the commands reach the phone link, the
// phone link's status as the page sees it, and the application's start of it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "peer/peer.h"
#include "peer/records.h"
#include "vantry_core/lib.h"

namespace quillmate {

// Unset while the phone link starts, then either the link or the text of the
// error that stopped it. Set once; reads never block on the setter.
class PeerCell {
 public:
  using Value = std::variant<peer::Peer, std::string>;

  // False when the cell was already set or is closed (the value is dropped).
  bool set(Value value);
  // Unset once closed.
  std::optional<Value> get() const;
  // Drops the value, so the link in it stops once no call holds a copy, and
  // refuses later sets. At shutdown, before the start thread is joined.
  void close();

  // The link, or "the phone connection is still starting" /
  // "the phone connection isn't available: {}".
  base::Result<peer::Peer> require() const;

 private:
  mutable std::mutex lock_;  // guards value_ and closed_; held only to copy
  std::optional<Value> value_;
  bool closed_ = false;
};

// Unset: connecting; error: offline with the text; both named with the
// phone link's default desktop name. Link: its status.
peer::PeerStatus peer_status_snapshot(const PeerCell& cell);

// Configures the phone link from the environment and the data folder
// (VELMARO_MEETING_URL, VELMARO_APP_URL, VELMARO_DATA_DIR), gives it the core
// as its library and starts it; blocks until it runs or failed.
base::Result<peer::Peer> start_phone_link(const std::filesystem::path& data_dir, const vantry_core::Vantry& core);

}  // namespace quillmate
