#pragma once
// The regroup pass: recomputes the whole organisation of the library (songs,
// versions, set-aside items) from the ready assets, their pair scores and
// every decision the user made, and rewrites the song tables to match.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vantry_core/decisions.h"
#include "vantry_songs/song_organisation.h"
#include "set_aside.h"
#include "song_identity.h"
#include "base/sqlite.h"

namespace vantry_core {

// One pass. Reads everything in one read transaction on context.reader,
// with the pair scores' lock held shared, and plans without any lock of the
// core; then takes the connection lock and writes songs, versions and
// set-aside rows in one transaction on context.conn; song ids, version ids,
// the versions' ready_at, set-aside times and a song's updated_at (unless its
// name changed) carry over. True when the digest of what the user sees
// differs from the stored "library_digest" (which is then replaced, with
// "library_updated_at" set to the pass time); false when nothing visible
// changed. The first failing statement is the error, and everything is
// rolled back.
//
// What others commit between the read and the write (scans, processors)
// is not in this pass's plan; each of them asks the worker for a later
// pass, which sees it. Songs, versions and set-aside rows are written only
// under the regroup lock (by passes, and a rename decision), so at the
// write they are as the snapshot read them: the write touches only the rows
// whose content the plan changes (an upsert of the others would write them
// back as they are), and nothing stale can make it fail.
//
// The caller holds the regroup lock, so passes never overlap, and neither
// the connection lock nor the pair scores' lock. The engine is called only
// when some asset is left to cluster.
base::Result<bool> regroup(const RegroupContext& context, const ClusteringEngine& engine,
                           const std::optional<RegroupHint>& hint);

// The time as RFC 3339 text with milliseconds and "Z".
std::string rfc3339_of(std::chrono::system_clock::time_point t);

// The text the digest is taken of: a line per version, per song and per
// set-aside item. Confidences, notes, suggestion p, export times and all
// times are left out, so changes to them alone are no change.
std::string library_digest_text(const SongPlans& plans, const SetAsideMap& set_aside);

// BLAKE3 of the text as 64 lowercase hex digits.
std::string library_digest(std::string_view text);

}  // namespace vantry_core
