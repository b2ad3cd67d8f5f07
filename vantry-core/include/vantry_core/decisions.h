#pragma once
// The user's corrections of the grouping, and their storage.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vantry_core {

namespace decision {
struct Merge { std::vector<std::string> song_ids; };
struct Split { std::string asset_key; };
struct Move { std::string asset_key; std::string to_song_id; };
struct Rename { std::string song_id; std::string name; };
struct NotMusic { std::string asset_key; };
struct SetAside { std::vector<std::string> asset_keys; };
struct Restore { std::string asset_key; };
struct Confirm { std::string asset_key; };
struct Reject { std::string asset_key; std::string song_id; };
struct Tempo {
  std::string asset_key;
  std::optional<double> bpm;
  std::optional<double> downbeat_s;
};
}  // namespace decision

using Decision = std::variant<decision::Merge, decision::Split, decision::Move, decision::Rename,
                              decision::NotMusic, decision::SetAside, decision::Restore,
                              decision::Confirm, decision::Reject, decision::Tempo>;

inline bool is_tempo(const Decision& d) { return std::holds_alternative<decision::Tempo>(d); }

// What a stored merge or move asks of the next regroup pass: keep these
// versions together under this song id.
struct RegroupHint {
  std::string song_id;
  std::vector<std::string> asset_keys;
};

// Outcome of storing a decision; a failure is the error side of the result.
struct DecisionOutcome {
  enum class Kind { Duplicate, Stored };
  Kind kind = Kind::Stored;
  std::optional<RegroupHint> hint;
};

}  // namespace vantry_core
