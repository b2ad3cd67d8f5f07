#pragma once
// What a phone changes in the library: the library reads around a rescan,
// and decisions taken once per operation id. Both block (the core's
// database, the paired-phones store) and belong on the blocking pool, never
// on the phone link's loop. Any thread may call; nothing here keeps state
// between calls.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/library_provider.h"
#include "peer/store.h"
#include "vantry_core/decisions.h"
#include "vantry_core/library_view.h"

namespace peer {

// The asset keys of every version of every song (review and set-aside items
// do not count), or the library's error.
base::Result<std::set<std::string>> library_version_keys(const LibraryProvider& provider);

// The first step of a phone's rescan (rescans.h): the version keys as
// they are, then the request to the core to rescan every folder. Fails
// with the library's error (then nothing is asked of the core) or the
// request's.
base::Result<std::set<std::string>> start_rescan(const LibraryProvider& provider);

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
