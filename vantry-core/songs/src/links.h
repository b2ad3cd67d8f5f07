#pragma once
// Must and cannot links between assets, from identical audio and from the
// user's decisions, resolved with the newest decision winning; the engine's
// clustering of the assets that are not set aside; and the repair of its
// clusters so that the links hold.

#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "grouping/cluster.h"
#include "vantry_songs/song_organisation.h"
#include "grouping_inputs.h"
#include "set_aside.h"

namespace vantry_core {

enum class LinkKind { Must, Cannot };

struct LinkConstraint {
  std::string a;
  LinkKind kind = LinkKind::Must;
  std::string b;
  bool operator==(const LinkConstraint&) const = default;
};

// Identical audio first (a must link from the first asset of each hash to
// every other), then every decision's links in stored order.
std::vector<LinkConstraint> collect_link_constraints(std::span<const GroupingAsset> assets,
                                                     std::span<const DecisionRow> decisions);

// Union-find over asset keys, built from the constraints newest first: a
// cannot link survives unless newer must links already joined the two, a
// must link joins unless a newer cannot link lies across the two groups.
class LinkGroups {
 public:
  void resolve(const LinkConstraint& c);

  // The groups in the order their roots first appeared, members in joining order.
  std::vector<std::vector<std::string>> groups() const;
  // Ordered pairs that must not share a cluster.
  const std::set<std::pair<std::string, std::string>>& cannot() const { return cannot_; }
  bool is_cannot(const std::string& a, const std::string& b) const;

 private:
  size_t enter(const std::string& key);
  size_t find(size_t x);
  bool cannot_across(size_t root_a, size_t root_b);

  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> keys_;
  std::vector<size_t> parent_;
  std::vector<std::vector<size_t>> members_;  // by root; empty once joined into another
  std::set<std::pair<std::string, std::string>> cannot_;
  // The cannot set by index, to test a must link without walking the groups.
  std::vector<std::pair<size_t, size_t>> cannot_index_;
};

// Walks the constraints from the last to the first.
LinkGroups resolve_link_constraints(std::span<const LinkConstraint> constraints);

// What the engine is given.
struct EngineInputs {
  std::vector<grouping::ClusterAsset> assets;  // not set aside, in list order
  std::unordered_map<std::string, size_t> index;
  grouping::PairScoreMap pairs;  // i < j, p > 0, ascending
  grouping::ClusterConstraints constraints;  // both lists sorted
};

// The pairs go into `pairs`, emptied first (its room is kept).
EngineInputs engine_inputs(std::span<const GroupingAsset> assets, const SetAsideMap& set_aside,
                           const KeyPairScores& scores, const LinkGroups& links, grouping::PairScoreMap pairs = {});

// The engine's clusters after the repair: cannot pairs split out, clusters
// that split a must pair merged, assets the engine left out added alone,
// keys the engine made up dropped. The engine is not called without assets.
std::vector<grouping::Cluster> cluster_assets(const EngineInputs& inputs, const LinkGroups& links,
                                              const ClusteringEngine& engine);

// The repair alone, on the engine's result.
std::vector<grouping::Cluster> repair_clusters(std::vector<grouping::Cluster> clusters, const EngineInputs& inputs,
                                               const LinkGroups& links);

}  // namespace vantry_core
