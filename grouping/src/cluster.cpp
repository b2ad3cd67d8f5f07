#include "grouping/cluster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cluster_layout.h"

namespace grouping {

void PairScoreMap::insert(std::size_t i, std::size_t j, float p) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (i > kMax || j > kMax) return;
  entries_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), p});
}

namespace detail {
namespace {

using Index = std::uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();

// Fixed rules of the grouping, not model parameters.
constexpr float kLongFileSeconds = 600.0f;
constexpr float kLongFileRatio = 1.5f;
constexpr float kSetMatchP = 0.5f;

// A long file (a set, a mix) and a much shorter one are never versions of one
// song, however much material they share.
bool spans_set(float longer, float shorter) {
  return longer > kLongFileSeconds && longer > kLongFileRatio * shorter;
}

bool duration_blocked(float a, float b) { return spans_set(std::max(a, b), std::min(a, b)); }

float clean_p(float p) {
  if (!std::isfinite(p) || p < 0.0f) return 0.0f;
  return std::min(p, 1.0f);
}

bool pair_less(const ScoredPair& x, const ScoredPair& y) {
  if (x.i != y.i) return x.i < y.i;
  return x.j < y.j;
}

// True when the entries can serve as the pair list as they are: each pair
// once, lower index first, ascending, p already in [0, 1]. That is what the
// regroup pass inserts, and it spares a copy of every pair in the library.
bool is_clean_pair_list(std::span<const ScoredPair> entries, Index n) {
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const ScoredPair& e = entries[k];
    if (!(e.i < e.j && e.j < n && e.p >= 0.0f && e.p <= 1.0f)) return false;
    if (k > 0 && !pair_less(entries[k - 1], e)) return false;
  }
  return true;
}

std::vector<ScoredPair> clean_pair_list(std::span<const ScoredPair> entries, Index n) {
  std::vector<ScoredPair> list;
  list.reserve(entries.size());
  for (const ScoredPair& e : entries) {
    if (e.i == e.j || e.i >= n || e.j >= n) continue;
    list.push_back({std::min(e.i, e.j), std::max(e.i, e.j), clean_p(e.p)});
  }
  // p is never NaN here, so < is a total order on it; the lowest p of a pair
  // comes first and is the one kept.
  std::sort(list.begin(), list.end(), [](const ScoredPair& x, const ScoredPair& y) {
    if (x.i != y.i) return x.i < y.i;
    if (x.j != y.j) return x.j < y.j;
    return x.p < y.p;
  });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const ScoredPair& x, const ScoredPair& y) { return x.i == y.i && x.j == y.j; }),
             list.end());
  return list;
}

// Appends `from` to the sorted list `into`, keeping it sorted, and empties `from`.
void merge_members(std::vector<Index>& into, std::vector<Index>& from) {
  const auto mid = static_cast<std::ptrdiff_t>(into.size());
  into.insert(into.end(), from.begin(), from.end());
  std::inplace_merge(into.begin(), into.begin() + mid, into.end());
  std::vector<Index>().swap(from);
}

// Sums of edge weights between clusters, symmetric. Dense is a triangular
// table of every cluster pair, which beats per-cluster hash maps in both time
// and memory once most pairs are scored (the usual case: the library scores
// every pair). A present link always has a positive sum, so in the table a
// zero means "no link". Row i of the table holds the pairs (i, j > i), so a
// pass over pairs sorted by (i, j) walks it in order.
//
// The result never depends on the order in which neighbours are visited:
// each visit updates one independent sum or queues one candidate, and the
// merge queue orders candidates totally.
class LinkSums {
 public:
  LinkSums(Index n, bool dense) : n_(n), dense_(dense && n >= 2) {
    if (dense_) {
      row_.resize(n);
      std::size_t offset = 0;
      for (Index i = 0; i < n; ++i) {
        row_[i] = offset;
        offset += n - 1 - i;
      }
      tri_.assign(offset, 0.0);
      alive_.assign(n, 1);
    } else {
      maps_.resize(n);
    }
  }

  void add(Index a, Index b, double w) {
    if (dense_) {
      tri_[cell(a, b)] += w;
    } else {
      maps_[a][b] += w;
      maps_[b][a] += w;
    }
  }

  // Calls f(k, sum) for every cluster k linked with a.
  template <class F>
  void for_each(Index a, F&& f) const {
    if (!dense_) {
      for (const auto& [k, s] : maps_[a]) f(k, s);
      return;
    }
    // A cluster merged away has no links left, so its cells need no look.
    for (Index k = 0; k < a; ++k) {
      if (!alive_[k]) continue;
      const double s = tri_[row_[k] + (a - k - 1)];
      if (s > 0.0) f(k, s);
    }
    for_each_above(a, f);
  }

