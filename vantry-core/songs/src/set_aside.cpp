#include "set_aside.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace vantry_core {
namespace {

constexpr float kShortestSong = 20.0f;
constexpr float kLongSet = 600.0f;
constexpr float kSetRatio = 1.5f;
constexpr float kSetMatch = 0.5f;
constexpr int kSetMatches = 2;

struct KeepDecisions {
  std::unordered_map<std::string, std::string> state;              // key -> "restore", "not_music" or "set_aside"
  std::unordered_map<std::string, const DecisionRow*> set_asides;  // key -> newest "set_aside" row
};

KeepDecisions keep_decisions(std::span<const DecisionRow> decisions) {
  KeepDecisions out;
  for (const auto& row : decisions) {
    if (row.asset_keys.empty()) continue;
    if (row.kind == "set_aside") {
      for (const auto& key : row.asset_keys) {
        out.state[key] = row.kind;
        out.set_asides[key] = &row;
      }
    } else if (row.kind == "restore" || row.kind == "not_music") {
      out.state[row.asset_keys.front()] = row.kind;
    }
  }
  return out;
}

std::optional<std::string> hidden_note(const DecisionRow& row) {
  if (!row.value.is_object()) return std::nullopt;
  auto it = row.value.find("song");
  if (it == row.value.end() || !it->is_string()) return std::nullopt;
  return fmt::format("from {}", it->get<std::string>());
}

// p of the pair of two keys by their ids (key order), as pair_score gives it:
// 0 when either key or the pair was never scored.
float stored_p(const KeyPairScores& scores, std::optional<uint32_t> a, std::optional<uint32_t> b) {
  if (!a || !b || *a == *b) return 0.0f;
  const uint32_t lo = std::min(*a, *b), hi = std::max(*a, *b);
  const float p = scores.row(lo)[hi - lo - 1];
  return std::isnan(p) ? 0.0f : p;
}

}  // namespace

SetAsideMap set_aside(std::span<const GroupingAsset> assets, std::span<const DecisionRow> decisions,
                      const KeyPairScores& scores) {
  const KeepDecisions keep = keep_decisions(decisions);
  auto state_of = [&](const std::string& key) -> std::string_view {
    auto it = keep.state.find(key);
    return it == keep.state.end() ? std::string_view{} : std::string_view(it->second);
  };

  SetAsideMap out;
  for (const auto& a : assets) {
    const std::string_view state = state_of(a.key);
    if (state == "restore") continue;
    if (state == "not_music") {
      out.emplace(a.key, SetAsideEntry{SetAsideKind::NotMusic, std::nullopt});
    } else if (state == "set_aside") {
      out.emplace(a.key, SetAsideEntry{SetAsideKind::Hidden, hidden_note(*keep.set_asides.at(a.key))});
    } else if (a.silent) {
      out.emplace(a.key, SetAsideEntry{SetAsideKind::Silent, "silent: probably an export accident"});
    } else if (a.duration_s < kShortestSong) {
      out.emplace(a.key, SetAsideEntry{SetAsideKind::Short, fmt::format("shorter than {} s", 20)});
    }
  }

  // Long sets and mixes; one set aside here no longer counts as material for
  // the ones after it. Pairs are looked up by key id and assets by index:
  // a long file is checked against every asset.
  std::vector<char> aside(assets.size());
  std::vector<std::optional<uint32_t>> ids(assets.size());
  bool any_long = false;
  for (size_t i = 0; i < assets.size(); ++i) {
    aside[i] = out.contains(assets[i].key);
    any_long = any_long || assets[i].duration_s > kLongSet;
  }
  if (any_long)
    for (size_t i = 0; i < assets.size(); ++i) ids[i] = scores.id_of(assets[i].key);
  for (size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    if (aside[i] || state_of(a.key) == "restore") continue;
    if (!(a.duration_s > kLongSet)) continue;
    int matches = 0;
    for (size_t o = 0; o < assets.size(); ++o) {
      if (aside[o] || assets[o].key == a.key) continue;
      if (assets[o].duration_s * kSetRatio < a.duration_s && stored_p(scores, ids[i], ids[o]) >= kSetMatch) ++matches;
    }
    if (matches >= kSetMatches) {
      out.emplace(a.key, SetAsideEntry{SetAsideKind::Set,
                                       fmt::format("long set or mix: contains material matching {} files", matches)});
      aside[i] = 1;
    }
  }
  return out;
}

}  // namespace vantry_core
