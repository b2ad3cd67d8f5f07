/*
 * Turns stored decisions and identical audio into must and cannot links, settles contradictions
 * between them, and makes the clustering result respect what is left. collect_link_constraints
 * lists the hash links first and then the decisions in the given order. resolve_link_constraints
 * applies that list from the back, so a later entry beats an earlier one that contradicts it.
 * engine_inputs narrows the outcome to the assets that are not set aside, and cluster_assets runs
 * the engine on it and passes the clusters to repair_clusters. LinkGroups is a union-find over key
 * strings, with the accepted cannot pairs kept beside it.
 */
#include "links.h"

#include <algorithm>
#include <unordered_set>

namespace vantry_core {
namespace {

// The strings of a JSON array member of a decision's value; nothing when the
// member is absent or not an array, non-strings skipped.
std::vector<std::string> value_keys(const nlohmann::json& value, const char* member) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find(member);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

std::vector<LinkConstraint> collect_link_constraints(std::span<const GroupingAsset> assets,
                                                     std::span<const DecisionRow> decisions) {
  std::vector<LinkConstraint> out;

  // Identical audio: one must link from the first asset of a hash to each later one.
  std::unordered_map<std::string, const std::string*> first_of_hash;
  for (const auto& a : assets) {
    if (!a.pcm_hash) continue;
    // Assets a, b and c with one hash give a-b and a-c; b-c follows when the groups are joined.
    // The map points at keys inside the span, which stays unchanged during the loop.
    auto [it, inserted] = first_of_hash.emplace(*a.pcm_hash, &a.key);
    if (!inserted) out.push_back({*it->second, LinkKind::Must, a.key});
  }

  for (const auto& row : decisions) {
    if (row.asset_keys.empty()) continue;
    const std::string& k0 = row.asset_keys.front();
    auto add = [&](LinkKind kind, const char* member) {
      for (auto& x : value_keys(row.value, member)) out.push_back({k0, kind, std::move(x)});
    };
    // The order matters because the list is applied backwards: "with" comes last here, so it is
    // applied first and wins if a key appears in both members.
    if (row.kind == "move") {
      add(LinkKind::Cannot, "against");
      add(LinkKind::Must, "with");
    } else if (row.kind == "merge") {
      for (size_t i = 1; i < row.asset_keys.size(); ++i) out.push_back({k0, LinkKind::Must, row.asset_keys[i]});
    } else if (row.kind == "split" || row.kind == "reject") {
      add(LinkKind::Cannot, "against");
    } else if (row.kind == "confirm") {
      add(LinkKind::Must, "with");
    }
  }
  return out;
}

// Gives a key its number, which indexes keys_, parent_ and members_ alike, so the three must grow
// together. A new key starts as its own root and the only member of its group.
size_t LinkGroups::enter(const std::string& key) {
  auto [it, inserted] = index_.emplace(key, keys_.size());
  if (inserted) {
    keys_.push_back(key);
    parent_.push_back(it->second);
    members_.push_back({it->second});
  }
  return it->second;
}

size_t LinkGroups::find(size_t x) {
  size_t root = x;
  while (parent_[root] != root) root = parent_[root];
  // Second pass: points every node on the path straight at the root. With 3 -> 2 -> 1 -> 0,
  // find(3) returns 0 and leaves 3 and 2 pointing at 0.
  while (parent_[x] != root) {
    const size_t next = parent_[x];
    parent_[x] = root;
    x = next;
  }
  return root;
}

// Looks the roots up afresh for each pair, since every join can change them. The cost grows with
// the number of cannot pairs.
bool LinkGroups::cannot_across(size_t root_a, size_t root_b) {
  for (const auto& [x, y] : cannot_index_) {
    const size_t rx = find(x), ry = find(y);
    if ((rx == root_a && ry == root_b) || (rx == root_b && ry == root_a)) return true;
  }
  return false;
}

void LinkGroups::resolve(const LinkConstraint& c) {
  if (c.a == c.b) return;
  const size_t a = enter(c.a);
  const size_t b = enter(c.b);
  const size_t ra = find(a), rb = find(b);
  // Already in one group: a must adds nothing, and a cannot loses to the links that joined them,
  // which were applied earlier.
  if (ra == rb) return;
  if (c.kind == LinkKind::Cannot) {
    if (cannot_.insert(ordered_pair(c.a, c.b)).second) cannot_index_.emplace_back(a, b);
    return;
  }
  // With a-b joined and b-c forbidden, a must a-c is dropped, as it would bring b and c together.
  // This keeps each accepted cannot pair in two different groups.
  if (cannot_across(ra, rb)) return;
  // Only roots hold member lists, so the joined group's list moves over and the old one is
  // emptied.
  auto& into = members_[ra];
  into.insert(into.end(), members_[rb].begin(), members_[rb].end());
  members_[rb].clear();
  parent_[rb] = ra;
}

// Includes groups of one, such as a key known only from a cannot pair.
std::vector<std::vector<std::string>> LinkGroups::groups() const {
  std::vector<std::vector<std::string>> out;
  for (size_t r = 0; r < members_.size(); ++r) {
    if (parent_[r] != r) continue;
    auto& g = out.emplace_back();
    for (size_t m : members_[r]) g.push_back(keys_[m]);
  }
  return out;
}

bool LinkGroups::is_cannot(const std::string& a, const std::string& b) const {
  return !cannot_.empty() && cannot_.contains(ordered_pair(a, b));
}

// If an old merge links a-b and a later split forbids it, the cannot is applied first and the must
// is then refused.
LinkGroups resolve_link_constraints(std::span<const LinkConstraint> constraints) {
  LinkGroups groups;
  for (auto it = constraints.rbegin(); it != constraints.rend(); ++it) groups.resolve(*it);
  return groups;
}

EngineInputs engine_inputs(std::span<const GroupingAsset> assets, const SetAsideMap& set_aside,
                           const KeyPairScores& scores, const LinkGroups& links, grouping::PairScoreMap pairs) {
  EngineInputs in;
  in.pairs = std::move(pairs);
  // Scores the caller's map still holds must not mix with the ones inserted below.
  in.pairs.clear();
  for (const auto& a : assets) {
    if (set_aside.contains(a.key)) continue;
    // The size before the push is the position the asset is about to take.
    in.index.emplace(a.key, in.assets.size());
    in.assets.push_back({a.key, a.duration_s, a.silent});
  }

  // Links each group to its first member still present. If a is set aside in the group a, b, c,
  // the pair b-c remains, even when b and c were linked only through a.
  for (const auto& group : links.groups()) {
    const std::string* first = nullptr;
    for (const auto& key : group) {
      if (!in.index.contains(key)) continue;
      if (!first)
        first = &key;
      else
        in.constraints.must_link.emplace_back(*first, key);
    }
  }
  // Group order depends on the order of the decisions; sorting makes the must pairs independent of
  // it.
  std::sort(in.constraints.must_link.begin(), in.constraints.must_link.end());
  for (const auto& [x, y] : links.cannot())
    if (in.index.contains(x) && in.index.contains(y)) in.constraints.cannot_link.emplace_back(x, y);

  // Every stored pair is one ordered key pair, so walking the stored rows
  // finds every p > 0 of the index pairs without a look-up per index pair.
  // Key ids follow key order, as do the indices, so the pairs come out sorted.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> index_of_id(scores.key_count(), kNone);
  for (size_t i = 0; i < in.assets.size(); ++i)
    if (auto id = scores.id_of(in.assets[i].key)) index_of_id[*id] = i;
  // Room for every index pair: pages past the last pair are never touched,
  // so this costs address space, not memory, and saves a count pass.
  in.pairs.reserve(in.assets.size() * (in.assets.size() - (in.assets.empty() ? 0 : 1)) / 2);
  // A row holds the scores of one key with the keys after it: for a = 2, entry c = 0 belongs to id
  // 3.
  for (uint32_t a = 0; a < scores.key_count(); ++a) {
    const size_t i = index_of_id[a];
    if (i == kNone) continue;
    const auto row = scores.row(a);
    for (size_t c = 0; c < row.size(); ++c) {
      // Written as a negation so that a NaN is skipped as well as zero and negative scores.
      if (!(row[c] > 0)) continue;
      const size_t j = index_of_id[a + 1 + c];
      if (j != kNone) in.pairs.insert(i, j, row[c]);
    }
  }
  return in;
}

std::vector<grouping::Cluster> repair_clusters(std::vector<grouping::Cluster> engine, const EngineInputs& in,
                                               const LinkGroups& links) {
  // Keys that occur in some cannot pair; others are skipped cheaply in the pair checks below.
  std::unordered_set<std::string> cannot_keys;
  for (const auto& [x, y] : links.cannot()) {
    cannot_keys.insert(x);
    cannot_keys.insert(y);
  }

  // 1. Split out the members that a cannot pair keeps apart from the rest,
  // the one with the most such pairs first.
  std::vector<grouping::Cluster> list;
  for (auto& cluster : engine) {
    // Counts again after each removal, because taking one member out can settle the conflicts of
    // others. With cannot pairs a-b and a-c in the cluster a, b, c, a counts 2 and leaves, and b
    // and c stay together. On a tie the earlier member leaves.
    for (;;) {
      std::vector<size_t> flagged;
      for (size_t m = 0; m < cluster.size(); ++m)
        if (cannot_keys.contains(cluster[m].key)) flagged.push_back(m);
      size_t best = 0, best_count = 0;
      for (size_t p : flagged) {
        size_t count = 0;
        for (size_t q : flagged)
          if (q != p && links.is_cannot(cluster[p].key, cluster[q].key)) ++count;
        if (count > best_count) best = p, best_count = count;
      }
      if (best_count == 0) break;
      grouping::ClusterMember out = std::move(cluster[best]);
      cluster.erase(cluster.begin() + static_cast<ptrdiff_t>(best));
      // The engine's confidence and tier belonged to the cluster the member has just left.
      out.confidence = 0;
      out.tier = grouping::Tier::Unsure;
      list.push_back({std::move(out)});
    }
    if (!cluster.empty()) list.push_back(std::move(cluster));
  }

  // 2. Merge clusters that split a must pair, unless a cannot pair lies across them.
  std::unordered_map<std::string, std::vector<size_t>> holders;  // key -> clusters holding it, ascending
  for (size_t c = 0; c < list.size(); ++c)
    for (const auto& m : list[c]) {
      auto& h = holders[m.key];
      if (h.empty() || h.back() != c) h.push_back(c);
    }
  std::vector<bool> removed(list.size(), false);
  auto cannot_between = [&](const grouping::Cluster& x, const grouping::Cluster& y) {
    for (const auto& mx : x) {
      if (!cannot_keys.contains(mx.key)) continue;
      for (const auto& my : y)
        if (links.is_cannot(mx.key, my.key)) return true;
    }
    return false;
  };
  for (const auto& [a, b] : in.constraints.must_link) {
    auto ha = holders.find(a), hb = holders.find(b);
    if (ha == holders.end() || hb == holders.end()) continue;
    // A key may sit in several clusters; the one with the lowest index is used.
    const size_t first = ha->second.front(), second = hb->second.front();
    if (first == second || cannot_between(list[first], list[second])) continue;
    // Updates holders as members move, so a later must pair finds the merged cluster. If a key was
    // in both, its list 0, 1 becomes 0, 0 and then just 0.
    for (auto& m : list[second]) {
      auto& h = holders[m.key];
      std::replace(h.begin(), h.end(), second, first);
      std::sort(h.begin(), h.end());
      h.erase(std::unique(h.begin(), h.end()), h.end());
      list[first].push_back(std::move(m));
    }
    // Emptied but left in place, since erasing it would shift the indices stored in holders.
    list[second].clear();
    removed[second] = true;
  }

  // 3. Drop the emptied clusters.
  std::vector<grouping::Cluster> out;
  out.reserve(list.size());
  for (size_t c = 0; c < list.size(); ++c)
    if (!removed[c] && !list[c].empty()) out.push_back(std::move(list[c]));

  // 4. Assets the engine left out, alone.
  for (const auto& a : in.assets) {
    if (holders.contains(a.key)) continue;
    grouping::ClusterMember m;
    m.key = a.key;
    m.tier = grouping::Tier::Unsure;
    out.push_back({std::move(m)});
  }

  // 5. Keys that were never asked about.
  std::erase_if(out, [&](const grouping::Cluster& c) {
    return std::none_of(c.begin(), c.end(), [&](const grouping::ClusterMember& m) { return in.index.contains(m.key); });
  });
  // Clusters without a known key are already gone, so this leaves at least one member in each.
  for (auto& c : out) std::erase_if(c, [&](const grouping::ClusterMember& m) { return !in.index.contains(m.key); });
  return out;
}

// With no assets the engine is not called at all.
std::vector<grouping::Cluster> cluster_assets(const EngineInputs& inputs, const LinkGroups& links,
                                              const ClusteringEngine& engine) {
  if (inputs.assets.empty()) return {};
  return repair_clusters(engine.cluster(inputs.assets, inputs.pairs, inputs.constraints), inputs, links);
}

}  // namespace vantry_core
