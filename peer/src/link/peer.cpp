/*
 * Forwards each call on the shell's handle to the runtime behind it and hands the result back
 * unchanged; status() and subscribe() answer without the loop, while the other calls wait for the
 * loop's answer.
 */
#include "peer/peer.h"

#include "link/runtime.h"

namespace peer {

PeerStatus Peer::status() const { return runtime_->status(); }
base::Result<std::vector<PairedPhone>> Peer::phones() const { return runtime_->phones(); }
base::Status Peer::remove_phone(const std::string& device_id) const { return runtime_->remove_phone(device_id); }
base::Receiver<PeerEvent> Peer::subscribe() const { return runtime_->subscribe(); }
base::Result<PairingOffer> Peer::pairing_start() const { return runtime_->pairing_start(); }
void Peer::pairing_cancel() const { runtime_->pairing_cancel(); }
base::Status Peer::pairing_respond(const std::string& request_id, bool allow) const {
  return runtime_->pairing_respond(request_id, allow);
}

}  // namespace peer
