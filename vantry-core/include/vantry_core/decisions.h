#pragma once
// The user's corrections of the grouping: their JSON form, their checks
// against the library, and their storage as "grouping_decisions" rows,
// exactly once per operation id.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::sql {
class Connection;
}

namespace vantry_core {


namespace decision {
struct Merge {
  std::vector<std::string> song_ids;
  bool operator==(const Merge&) const = default;
};
struct Split {
  std::string asset_key;
  bool operator==(const Split&) const = default;
};
struct Move {
  std::string asset_key;
  std::string to_song_id;
  bool operator==(const Move&) const = default;
};
struct Rename {
  std::string song_id;
  std::string name;
  bool operator==(const Rename&) const = default;
};
struct NotMusic {
  std::string asset_key;
  bool operator==(const NotMusic&) const = default;
};
struct SetAside {
  std::vector<std::string> asset_keys;
  bool operator==(const SetAside&) const = default;
};
struct Restore {
  std::string asset_key;
  bool operator==(const Restore&) const = default;
};
struct Confirm {
  std::string asset_key;
  bool operator==(const Confirm&) const = default;
};
struct Reject {
  std::string asset_key;
  std::string song_id;
  bool operator==(const Reject&) const = default;
};
struct Tempo {
  std::string asset_key;
  std::optional<double> bpm;         // not given: the detected tempo stands
  std::optional<double> downbeat_s;  // seconds on the listening copy's timeline
  bool operator==(const Tempo&) const = default;
};
}  // namespace decision

using Decision = std::variant<decision::Merge, decision::Split, decision::Move, decision::Rename,
                              decision::NotMusic, decision::SetAside, decision::Restore,
                              decision::Confirm, decision::Reject, decision::Tempo>;

inline bool is_tempo(const Decision& d) { return std::holds_alternative<decision::Tempo>(d); }

// The "kind" text of a decision: "merge", "split", ..., "not_music", "tempo".
std::string_view decision_kind(const Decision& d);

// Which JSON shapes the reader accepts. The desktop sends objects; a phone
// may also send the array form: the kind, then every member in order.
enum class DecisionForm { Object, ObjectOrArray };

// Reads the JSON form: an object with "kind" (anywhere in it) and the
// variant's keys; unknown keys are ignored, "bpm" and "downbeatS" may be
// absent or null. Only form and types are checked. Fails, with a reader
// text naming the missing field, the unknown kind (with the ten kinds) or
// the key of the wrong type, on anything else. Never throws.
base::Result<Decision> read_decision(const nlohmann::json& value, DecisionForm form = DecisionForm::Object);

// What a stored merge or move asks of the next regroup pass: keep these
// versions together under this song id.
struct RegroupHint {
  std::string song_id;
  std::vector<std::string> asset_keys;
  bool operator==(const RegroupHint&) const = default;
};

// Outcome of storing a decision; a failure is the error side of the result.
struct DecisionOutcome {
  enum class Kind { Duplicate, Stored };
  Kind kind = Kind::Stored;
  std::optional<RegroupHint> hint;
};

// Checks the decision against the library and stores it as one row of
// "grouping_decisions" under op_id, with origin stored unchanged. The caller
// holds the connection's lock for the whole call and has no transaction open.
// - op_id already stored: Duplicate; the decision is not looked at.
// - a failed check: the user-facing message (e.g. "that song no longer
//   exists"); a database failure: SQLite's text. Nothing is written.
// - Stored, with a hint for merge and move.
// A rename writes the song's new name and the row in one transaction.
base::Result<DecisionOutcome> apply_decision_row(base::sql::Connection& conn, const Decision& decision,
                                                 const std::string& op_id, const std::string& origin);

}  // namespace vantry_core
