#pragma once
// The user's corrections of the grouping and their JSON form. Checking and
// storing them is the song organisation's part.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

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

}  // namespace vantry_core
