#pragma once
// How sure the grouping is of a version's place in its song.

#include <optional>
#include <string_view>

namespace grouping {

// Ordered: sure < probably < unsure.
enum class Tier { Sure, Probably, Unsure };

constexpr std::string_view tier_name(Tier t) {
  switch (t) {
    case Tier::Sure: return "sure";
    case Tier::Probably: return "probably";
    case Tier::Unsure: return "unsure";
  }
  return "unsure";
}

constexpr std::optional<Tier> parse_tier(std::string_view s) {
  if (s == "sure") return Tier::Sure;
  if (s == "probably") return Tier::Probably;
  if (s == "unsure") return Tier::Unsure;
  return std::nullopt;
}

}  // namespace grouping
