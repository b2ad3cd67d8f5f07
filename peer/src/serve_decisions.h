#pragma once
// What a phone changes in the library: a rescan that waits for the work it
// caused, and decisions taken once per operation id. Both block (the core's
// database, the paired-phones store, waiting for the core) and belong on the
// blocking pool, never on the connection task. Any thread may call; nothing
// here keeps state between calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "peer/library_provider.h"
#include "peer/store.h"
#include "vantry_core/decisions.h"
#include "vantry_core/library_view.h"
#include "vantry_core/status.h"

namespace peer {

// The clock and the event wait of a rescan; tests drive both by hand.
struct RescanClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // One event that arrives within `timeout`, or none. A closed subscription
  // still takes the whole timeout, so the loop never spins.
  std::function<std::optional<vantry_core::CoreEvent>(base::Receiver<vantry_core::CoreEvent>&,
                                                      std::chrono::milliseconds)>
      wait_event = wait_for_core_event;

  static std::optional<vantry_core::CoreEvent> wait_for_core_event(base::Receiver<vantry_core::CoreEvent>& events,
                                                                   std::chrono::milliseconds timeout);
};

// The asset keys of every version of every song (review and set-aside items
// do not count), or the library's error.
base::Result<std::set<std::string>> library_version_keys(const LibraryProvider& provider);

// Asks the core to rescan every folder, waits until the work settles, and
// counts the version keys that were not there before (keys that went away
// and versions that moved do not count). The wait ends at `limit`; 1 s after
// the core went idle once it was seen busy; or, when it never was, after
// 3 s. Seen busy: a status event or a polled status that is not idle. Fails
// with the library's error (before or after) or the rescan's own.
base::Result<uint32_t> rescan_for_phone(const LibraryProvider& provider, std::chrono::milliseconds limit,
                                        const RescanClock& clock = {});

// {"id":7,"newVersions":1,"t":"rescan"}
std::string rescan_reply(uint32_t id, uint32_t new_versions);
// {"id":7,"library":{...},"opId":"...","t":"correct.ack"}
std::string correct_ack_reply(uint32_t id, std::string_view op_id, const vantry_core::LibraryView& library);
// {"id":7,"opId":"...","reason":"...","t":"correct.reject"}
std::string correct_reject_reply(uint32_t id, std::string_view op_id, std::string_view reason);

// Applies a phone's decision once per operation id and returns the reply
// text ("correct.ack" or "correct.reject"); it never fails.
// - An op id recorded "ack" answers the library as it is now (when it can't
//   be built: a reject with the error's text, nothing recorded); one
//   recorded "reject" answers its stored reason. Neither applies again.
// - Otherwise (also when the lookup fails) the decision goes to the core:
//   taken, it is recorded "ack" even when the library then fails to build;
//   refused by the library, it is recorded "reject" with the reason; any
//   other failure records nothing, so that the phone's retry is applied.
// A failure to record is ignored: the answer goes out all the same.
std::string apply_phone_decision(PeerStore& store, const LibraryProvider& provider, std::string_view device_id,
                                 const vantry_core::DecisionOrigin& origin, uint32_t id,
                                 const vantry_core::OpId& op_id, const vantry_core::Decision& decision);

}  // namespace peer