  // The same for the clusters k > a only.
  template <class F>
  void for_each_above(Index a, F&& f) const {
    if (!dense_) {
      for (const auto& [k, s] : maps_[a]) {
        if (k > a) f(k, s);
      }
      return;
    }
    const std::size_t row = row_[a] - (a + 1);  // cell (a, k) is row + k
    for (Index k = a + 1; k < n_; ++k) {
      const double s = tri_[row + k];
      if (s > 0.0) f(k, s);
    }
  }

  // Moves b's links onto a: a's link with every neighbour k of b grows by
  // b's sum with k; b is left with none, and the link between a and b goes.
  void absorb(Index a, Index b) {
    if (!dense_) {
      auto old = std::exchange(maps_[b], {});
      maps_[a].erase(b);
      for (const auto& [k, s] : old) {
        if (k == a) continue;
        maps_[k].erase(b);
        maps_[a][k] += s;
        maps_[k][a] += s;
      }
      return;
    }
    alive_[b] = 0;
    for (Index k = 0; k < n_; ++k) {
      if (k == a || k == b || !alive_[k]) continue;
      double& from = tri_[cell(b, k)];
      if (from > 0.0) {
        tri_[cell(a, k)] += from;
        from = 0.0;
      }
    }
    tri_[cell(a, b)] = 0.0;
  }

 private:
  std::size_t cell(Index a, Index b) const {
    if (a > b) std::swap(a, b);
    return row_[a] + (b - a - 1);
  }

  Index n_;
  bool dense_;
  std::vector<std::size_t> row_;  // where row i of the table starts
  std::vector<double> tri_;
  std::vector<char> alive_;
  std::vector<std::unordered_map<Index, double>> maps_;
};

// Which clusters may never be merged by similarity. Forbidden links are few
// and kept as sets. Duration blocks are implied rather than stored: two
// clusters hold a duration-blocked pair of members exactly when the longest
// member of one and the shortest of the other are such a pair, so a cluster
// keeps just those two durations. A duration that is not a number blocks
// nothing and is left out.
class Blocks {
 public:
  explicit Blocks(Index n)
      : forbidden_(n),
        longest_(n, -std::numeric_limits<float>::infinity()),
        shortest_(n, std::numeric_limits<float>::infinity()) {}

  void add_member(Index c, float duration_s) {
    if (std::isnan(duration_s)) return;
    longest_[c] = std::max(longest_[c], duration_s);
    shortest_[c] = std::min(shortest_[c], duration_s);
  }

  void forbid(Index a, Index b) {
    forbidden_[a].insert(b);
    forbidden_[b].insert(a);
  }

  bool blocked(Index a, Index b) const {
    return spans_set(longest_[a], shortest_[b]) || spans_set(longest_[b], shortest_[a]) || forbidden_[a].contains(b);
  }

  // b's blocks become a's.
  void absorb(Index a, Index b) {
    longest_[a] = std::max(longest_[a], longest_[b]);
    shortest_[a] = std::min(shortest_[a], shortest_[b]);
    for (Index k : std::exchange(forbidden_[b], {})) {
      if (k == a) continue;
      forbidden_[k].erase(b);
      forbidden_[k].insert(a);
      forbidden_[a].insert(k);
    }
    forbidden_[a].erase(b);
  }

 private:
  std::vector<std::unordered_set<Index>> forbidden_;
  std::vector<float> longest_;
  std::vector<float> shortest_;
};

// A candidate merge of cluster b into cluster a (a < b), valid while both
// clusters still carry the stamps it was made with.
struct Candidate {
  double average;
  Index a;
  Index b;
  std::uint32_t stamp_a;
  std::uint32_t stamp_b;
};

// Queue order: higher average first, then lower a, lower b, lower stamps.
// Averages are finite and positive, so < orders them totally.
struct ComesLater {
  bool operator()(const Candidate& x, const Candidate& y) const {
    if (x.average != y.average) return x.average < y.average;
    if (x.a != y.a) return x.a > y.a;
    if (x.b != y.b) return x.b > y.b;
    if (x.stamp_a != y.stamp_a) return x.stamp_a > y.stamp_a;
    return x.stamp_b > y.stamp_b;
  }
};

}  // namespace

