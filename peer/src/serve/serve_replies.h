#pragma once
// The bodies of the expensive "ctl" requests, run on the blocking pool:
// each asks the core, and turns the outcome into exactly one reply text
// (the success reply or an error reply with the request's id). Failures of
// the core that are not the request's fault are logged at warn level on
// "peer::serve"; a core's failure text never reaches the phone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer/library_provider.h"
#include "peer/store.h"
#include "vantry_core/decisions.h"

namespace peer {

// The largest "ctl" message sent. Browsers advertise 262144 bytes but take
// single messages up to about 5 MB (and end the whole association above
// that), so the stack sends up to this whatever the phone advertises. A
// reply larger still is replaced by the request's error reply and the
// connection goes on: a library of about 7,000 versions.
inline constexpr size_t kMaxCtlMessage = 4 * 1024 * 1024;

// {"id":..,"index":<the fragment index, re-emitted>,"key":..,"t":"index"};
// "not_found" when the core has no index for the key, the file does not
// read, or it is not exactly one JSON value.
std::string serve_index_blocking(const LibraryProvider& provider, const std::string& key, uint32_t id);

// {"id":..,"library":<LibraryView>,"t":"library"}; "not_found" (and a warn
// line) when the library cannot be built or its reply is too large.
std::string serve_library_blocking(const LibraryProvider& provider, uint32_t id);

// {"compare":<CompareResult>,"id":..,"t":"compare"}; a refused comparison
// by its kind ("bad_request", "not_found") without a log line, any other
// failure "not_found" with a warn line.
std::string serve_compare_blocking(const LibraryProvider& provider, const std::vector<std::string>& keys,
                                   uint32_t id);

// {"id":..,"newVersions":..,"t":"rescan"}; "bad_request" when the rescan
// failed (the warn line is the caller's, once per rescan).
std::string rescan_answer(uint32_t id, const base::Result<uint32_t>& added);
// "rescan for a phone: {error}"
void log_rescan_failure(const base::Error& error);

// The "correct.ack" or "correct.reject" of the decision, taken once per
// operation id; a library in the ack too large for a phone becomes a reject.
std::string serve_correct_blocking(PeerStore& store, const LibraryProvider& provider, const std::string& device_id,
                                   uint32_t id, const vantry_core::OpId& op_id, const vantry_core::Decision& decision);

}  // namespace peer
