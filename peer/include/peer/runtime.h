#pragma once
// Starting the phone link: its identity, its store and the thread
// "peer-runtime" on which the meeting-point client, the pairing sweep and
// the connection task run.

#include <memory>

#include "base/error.h"
#include "peer/config.h"
#include "peer/library_provider.h"
#include "peer/peer.h"

namespace peer {

// Blocks until the phone link runs or failed. Failures: the identity's with
// "loading the vantry identity", the store's unchanged, "starting the peer
// thread", "starting the peer runtime", "the peer thread stopped".
base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider);

}  // namespace peer
