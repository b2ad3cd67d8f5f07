#pragma once
// Clustering of analysed assets into songs.
//
// Average-linkage agglomeration over pair probabilities, with hard rules laid
// over it: links the user forced are always together; links the user forbade,
// and a long file paired with a much shorter one, are never joined by
// similarity; a silent asset is never joined by similarity. The partition
// reached when merges first fall below the sure level decides which members
// are sure and which only probably belong.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "grouping/model.h"
#include "grouping/tier.h"

namespace grouping {

// One asset to cluster. Its position in the input array is its index, and
// that order decides every tie-break and the order of the output.
struct ClusterAsset {
  std::string key;  // unique within the array
  float duration_s = 0.0f;
  bool silent = false;
};

// One scored pair of asset indices.
struct ScoredPair {
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  float p = 0.0f;

  bool operator==(const ScoredPair&) const = default;
};

// Probabilities that two assets are versions of one song, by index pair. An
// absent pair means p = 0. Held as a flat list because a library scores every
// pair: a node-based map would cost several times the memory.
//
// Anything may be inserted; the clustering reads each pair as (lower, higher),
// ignores pairs with i == j or an index not below the asset count, counts a
// non-finite p as 0, clamps p into [0, 1], and of a pair inserted more than
// once (in either order) uses the lowest p. Inserting pairs with i < j in
// ascending order, each once, is the cheapest form.
class PairScoreMap {
 public:
  // An index above the 32-bit range names no asset and is dropped.
  void insert(std::size_t i, std::size_t j, float p) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (i > kMax || j > kMax) return;
    const ScoredPair e{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), p};
    if (cheapest_) note(e);
    entries_.push_back(e);
  }
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Empties the map and keeps its room.
  void clear() {
    entries_.clear();
    cheapest_ = true;
    top_ = 0;
  }
  std::size_t capacity() const { return entries_.capacity(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // In insertion order.
  std::span<const ScoredPair> entries() const { return entries_; }

 private:
  friend struct PairScoreMapAccess;
  // Whether the entries are still in the cheapest form, kept as they come
  // so that the clustering need not check every pair again.
  void note(const ScoredPair& e) {
    const bool after = entries_.empty() || entries_.back().i < e.i ||
                       (entries_.back().i == e.i && entries_.back().j < e.j);
    cheapest_ = e.i < e.j && e.p >= 0.0f && e.p <= 1.0f && after;
    top_ = std::max(top_, e.j);
  }

  std::vector<ScoredPair> entries_;
  bool cheapest_ = true;    // every entry has i < j, p in [0, 1] and follows the one before
  std::uint32_t top_ = 0;   // the highest j, while cheapest_ holds
};

// Pairs of asset keys. A pair naming a key that is not in the asset array, or
// naming the same asset twice, is ignored; the order of the lists does not
// matter.
struct ClusterConstraints {
  std::vector<std::pair<std::string, std::string>> must_link;    // always together
  std::vector<std::pair<std::string, std::string>> cannot_link;  // never joined by similarity
};

struct ClusterMember {
  std::string key;
  // Only a lone asset carries a suggestion: the asset it most likely belongs
  // with and their p. suggest_p is 0 whenever suggest_key is absent.
  std::optional<std::string> suggest_key;
  float suggest_p = 0.0f;
  // "silent", or "set: contains material matching {n} files" for a long file
  // that holds the material of n shorter ones.
  std::optional<std::string> note;
  float confidence = 0.0f;  // in [0, 1]
  Tier tier = Tier::Unsure;

  bool operator==(const ClusterMember&) const = default;
};

using Cluster = std::vector<ClusterMember>;

// Memory one clustering leaves to the next: the table of link sums (8 bytes
// for every pair of clusters once most pairs are scored), kept between
// calls, so a library's next pass clears it in one sweep instead of
// allocating it (new pages cost the kernel a clearing and a fault apiece).
// Holds nothing until a clustering used it; may be used by one call at a time.
class ClusterTables {
 public:
  ClusterTables();
  ~ClusterTables();
  ClusterTables(ClusterTables&&) noexcept;
  ClusterTables& operator=(ClusterTables&&) noexcept;

  std::size_t held_bytes() const;

 private:
  friend struct ClusterTablesAccess;
  std::vector<double> link_sums_;  // what the last call left
};

// Groups the assets into songs. Every asset appears in exactly one cluster,
// exactly once. Clusters come in the order of their lowest-indexed member,
// members in index order. A cluster of two or more has tier sure or probably
// and no suggestions; a lone asset has tier unsure.
//
// Reads model.sure_level, model.merge_threshold and model.suggest_floor only.
// Never fails; pure, so it may run on any thread. The result depends on the
// inputs alone, not on the order of the pair entries or constraint lists.
// At most 2^32 - 1 assets.
std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model);
// The same, with the tables a previous call left (the result is the same
// whatever they held before).
std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model,
                                      ClusterTables& tables);

}  // namespace grouping
