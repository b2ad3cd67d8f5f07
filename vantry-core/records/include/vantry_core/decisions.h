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

// The operation id a decision is stored under; a decision is taken once per
// id. Its own type, so that it cannot trade places with the origin.
class OpId {
 public:
  explicit OpId(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Who made a decision, stored with it: "desktop" or "phone:{device id}".
class DecisionOrigin {
 public:
  static DecisionOrigin desktop() { return DecisionOrigin("desktop"); }
  static DecisionOrigin phone(std::string_view device_id) {
    return DecisionOrigin("phone:" + std::string(device_id));
  }
  const std::string& text() const { return text_; }

 private:
  explicit DecisionOrigin(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The "kind" text of a decision: "merge", "split", ..., "not_music", "tempo".
std::string_view decision_kind(const Decision& d);

// Reads a decision in either JSON form, the one reader of the desktop's
// "apply" and a phone's "correct":
// - an object with "kind" (anywhere in it) and the variant's keys; unknown
//   keys are ignored, "bpm" and "downbeatS" may be absent or null;
// - an array: the kind, then every member of the variant in order ("bpm"
//   and "downbeatS" standing as null when not given).
// Only form and types are checked. Fails, with a reader text naming the
// missing field, the unknown kind (with the ten kinds), the key of the wrong
// type or the wrong length, on anything else. Never throws.
base::Result<Decision> read_decision(const nlohmann::json& value);

}  // namespace vantry_core