std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model,
                                      LinkLayout layout) {
  std::vector<Cluster> out;
  const auto n = static_cast<Index>(assets.size());
  if (n == 0) return out;

  auto silent = [&](Index i) { return assets[i].silent; };
  auto blocked_by_duration = [&](Index i, Index j) {
    return duration_blocked(assets[i].duration_s, assets[j].duration_s);
  };

  // Keys are unique by contract; should one repeat, its first asset counts.
  std::unordered_map<std::string_view, Index> index_of;
  index_of.reserve(n);
  for (Index i = 0; i < n; ++i) index_of.emplace(assets[i].key, i);
  // The two assets a key pair names, lower index first, or none.
  auto resolve = [&](const std::pair<std::string, std::string>& kp) -> std::optional<std::pair<Index, Index>> {
    const auto a = index_of.find(kp.first);
    const auto b = index_of.find(kp.second);
    if (a == index_of.end() || b == index_of.end() || a->second == b->second) return std::nullopt;
    return std::pair{std::min(a->second, b->second), std::max(a->second, b->second)};
  };

  // Pair list, sorted by (i, j), each pair once.
  std::vector<ScoredPair> owned_list;
  std::span<const ScoredPair> list = pairs.entries();
  if (!is_clean_pair_list(list, n)) {
    owned_list = clean_pair_list(list, n);
    list = owned_list;
  }
  auto pair_p = [&](Index i, Index j) -> float {
    const ScoredPair probe{std::min(i, j), std::max(i, j), 0.0f};
    const auto it = std::lower_bound(list.begin(), list.end(), probe, pair_less);
    return (it != list.end() && it->i == probe.i && it->j == probe.j) ? it->p : 0.0f;
  };
  // Weight of an edge in the linkage: silent assets and long sets paired with
  // much shorter files take no part.
  auto weight = [&](const ScoredPair& e) -> float {
    if (silent(e.i) || silent(e.j) || blocked_by_duration(e.i, e.j)) return 0.0f;
    return e.p;
  };

  std::vector<std::pair<Index, Index>> cannot;
  for (const auto& kp : constraints.cannot_link) {
    if (auto ij = resolve(kp)) cannot.push_back(*ij);
  }
  std::sort(cannot.begin(), cannot.end());
  cannot.erase(std::unique(cannot.begin(), cannot.end()), cannot.end());
  auto is_cannot = [&](Index i, Index j) { return std::binary_search(cannot.begin(), cannot.end(), std::pair{i, j}); };

  // Forced links. Union by lower root, so a component's root is its lowest index.
  std::vector<Index> parent(n);
  std::iota(parent.begin(), parent.end(), Index{0});
  std::vector<std::vector<Index>> members(n);
  for (Index i = 0; i < n; ++i) members[i] = {i};
  auto find = [&](Index x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const auto& kp : constraints.must_link) {
    const auto ij = resolve(kp);
    if (!ij) continue;
    const Index ra = find(ij->first);
    const Index rb = find(ij->second);
    if (ra == rb) continue;
    const Index lo = std::min(ra, rb);
    const Index hi = std::max(ra, rb);
    merge_members(members[lo], members[hi]);
    parent[hi] = lo;
  }

  std::vector<Index> root(n);
  std::vector<char> alive(n);
  std::vector<double> size(n);
  for (Index i = 0; i < n; ++i) {
    root[i] = find(i);
    alive[i] = root[i] == i;
    size[i] = static_cast<double>(members[i].size());
  }
  // A cluster holding a silent asset keeps its forced members only.
  std::vector<char> frozen(n, 0);
  for (Index i = 0; i < n; ++i) {
    if (silent(i)) frozen[root[i]] = 1;
  }

  std::size_t edges = 0;
  for (const ScoredPair& e : list) {
    if (weight(e) > 0.0f && root[e.i] != root[e.j]) ++edges;
  }
  bool dense = layout == LinkLayout::Dense;
  if (layout == LinkLayout::Automatic) {
    dense = static_cast<std::uint64_t>(edges) * 16 >= static_cast<std::uint64_t>(n) * n;
  }
  LinkSums links(n, dense);
  for (const ScoredPair& e : list) {
    const float w = weight(e);
    if (w > 0.0f && root[e.i] != root[e.j]) links.add(root[e.i], root[e.j], static_cast<double>(w));
  }

  Blocks blocks(n);
  for (Index i = 0; i < n; ++i) blocks.add_member(root[i], assets[i].duration_s);
  for (const auto& [i, j] : cannot) {
    if (root[i] != root[j]) blocks.forbid(root[i], root[j]);
  }

  const double merge_threshold = static_cast<double>(model.merge_threshold);
  const double sure_level = static_cast<double>(model.sure_level);
  std::vector<std::uint32_t> stamp(n, 0);
  std::priority_queue<Candidate, std::vector<Candidate>, ComesLater> queue;
  for (Index a = 0; a < n; ++a) {
    if (!alive[a] || frozen[a]) continue;
    links.for_each_above(a, [&](Index b, double s) {
      if (frozen[b] || blocks.blocked(a, b)) return;
      const double average = s / (size[a] * size[b]);
      if (average >= merge_threshold) queue.push({average, a, b, 0, 0});
    });
  }

  // For every asset, the size of its cluster when the merges first fall
  // below the sure level; empty until then.
  std::vector<Index> sure_size;
  auto take_sizes = [&] {
    sure_size.assign(n, 0);
    for (Index c = 0; c < n; ++c) {
      if (!alive[c]) continue;
      for (Index m : members[c]) sure_size[m] = static_cast<Index>(members[c].size());
    }
  };

  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    const Index a = c.a;
    const Index b = c.b;
    if (!alive[a] || !alive[b] || stamp[a] != c.stamp_a || stamp[b] != c.stamp_b || frozen[a] || frozen[b] ||
        blocks.blocked(a, b)) {
      continue;
    }
    if (c.average < sure_level && sure_size.empty()) take_sizes();

    merge_members(members[a], members[b]);
    size[a] += size[b];
    alive[b] = 0;
    ++stamp[a];
    links.absorb(a, b);
    blocks.absorb(a, b);

    links.for_each(a, [&](Index k, double s) {
      if (frozen[k] || blocks.blocked(a, k)) return;
      const double average = s / (size[a] * size[k]);
      if (average >= merge_threshold) {
        const Index lo = std::min(a, k);
        const Index hi = std::max(a, k);
        queue.push({average, lo, hi, stamp[lo], stamp[hi]});
      }
    });
  }
  // No merge below the sure level: the final partition is the sure one.
  if (sure_size.empty()) take_sizes();

  // Best partners (for suggestions) and set counts, in pair-list order.
  std::vector<float> best_p(n, 0.0f);
  std::vector<Index> best(n, kNone);
  std::vector<std::uint32_t> set_count(n, 0);
  auto offer = [&](Index x, Index partner, float w) {
    if (w > best_p[x] || (w == best_p[x] && partner < best[x])) {
      best_p[x] = w;
      best[x] = partner;
    }
  };
  for (const ScoredPair& e : list) {
    if (e.p >= kSetMatchP && blocked_by_duration(e.i, e.j)) {
      ++set_count[assets[e.i].duration_s >= assets[e.j].duration_s ? e.i : e.j];
    }
    if (!cannot.empty() && is_cannot(e.i, e.j)) continue;
    const float w = weight(e);
    if (w > 0.0f) {
      offer(e.i, e.j, w);
      offer(e.j, e.i, w);
    }
  }

  const float suggest_floor = model.suggest_floor;
  auto affinity = [&](Index x, Index c) -> float {
    if (root[x] == root[c]) return 1.0f;
    if (silent(x) || silent(c) || blocked_by_duration(x, c)) return 0.0f;
    return pair_p(x, c);
  };
  for (Index a = 0; a < n; ++a) {
    if (!alive[a]) continue;
    const std::vector<Index>& group = members[a];
    Cluster& cluster = out.emplace_back();
    cluster.reserve(group.size());
    for (Index x : group) {
      ClusterMember& m = cluster.emplace_back();
      m.key = assets[x].key;
      if (silent(x)) {
        m.note = "silent";
      } else if (set_count[x] >= 1) {
        m.note = "set: contains material matching " + std::to_string(set_count[x]) + " files";
      }
      if (group.size() >= 2) {
        float sum = 0.0f;
        for (Index c : group) {
          if (c != x) sum += affinity(x, c);
        }
        m.confidence = sum / static_cast<float>(group.size() - 1);
        m.tier = sure_size[x] >= 2 ? Tier::Sure : Tier::Probably;
      } else {
        m.tier = Tier::Unsure;
        m.confidence = 1.0f - best_p[x];
        if (best[x] != kNone && !silent(x) && best_p[x] >= suggest_floor) {
          m.suggest_key = assets[best[x]].key;
          m.suggest_p = best_p[x];
        }
      }
    }
  }
  return out;
}

}  // namespace detail

std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model) {
  return detail::cluster_versions(assets, pairs, constraints, model, detail::LinkLayout::Automatic);
}

}  // namespace grouping
