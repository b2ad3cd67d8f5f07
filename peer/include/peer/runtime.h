#pragma once
// Starting the phone link: its identity, its store and the one thread
// "peer-runtime" whose loop runs the meeting-point client, pairing and the
// phones' connections, beside the blocking pool's threads.

#include <memory>

#include "base/error.h"
#include "peer/config.h"
#include "peer/library_provider.h"
#include "peer/peer.h"

namespace peer {

// Blocks until the phone link runs or failed. Failures: the identity's with
// "loading the vantry identity", the store's unchanged, "starting the peer
// thread".
base::Result<Peer> start_peer_thread(PeerConfig config, std::shared_ptr<LibraryProvider> provider);

}  // namespace peer
