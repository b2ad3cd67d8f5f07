#pragma once
// How the clustering holds the link sums between clusters. Both layouts give
// the same result; tests force each one to check that they do.

#include <span>
#include <vector>

#include "grouping/cluster.h"

namespace grouping::detail {

enum class LinkLayout {
  Automatic,  // dense when the pairs cover enough of the n x n table
  Sparse,     // one hash map per cluster
  Dense,      // one triangular table of all cluster pairs
};

std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model,
                                      LinkLayout layout, ClusterTables* tables = nullptr);

}  // namespace grouping::detail
