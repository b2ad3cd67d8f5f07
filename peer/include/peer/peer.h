#pragma once
// Peer: the desktop shell's handle of the started phone link. Copies share
// one phone link; every method may be called from any thread.

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "peer/records.h"

namespace peer {

// The running phone link; the last copy stops it and joins its threads
// (never from the phone link's own thread).
class PeerRuntime;

class Peer {
 public:
  explicit Peer(std::shared_ptr<PeerRuntime> runtime) : runtime_(std::move(runtime)) {}

  // Never fails; never waits for the phone link.
  PeerStatus status() const;
  // Every paired phone, oldest pairing first, with its live connection;
  // fails only once the phone link has stopped.
  base::Result<std::vector<PairedPhone>> phones() const;
  // Unpairs the phone and tells it (a "bye" to each live connection);
  // "that phone isn't paired" when it is not stored.
  base::Status remove_phone(const std::string& device_id) const;
  // Events sent from now on.
  base::Receiver<PeerEvent> subscribe() const;

  // A fresh one-time pairing link; an earlier one stops taking requests.
  base::Result<PairingOffer> pairing_start() const;
  // Ends the code and denies every waiting request.
  void pairing_cancel() const;
  // The user's answer to a waiting request: "that pairing request is no
  // longer waiting", or (on Allow with no meeting connection ready) "the
  // meeting point isn't reachable right now; try Allow again in a moment".
  base::Status pairing_respond(const std::string& request_id, bool allow) const;

 private:
  std::shared_ptr<PeerRuntime> runtime_;
};

}  // namespace peer
