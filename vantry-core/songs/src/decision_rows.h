#pragma once
// The user's decisions checked against the library and stored as
// "grouping_decisions" rows, exactly once per operation id.

#include <string>

#include "base/error.h"
#include "base/sqlite.h"
#include "vantry_core/decisions.h"
#include "vantry_songs/song_organisation.h"

namespace vantry_core {

// Checks the decision against the library and stores it as one row of
// "grouping_decisions" under op_id, with origin stored unchanged. The caller
// holds the connection's lock for the whole call and has no transaction open.
// - op_id already stored: Duplicate; the decision is not looked at.
// - a failed check: the user-facing message (e.g. "that song no longer
//   exists"); a database failure: SQLite's text. Nothing is written.
// - Stored, with a hint for merge and move.
// A rename writes the song's new name and the row in one transaction; the
// name stored has no control or bidirectional character and nothing
// invisible at either end, and one left empty is refused.
base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                 const std::string& op_id, const std::string& origin);

}  // namespace vantry_core
