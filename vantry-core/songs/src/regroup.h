#pragma once
// The regroup pass: recomputes the whole organisation of the library (songs,
// versions, set-aside items) from the ready assets, their pair scores and
// every decision the user made, and rewrites the song tables to match.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vantry_core/decisions.h"
#include "vantry_songs/song_organisation.h"
#include "engine.h"
#include "set_aside.h"
#include "song_identity.h"
#include "base/sqlite.h"

namespace vantry_core {

// One pass. Reads everything first, then writes songs, versions and
// set-aside rows in one transaction; song ids, version ids, the versions'
// ready_at, set-aside times and a song's updated_at (unless its name
// changed) carry over. True when the digest of what the user sees differs
// from the stored "library_digest" (which is then replaced, with
// "library_updated_at" set to the pass time); false when nothing visible
// changed. The first failing statement is the error, and everything is
// rolled back.
//
// The caller holds the regroup lock and the connection lock for the whole
// call, and has no transaction open. The engine is called only when some
// asset is left to cluster.
base::Result<bool> regroup(base::sql::Connection& conn, const GroupingEngine& engine,
                           const std::optional<RegroupHint>& hint);

// The text the digest is taken of: a line per version, per song and per
// set-aside item. Confidences, notes, suggestion p, export times and all
// times are left out, so changes to them alone are no change.
std::string library_digest_text(const SongPlans& plans, const SetAsideMap& set_aside);

// BLAKE3 of the text as 64 lowercase hex digits.
std::string library_digest(std::string_view text);

}  // namespace vantry_core
