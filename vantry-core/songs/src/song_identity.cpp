/*
 * Decides for each cluster which song it is, what that song is called and what is said about its
 * versions. carried_song_ids matches clusters to stored songs, and its result, one slot per
 * cluster, goes into plan_songs by index. plan_songs gives every cluster an id, then computes a
 * name from the files, lets the user's names override it, labels the versions and asks standing_of
 * for tier, confidence and reason. Decisions must come oldest first, because later rows win.
 */
#include "song_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "base/id.h"
#include "names.h"

namespace vantry_core {
namespace {

using grouping::Tier;

// Key -> the newest decision that explains where the asset ended up.
std::unordered_map<std::string, const DecisionRow*> reason_map(std::span<const DecisionRow> decisions) {
  // Kinds outside this list, such as rename, leave an earlier explanation in place. After a merge
  // of a, b, c and a later move of b, the map gives the move for b and the merge for a and c. The
  // pointers lead into decisions, which must outlive the map.
  static const std::set<std::string, std::less<>> kinds = {"move",    "merge",   "split",    "reject",
                                                           "confirm", "restore", "not_music"};
  std::unordered_map<std::string, const DecisionRow*> out;
  for (const auto& row : decisions) {
    if (row.asset_keys.empty() || !kinds.contains(row.kind)) continue;
    if (row.kind == "merge") {
      for (const auto& key : row.asset_keys) out[key] = &row;
    } else {
      out[row.asset_keys.front()] = &row;
    }
  }
  return out;
}

std::vector<std::string> with_keys(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find("with");
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

struct DisplayName {
  std::string name;
  std::string source;
};

using KeySet = std::unordered_set<std::string_view>;

// Three sources, strongest first: an artist-set name stored for this id, the newest rename that
// fits, then the computed name. A rename fits when more than half of its keys are inside: of 4
// keys, 2 are not enough (4 > 4 fails) but 3 are (6 > 4). For a carried id it must also name that
// id, so a rename of another song does not spread to this one.
DisplayName display_name(const KeySet& members, const std::string& id, bool carried, const std::string& computed,
                         const std::unordered_map<std::string, ExistingSong>& songs,
                         std::span<const DecisionRow> decisions) {
  if (auto it = songs.find(id); it != songs.end() && it->second.name_source == "artist")
    return {it->second.display_name, "artist"};
  for (auto row = decisions.rbegin(); row != decisions.rend(); ++row) {
    if (row->kind != "rename" || row->asset_keys.empty()) continue;
    const auto inside = std::count_if(row->asset_keys.begin(), row->asset_keys.end(),
                                      [&](const std::string& k) { return members.contains(k); });
    if (!(2 * static_cast<size_t>(inside) > row->asset_keys.size())) continue;
    if (carried && row->song_id != id) continue;
    return {row->value.is_string() ? row->value.get<std::string>() : computed, "artist"};
  }
  return {computed, "auto"};
}

// The other members of a cluster that say most about member i: the one it
// scores highest with (the later one on a tie), and the first with the same
// decoded audio.
struct Neighbours {
  std::optional<size_t> best;
  std::optional<size_t> same_audio;
};

Neighbours neighbours(const KeyPairScores& scores, const grouping::Cluster& cluster,
                      const std::vector<const GroupingAsset*>& assets, size_t i) {
  Neighbours near;
  float best_p = 0;
  for (size_t o = 0; o < cluster.size(); ++o) {
    if (o == i) continue;
    const float p = pair_score(scores, cluster[i].key, cluster[o].key);
    // The first other member is taken whatever its p, so best is set for any cluster of two or
    // more, which standing_of relies on. Scores of 0.4, 0.7 and 0.7 keep the third.
    if (!near.best || p >= best_p) near.best = o, best_p = p;
    // The hash of i is tested first, because two missing hashes would otherwise count as the same
    // audio.
    if (!near.same_audio && assets[i]->pcm_hash && assets[o]->pcm_hash == assets[i]->pcm_hash) near.same_audio = o;
  }
  return near;
}

// Why a version stands in its song, with the tier and confidence that go
// with it: a decision of the user's that explains it, else the same audio as
// another version, else its closest neighbour.
struct Standing {
  Tier tier;
  float confidence;
  std::string reason;
};

// The reason a decision gives, with what it does to tier and confidence;
// none when the decision explains nothing here.
std::optional<std::string> decided_reason(const grouping::ClusterMember& m, const DecisionRow& d,
                                          const KeySet& members, bool alone, Standing& standing) {
  const std::vector<std::string> related = d.kind == "merge" ? d.asset_keys : with_keys(d.value);
  // The member's own key is left out, since a merge lists it too. A merge of a and b no longer
  // explains a once b is in another cluster; the audio then gives the reason.
  const bool joined = std::any_of(related.begin(), related.end(),
                                  [&](const std::string& k) { return k != m.key && members.contains(k); });
  if (joined && (d.kind == "move" || d.kind == "merge" || d.kind == "confirm")) {
    standing.tier = Tier::Sure;
    standing.confidence = 1.0f;
    return d.kind == "move" ? "you moved it here" : d.kind == "merge" ? "you merged it into this song" : "you confirmed it";
  }
  if (d.kind == "split" && alone) return "you split it out";
  if (d.kind == "reject" && alone) return "you said it's a different song";
  if (d.kind == "restore") return "you brought it back";
  return std::nullopt;
}

Standing standing_of(const grouping::ClusterMember& m, const DecisionRow* decision, const KeySet& members,
                     bool alone, const Neighbours& near, const std::vector<std::string>& labels) {
  Standing standing{m.tier, m.confidence, {}};
  if (decision) {
    if (auto reason = decided_reason(m, *decision, members, alone, standing)) {
      standing.reason = std::move(*reason);
      return standing;
    }
  }
  if (near.same_audio) {
    standing.confidence = std::max(standing.confidence, 1.0f);
    standing.tier = Tier::Sure;
    standing.reason = fmt::format("same audio as {}", labels[*near.same_audio]);
  } else if (alone) {
    standing.reason = "the only version so far";
  } else if (standing.tier != Tier::Sure) {
    standing.reason = fmt::format("might be the same song as {}", labels[*near.best]);
  } else {
    standing.reason = fmt::format("sounds like {}", labels[*near.best]);
  }
  return standing;
}

}  // namespace

// Each cluster gets at most one id and each song goes to at most one cluster; an empty slot means
// a new song. When song S with versions a, b, c falls into clusters {a, b} and {c}, the counts 2
// and 1 give S to the first and leave the second empty.
std::vector<std::optional<std::string>> carried_song_ids(
    std::span<const grouping::Cluster> clusters, const std::unordered_map<std::string, std::string>& existing_versions,
    const std::unordered_map<std::string, ExistingSong>& existing_songs, const std::optional<RegroupHint>& hint) {
  std::vector<std::optional<std::string>> ids(clusters.size());
  std::set<std::string> used;

  // The hint is settled before the counts, so it wins even over a song that holds more of the
  // cluster. Without an existing song or a matching key it has no effect.
  if (hint && existing_songs.contains(hint->song_id)) {
    const std::unordered_set<std::string> keys(hint->asset_keys.begin(), hint->asset_keys.end());
    size_t best = 0, best_count = 0;
    for (size_t c = 0; c < clusters.size(); ++c) {
      const auto count = static_cast<size_t>(std::count_if(
          clusters[c].begin(), clusters[c].end(), [&](const grouping::ClusterMember& m) { return keys.contains(m.key); }));
      if (count > 0 && count >= best_count) best = c, best_count = count;  // ties: the later cluster
    }
    if (best_count > 0) {
      ids[best] = hint->song_id;
      used.insert(hint->song_id);
    }
  }

  struct Candidate {
    const std::string* song_id;
    const ExistingSong* song;
    size_t cluster;
    size_t count;
  };
  // Only ids of existing songs can be given, so the others are left out
  // here; they would never be taken.
  std::vector<Candidate> candidates;
  for (size_t c = 0; c < clusters.size(); ++c) {
    std::map<std::string_view, size_t> counts;
    for (const auto& m : clusters[c])
      if (auto it = existing_versions.find(m.key); it != existing_versions.end()) ++counts[it->second];
    for (const auto& [song_id, count] : counts) {
      auto song = existing_songs.find(std::string(song_id));
      if (song == existing_songs.end()) continue;
      candidates.push_back({&song->first, &song->second, c, count});
    }
  }
  // Most shared versions first, then the older song, so two equal halves joined in one cluster
  // keep the id created first. One song with equal counts in two clusters compares equal, and the
  // stable sort leaves the earlier cluster ahead, unlike the hint's ties.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.count != y.count) return x.count > y.count;
    if (x.song->created_at != y.song->created_at) return x.song->created_at < y.song->created_at;
    return *x.song_id < *y.song_id;
  });
  for (const auto& cand : candidates) {
    if (ids[cand.cluster] || used.contains(*cand.song_id)) continue;
    ids[cand.cluster] = *cand.song_id;
    used.insert(*cand.song_id);
  }
  return ids;
}

