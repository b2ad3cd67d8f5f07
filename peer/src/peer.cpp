/*
 * Forwards the public Peer calls to the object behind shared_, adding no checks or locking of its
 * own.
 */
#include "peer/peer.h"

#include "shared.h"

namespace peer {

PeerStatus Peer::status() const { return shared_->status(); }
base::Result<std::vector<PairedPhone>> Peer::phones() const { return shared_->phones(); }
// The true is for a removal asked for on this side; handle_phone_signal passes false when the
// phone's own bye asks to be forgotten.
base::Status Peer::remove_phone(const std::string& device_id) const { return shared_->remove_phone(device_id, true); }
base::Receiver<PeerEvent> Peer::subscribe() const { return shared_->subscribe(); }
base::Result<PairingOffer> Peer::pairing_start() const { return shared_->pairing_start(); }
void Peer::pairing_cancel() const { shared_->pairing_cancel(); }
base::Status Peer::pairing_respond(const std::string& request_id, bool allow) const {
  return shared_->pairing_respond(request_id, allow);
}

}  // namespace peer
