#pragma once
// Which exports stay out of the songs: silent ones, ones shorter than 20 s,
// long sets or mixes that hold the material of other exports, and the ones
// the user marked as not music or set aside.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "grouping_inputs.h"
#include "vantry_core/library_view.h"

namespace vantry_core {

// "short", "silent", "set", "not_music", "hidden" (the snapshot's enum text).
inline std::string_view set_aside_kind_name(SetAsideKind kind) { return enum_text(kind); }

struct SetAsideEntry {
  SetAsideKind kind = SetAsideKind::Short;
  std::optional<std::string> note;
  bool operator==(const SetAsideEntry&) const = default;
};

// By asset key, in byte order.
using SetAsideMap = std::map<std::string, SetAsideEntry>;

// The assets set aside in this pass. The newest of the user's restore,
// not-music and set-aside decisions on an asset decides first; a restored
// asset is never set aside. Then silence, then a duration below 20 s, then
// (for assets over 600 s) material matching at least two much shorter
// assets that are not set aside themselves.
SetAsideMap set_aside(std::span<const GroupingAsset> assets, std::span<const DecisionRow> decisions,
                      const KeyPairScores& scores);

}  // namespace vantry_core