// A stored artist wins even when its text is empty, which then removes nothing from the names. The
// guess takes in all the assets passed, in clusters or not.
std::optional<std::string> pass_artist(const std::optional<std::string>& stored, std::span<const GroupingAsset> assets) {
  if (stored) return stored;
  std::vector<std::string> names;
  names.reserve(assets.size());
  for (const auto& a : assets) names.push_back(representative_file(a).name);
  return guess_artist(names);
}

SongPlans plan_songs(const PlanInputs& in) {
  const auto reasons = reason_map(in.decisions);

  SongPlans out;
  // All ids are fixed before the main loop, because a suggestion may point to the song of a later
  // cluster. Index c means the same song in clusters, carried_ids and out.songs.
  out.songs.reserve(in.clusters.size());
  for (size_t c = 0; c < in.clusters.size(); ++c)
    out.songs.push_back({in.carried_ids[c] ? *in.carried_ids[c] : base::new_id(), {}, {}});

  std::unordered_map<std::string_view, size_t> cluster_of;
  for (size_t c = 0; c < in.clusters.size(); ++c)
    for (const auto& m : in.clusters[c]) cluster_of.emplace(m.key, c);

  const std::optional<std::string_view> artist =
      in.artist ? std::optional<std::string_view>(*in.artist) : std::nullopt;

  for (size_t c = 0; c < in.clusters.size(); ++c) {
    const grouping::Cluster& cluster = in.clusters[c];
    SongPlan& song = out.songs[c];

    std::vector<const GroupingAsset*> assets;
    std::vector<NamedFile> files;
    for (const auto& m : cluster) {
      // Each cluster member must be in in.assets; at throws for a missing key.
      const GroupingAsset* a = in.assets.at(m.key);
      assets.push_back(a);
      files.push_back({representative_file(*a).name, earliest_export_time(*a)});
    }
    KeySet members;
    for (const auto& m : cluster) members.insert(m.key);
    // Computed even when a name set by the user replaces it, because version_label needs its key.
    const SongName computed = song_name_from_files(files, artist);
    auto shown = display_name(members, song.id, in.carried_ids[c].has_value(), computed.name, in.existing_songs,
                              in.decisions);
    song.display_name = std::move(shown.name);
    song.name_source = std::move(shown.source);

    // Labels for the whole cluster come first, since a version's reason may quote the label of a
    // later one.
    std::vector<std::string> labels;
    for (const auto& f : files) labels.push_back(version_label(f.file_name, song.display_name, computed.key));

    const bool alone = cluster.size() == 1;
    for (size_t i = 0; i < cluster.size(); ++i) {
      const grouping::ClusterMember& m = cluster[i];
      VersionPlan v;
      v.song_id = song.id;
      v.asset_key = m.key;
      v.label = labels[i];
      v.exported_at = files[i].exported_at;
      v.member = m;

      const auto decision = reasons.find(m.key);
      Standing standing = standing_of(m, decision != reasons.end() ? decision->second : nullptr, members, alone,
                                      neighbours(in.scores, cluster, assets, i), labels);
      const Tier tier = standing.tier;
      const float confidence = standing.confidence;
      v.reason = std::move(standing.reason);

      // The suggested key must be allowed with this one and sit in a different cluster; a
      // set-aside asset is in no cluster, so it is not suggested.
      if (m.suggest_key && !in.links.is_cannot(m.key, *m.suggest_key)) {
        auto at = cluster_of.find(*m.suggest_key);
        if (at != cluster_of.end() && at->second != c) {
          v.suggest_song_id = out.songs[at->second].id;
          v.suggest_p = m.suggest_p;
        }
      }
      // A lone version with no suggestion has nothing to be unsure about, so Unsure becomes Sure;
      // with a suggestion it stays Unsure. The confidence is left as it was.
      v.tier = !v.suggest_song_id && alone && tier == Tier::Unsure ? Tier::Sure : tier;
      v.needs_check = v.tier == Tier::Probably;
      v.confidence = confidence;
      out.versions.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace vantry_core
