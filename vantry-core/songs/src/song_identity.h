#pragma once
// Which song each cluster is, what it is called, and for every version its
// label, tier, confidence, reason, suggestion and whether the user should
// check it. Pure computation over what the regroup pass read.
//
// Song ids stay stable from pass to pass: the song the triggering decision
// names goes to the cluster with most of its versions, then old ids go by
// vote to the clusters holding most of their versions, and only the rest get
// new ids.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "grouping/cluster.h"
#include "grouping/tier.h"
#include "vantry_core/decisions.h"
#include "vantry_songs/song_organisation.h"
#include "grouping_inputs.h"
#include "links.h"

namespace vantry_core {

struct SongPlan {
  std::string id;
  std::string display_name;
  std::string name_source;  // "auto" or "artist"
  bool operator==(const SongPlan&) const = default;
};

struct VersionPlan {
  std::string song_id;
  std::string asset_key;
  std::string label;
  std::optional<std::string> exported_at;
  grouping::ClusterMember member;  // as the cluster list holds it; its note is stored
  std::string reason;
  std::optional<std::string> suggest_song_id;
  float suggest_p = 0;  // meaningful only with suggest_song_id
  float confidence = 0;
  bool needs_check = false;
  grouping::Tier tier = grouping::Tier::Unsure;
};

// An id per cluster where one carries over (from the hint, then the vote);
// nothing where the cluster needs a new one. An old id goes to at most one
// cluster. A hint whose song no longer exists is ignored.
std::vector<std::optional<std::string>> carried_song_ids(
    std::span<const grouping::Cluster> clusters, const std::unordered_map<std::string, std::string>& existing_versions,
    const std::unordered_map<std::string, ExistingSong>& existing_songs, const std::optional<RegroupHint>& hint);

// The artist whose name comes off song names: the stored setting, else the
// one guessed from the representative files of all assets (set aside too).
std::optional<std::string> pass_artist(const std::optional<std::string>& stored, std::span<const GroupingAsset> assets);

struct PlanInputs {
  std::span<const grouping::Cluster> clusters;
  std::span<const std::optional<std::string>> carried_ids;  // one per cluster
  const std::unordered_map<std::string, const GroupingAsset*>& assets;  // every clustered key
  const std::unordered_map<std::string, ExistingSong>& existing_songs;
  std::span<const DecisionRow> decisions;
  const KeyPairScores& scores;
  const LinkGroups& links;
  const std::optional<std::string>& artist;
};

struct SongPlans {
  std::vector<SongPlan> songs;        // one per cluster, in cluster order
  std::vector<VersionPlan> versions;  // clusters in order, members in member order
};

// Makes new ids (base::new_id) for the clusters without a carried one.
SongPlans plan_songs(const PlanInputs& in);

}  // namespace vantry_core
