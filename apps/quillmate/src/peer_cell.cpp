/*
 * Holds the outcome of starting the phone connection, either a peer or an error text, behind one
 * lock. The first set wins, and close empties the cell for good, after which it reads the same as
 * one not yet set. Readers work on the copy that get returns, so the lock isn't held while they
 * use the peer.
 */
#include "quillmate_lib/peer_cell.h"

#include "peer/config.h"
#include "peer/runtime.h"

namespace quillmate {

bool PeerCell::set(Value value) {
  std::lock_guard guard(lock_);
  if (value_ || closed_) return false;
  value_ = std::move(value);
  return true;
}

void PeerCell::close() {
  // Declared before the guard, so the old value is destroyed after the lock is released.
  std::optional<Value> dropped;
  std::lock_guard guard(lock_);
  closed_ = true;
  dropped.swap(value_);
}

std::optional<PeerCell::Value> PeerCell::get() const {
  std::lock_guard guard(lock_);
  return value_;
}

base::Result<peer::Peer> PeerCell::require() const {
  auto v = get();
  if (!v) return base::fail("the phone connection is still starting");
  if (auto* text = std::get_if<std::string>(&*v)) return base::fail("the phone connection isn't available: {}", *text);
  return std::get<peer::Peer>(*v);
}

peer::PeerStatus peer_status_snapshot(const PeerCell& cell) {
  auto v = cell.get();
  if (!v) return {peer::MeetingState::Connecting, "", peer::default_desktop_name(), 0, std::nullopt};
  if (auto* text = std::get_if<std::string>(&*v))
    return {peer::MeetingState::Offline, "", peer::default_desktop_name(), 0, *text};
  return std::get<peer::Peer>(*v).status();
}

base::Result<peer::Peer> start_phone_link(const std::filesystem::path& data_dir, const vantry_core::Vantry& core) {
  return peer::start_peer_thread(peer::PeerConfig::from_env(data_dir), peer::core_library_provider(core));
}

}  // namespace quillmate
