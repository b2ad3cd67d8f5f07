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

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace grouping {

// The kept tables' and the pair map's insides, for the clustering below.
struct ClusterTablesAccess {
  static std::vector<double>& link_sums(ClusterTables& t) { return t.link_sums_; }
};

struct PairScoreMapAccess {
  // True when the entries can serve as the pair list as they are: each pair
  // once, lower index first, ascending, p already in [0, 1], every index
  // below n. That is what the regroup pass inserts, and it spares a copy of
  // every pair in the library.
  static bool is_clean(const PairScoreMap& m, std::uint32_t n) { return m.cheapest_ && (m.empty() || m.top_ < n); }
};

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

// The merges walk columns of the link table, a page apart per cell; with
// small pages nearly every cell costs a TLB miss. Only a hint: the memory
// and its contents are the same either way.
void prefer_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef __linux__
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t lo = (base + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t hi = (base + bytes) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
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
  // alive[c] tells whether cluster c takes part at all.
  // A dense table comes out of `spare` when it is large enough.
  LinkSums(Index n, bool dense, const std::vector<char>& alive, std::vector<double>* spare)
      : n_(n), dense_(dense && n >= 2) {
    if (dense_) {
      // Row i starts at cell offset(i) = base_[i] + i + 1, so cell (i, j > i) is base_[i] + j
      // (unsigned arithmetic: base_[0] wraps, the sum does not).
      base_.resize(n);
      std::size_t offset = 0;
      for (Index i = 0; i < n; ++i) {
        base_[i] = offset - (std::size_t{i} + 1);
        offset += n - 1 - i;
      }
      if (spare && spare->capacity() >= offset) {
        tri_ = std::move(*spare);
        // What the last clustering left: a merge leaves the merged-away
        // cluster's cells as they are, and clearing the table in one sweep
        // costs less than clearing them cell by cell across its columns.
        std::fill(tri_.begin(), tri_.begin() + static_cast<std::ptrdiff_t>(std::min(tri_.size(), offset)), 0.0);
        tri_.resize(offset);  // cells past the old size come in zeroed
      } else {
        // A kept table has room for a few more assets: a library grows one
        // export at a time, and each would otherwise cost a new table.
        const std::size_t room = spare ? cells_for(std::size_t{n} + n / 16 + 16) : offset;
        if (spare) std::vector<double>().swap(*spare);
        tri_.reserve(room);
        prefer_huge_pages(tri_.data(), room * sizeof(double));
        tri_.assign(offset, 0.0);
      }
      for (Index i = 0; i < n; ++i) {
        if (alive[i]) live_.push_back(i);
      }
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

  // Calls f(k, sum) for every cluster k > a linked with a.
  template <class F>
  void for_each_above(Index a, F&& f) const {
    if (!dense_) {
      for (const auto& [k, s] : maps_[a]) {
        if (k > a) f(k, s);
      }
      return;
    }
    const double* row = tri_.data() + base_[a];  // cell (a, k) is row[k]
    for (Index k = a + 1; k < n_; ++k) {
      const double s = row[k];
      if (s > 0.0) f(k, s);
    }
  }

  // Moves b's links onto a: a's link with every neighbour k of b grows by
  // b's sum with k; b is left with none, and the link between a and b goes.
  // Then calls f(k, sum) for every cluster k linked with a.
  //
  // In the table most of a's and b's cells lie in columns, a cache miss
  // apiece, so both jobs share one walk over the live clusters, and the
  // cells are fetched a few clusters ahead. b's cells are only read: no
  // walk visits a merged-away cluster again.
  template <class F>
  void absorb(Index a, Index b, F&& f) {
    if (!dense_) {
      auto old = std::exchange(maps_[b], {});
      maps_[a].erase(b);
      for (const auto& [k, s] : old) {
        if (k == a) continue;
        maps_[k].erase(b);
        maps_[a][k] += s;
        maps_[k][a] += s;
      }
      for (const auto& [k, s] : maps_[a]) f(k, s);
      return;
    }
    live_.erase(std::lower_bound(live_.begin(), live_.end(), b));
    double* const cells = tri_.data();
    const std::size_t base_a = base_[a];
    const std::size_t base_b = base_[b];
    // The live clusters below a, between a and b, and above b: cell (a, k)
    // and cell (b, k) are column cells of row k below a cluster and row
    // cells above it. The column cells are fetched a few clusters ahead.
    const Index* const live = live_.data();
    const std::size_t at_a = static_cast<std::size_t>(std::lower_bound(live_.begin(), live_.end(), a) - live_.begin());
    const std::size_t past_b = static_cast<std::size_t>(std::lower_bound(live_.begin(), live_.end(), b) - live_.begin());
    constexpr std::size_t kAhead = 32;
    auto visit = [&](Index k, std::size_t cell_a, std::size_t cell_b) {
      double& to = cells[cell_a];
      to += cells[cell_b];  // adding a zero changes nothing: sums are never negative
      if (to > 0.0) f(k, to);
    };
    for (std::size_t x = 0; x < at_a; ++x) {
      if (x + kAhead < at_a) {
        const std::size_t ahead = base_[live[x + kAhead]];
        __builtin_prefetch(cells + ahead + b, 0);
        __builtin_prefetch(cells + ahead + a, 1);
      }
      const Index k = live[x];
      visit(k, base_[k] + a, base_[k] + b);
    }
    for (std::size_t x = at_a + 1; x < past_b; ++x) {
      if (x + kAhead < past_b) __builtin_prefetch(cells + base_[live[x + kAhead]] + b, 0);
      const Index k = live[x];
      visit(k, base_a + k, base_[k] + b);
    }
    for (std::size_t x = past_b; x < live_.size(); ++x) {
      const Index k = live[x];
      visit(k, base_a + k, base_b + k);
    }
  }

  // Hands the table to `spare` for the next clustering.
  void give_back(std::vector<double>& spare) {
    if (dense_) spare = std::move(tri_);
  }

 private:
  static std::size_t cells_for(std::size_t n) { return n * (n - 1) / 2; }

  std::size_t cell(Index a, Index b) const {
    if (a > b) std::swap(a, b);
    return base_[a] + b;
  }

  Index n_;
  bool dense_;
  std::vector<std::size_t> base_;  // cell (i, j > i) is base_[i] + j
  std::vector<double> tri_;
  std::vector<Index> live_;  // clusters not merged away, ascending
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
    return spans_set(longest_[a], shortest_[b]) || spans_set(longest_[b], shortest_[a]) ||
           (!forbidden_[a].empty() && forbidden_[a].contains(b));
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

// The stages of cluster_versions: the inputs read once, the partition the
// forced links make, the linkage, the agglomeration, then each asset's best
// partner and the output.

// The assets, their pair list (sorted by (i, j), each pair once) and the
// forbidden links, with the rules every stage reads.
class Inputs {
 public:
  Inputs(std::span<const ClusterAsset> assets, const PairScoreMap& pairs, const ClusterConstraints& constraints)
      : assets_(assets), n_(static_cast<Index>(assets.size())) {
    // Keys are unique by contract; should one repeat, its first asset counts.
    index_of_.reserve(n_);
    duration_.reserve(n_);
    silent_.reserve(n_);
    for (Index i = 0; i < n_; ++i) {
      index_of_.emplace(assets[i].key, i);
      duration_.push_back(assets[i].duration_s);
      silent_.push_back(assets[i].silent);
    }
    list_ = pairs.entries();
    if (!PairScoreMapAccess::is_clean(pairs, n_)) {
      owned_list_ = clean_pair_list(list_, n_);
      list_ = owned_list_;
    }
    for (const auto& kp : constraints.cannot_link) {
      if (auto ij = resolve(kp)) cannot_.push_back(*ij);
    }
    std::sort(cannot_.begin(), cannot_.end());
    cannot_.erase(std::unique(cannot_.begin(), cannot_.end()), cannot_.end());
  }

  Index size() const { return n_; }
  const ClusterAsset& asset(Index i) const { return assets_[i]; }
  std::span<const ScoredPair> pairs() const { return list_; }
  // Lower index first, each pair once, sorted.
  const std::vector<std::pair<Index, Index>>& cannot() const { return cannot_; }

  // The two assets a key pair names, lower index first, or none.
  std::optional<std::pair<Index, Index>> resolve(const std::pair<std::string, std::string>& kp) const {
    const auto a = index_of_.find(kp.first);
    const auto b = index_of_.find(kp.second);
    if (a == index_of_.end() || b == index_of_.end() || a->second == b->second) return std::nullopt;
    return std::pair{std::min(a->second, b->second), std::max(a->second, b->second)};
  }

  bool silent(Index i) const { return silent_[i]; }
  float duration(Index i) const { return duration_[i]; }
  bool blocked_by_duration(Index i, Index j) const { return duration_blocked(duration_[i], duration_[j]); }
  float pair_p(Index i, Index j) const {
    const ScoredPair probe{std::min(i, j), std::max(i, j), 0.0f};
    const auto it = std::lower_bound(list_.begin(), list_.end(), probe, pair_less);
    return (it != list_.end() && it->i == probe.i && it->j == probe.j) ? it->p : 0.0f;
  }
  // Weight of an edge in the linkage: silent assets and long sets paired with
  // much shorter files take no part.
  float weight(const ScoredPair& e) const {
    if (silent(e.i) || silent(e.j) || blocked_by_duration(e.i, e.j)) return 0.0f;
    return e.p;
  }

  // Calls f(i, row) for every run of pairs whose lower index is i, in list
  // order: the walks over the pairs read the lower asset's fields once a row.
  template <class F>
  void for_each_row(F&& f) const {
    for (auto it = list_.begin(); it != list_.end();) {
      const Index i = it->i;
      const auto end = std::partition_point(it, list_.end(), [i](const ScoredPair& e) { return e.i == i; });
      f(i, std::span<const ScoredPair>(it, end));
      it = end;
    }
  }

 private:
  std::span<const ClusterAsset> assets_;
  Index n_;
  std::unordered_map<std::string_view, Index> index_of_;
  // The assets' fields every pair reads, packed: the walks over the pairs
  // then keep them in the nearest cache.
  std::vector<float> duration_;
  std::vector<char> silent_;
  std::vector<ScoredPair> owned_list_;
  std::span<const ScoredPair> list_;
  std::vector<std::pair<Index, Index>> cannot_;
};

// Clusters by index of their lowest member; a cluster merged away is dead.
struct Partition {
  std::vector<Index> root;                  // each asset's cluster after the forced links
  std::vector<std::vector<Index>> members;  // sorted
  std::vector<char> alive;
  std::vector<double> size;
  std::vector<char> frozen;  // holds a silent asset: keeps its forced members only
};

// The clusters the forced links make. Union by lower root, so a component's
// root is its lowest index.
Partition forced_partition(const Inputs& in, const ClusterConstraints& constraints) {
  const Index n = in.size();
  std::vector<Index> parent(n);
  std::iota(parent.begin(), parent.end(), Index{0});
  Partition part;
  part.members.resize(n);
  for (Index i = 0; i < n; ++i) part.members[i] = {i};
  auto find = [&](Index x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const auto& kp : constraints.must_link) {
    const auto ij = in.resolve(kp);
    if (!ij) continue;
    const Index ra = find(ij->first);
    const Index rb = find(ij->second);
    if (ra == rb) continue;
    const Index lo = std::min(ra, rb);
    const Index hi = std::max(ra, rb);
    merge_members(part.members[lo], part.members[hi]);
    parent[hi] = lo;
  }

  part.root.resize(n);
  part.alive.resize(n);
  part.size.resize(n);
  for (Index i = 0; i < n; ++i) {
    part.root[i] = find(i);
    part.alive[i] = part.root[i] == i;
    part.size[i] = static_cast<double>(part.members[i].size());
  }
  part.frozen.assign(n, 0);
  for (Index i = 0; i < n; ++i) {
    if (in.silent(i)) part.frozen[part.root[i]] = 1;
  }
  return part;
}

// Each asset's most likely partner (for suggestions) and how many much
// shorter files a long one matches (for its set note), in pair-list order.
struct Partners {
  std::vector<float> best_p;
  std::vector<Index> best;
  std::vector<std::uint32_t> set_count;
};

// The link sums between the forced clusters, dense when the pairs cover
// enough of the n x n table (or as `layout` forces), and each asset's
// partners: one walk over the pairs does both.
LinkSums initial_links(const Inputs& in, const Partition& part, LinkLayout layout, std::vector<double>* spare,
                       Partners& partners) {
  const Index n = in.size();
  bool dense = layout == LinkLayout::Dense;
  if (layout == LinkLayout::Automatic) {
    // Counting stops once the edges are known to be enough.
    const std::uint64_t cells = static_cast<std::uint64_t>(n) * n;
    const std::uint64_t needed = cells / 16 + (cells % 16 != 0);  // edges * 16 >= n * n
    std::uint64_t edges = 0;
    for (const ScoredPair& e : in.pairs()) {
      if (edges >= needed) break;
      if (in.weight(e) > 0.0f && part.root[e.i] != part.root[e.j]) ++edges;
    }
    dense = edges >= needed;
  }
  LinkSums links(n, dense, part.alive, spare);
  Partners& out = partners;
  out = Partners{std::vector<float>(n, 0.0f), std::vector<Index>(n, kNone), std::vector<std::uint32_t>(n, 0)};
  // The weights in list order, as Inputs::weight gives them, go into the
  // sums. The list is sorted, so every asset is offered its partners in
  // ascending order (those below it in their rows, then its own row): of
  // equal best weights the first, the lowest partner, is kept with a plain
  // "greater". Both lists are sorted by (i, j), so one cursor finds the
  // cannot pairs, which are never suggested.
  const auto& cannot = in.cannot();
  std::size_t next_cannot = 0;
  in.for_each_row([&](Index i, std::span<const ScoredPair> row) {
    while (next_cannot < cannot.size() && cannot[next_cannot].first < i) ++next_cannot;
    const bool row_has_cannot = next_cannot < cannot.size() && cannot[next_cannot].first == i;
    const Index ri = part.root[i];
    const float di = in.duration(i);
    const bool silent_i = in.silent(i);
    float best_p = out.best_p[i];
    Index best = out.best[i];
    for (const ScoredPair& e : row) {
      const Index j = e.j;
      const float dj = in.duration(j);
      const bool blocked = duration_blocked(di, dj);
      if (blocked && e.p >= kSetMatchP) ++out.set_count[di >= dj ? i : j];
      if (silent_i || in.silent(j) || blocked || !(e.p > 0.0f)) continue;
      const Index rj = part.root[j];
      if (ri != rj) links.add(ri, rj, static_cast<double>(e.p));
      if (row_has_cannot) {
        while (next_cannot < cannot.size() && cannot[next_cannot] < std::pair{i, j}) ++next_cannot;
        if (next_cannot < cannot.size() && cannot[next_cannot] == std::pair{i, j}) continue;
      }
      if (e.p > best_p) best_p = e.p, best = j;
      if (e.p > out.best_p[j]) out.best_p[j] = e.p, out.best[j] = i;
    }
    out.best_p[i] = best_p;
    out.best[i] = best;
  });
  return links;
}

// The duration limits and forbidden links between the forced clusters.
Blocks initial_blocks(const Inputs& in, const Partition& part) {
  Blocks blocks(in.size());
  for (Index i = 0; i < in.size(); ++i) blocks.add_member(part.root[i], in.duration(i));
  for (const auto& [i, j] : in.cannot()) {
    if (part.root[i] != part.root[j]) blocks.forbid(part.root[i], part.root[j]);
  }
  return blocks;
}

// Average-linkage merges, best first, while the average reaches the merge
// threshold. Returns, for every asset, the size of its cluster when the
// merges first fell below the sure level (the final size if they never did).
std::vector<Index> agglomerate(Index n, Partition& part, LinkSums& links, Blocks& blocks,
                               const GroupingModel& model) {
  const double merge_threshold = static_cast<double>(model.merge_threshold);
  const double sure_level = static_cast<double>(model.sure_level);
  // A sum below floor * size_a * size_b can never average up to the
  // threshold: the margin is far wider than the rounding of the product and
  // the quotient. It spares a division for nearly every pair of clusters;
  // the sums that pass are divided and compared exactly as before.
  const double floor = merge_threshold * (1.0 - 0x1p-30);
  std::vector<std::uint32_t> stamp(n, 0);
  std::priority_queue<Candidate, std::vector<Candidate>, ComesLater> queue;
  for (Index a = 0; a < n; ++a) {
    if (!part.alive[a] || part.frozen[a]) continue;
    const double floor_a = floor * part.size[a];
    links.for_each_above(a, [&](Index b, double s) {
      if (s < floor_a * part.size[b] || part.frozen[b] || blocks.blocked(a, b)) return;
      const double average = s / (part.size[a] * part.size[b]);
      if (average >= merge_threshold) queue.push({average, a, b, 0, 0});
    });
  }

  std::vector<Index> sure_size;  // empty until the merges fall below the sure level
  auto take_sizes = [&] {
    sure_size.assign(n, 0);
    for (Index c = 0; c < n; ++c) {
      if (!part.alive[c]) continue;
      for (Index m : part.members[c]) sure_size[m] = static_cast<Index>(part.members[c].size());
    }
  };

  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    const Index a = c.a;
    const Index b = c.b;
    if (!part.alive[a] || !part.alive[b] || stamp[a] != c.stamp_a || stamp[b] != c.stamp_b || part.frozen[a] ||
        part.frozen[b] || blocks.blocked(a, b)) {
      continue;
    }
    if (c.average < sure_level && sure_size.empty()) take_sizes();

    merge_members(part.members[a], part.members[b]);
    part.size[a] += part.size[b];
    part.alive[b] = 0;
    ++stamp[a];
    blocks.absorb(a, b);  // before the links: their walk queues a's new candidates
    const double floor_a = floor * part.size[a];
    auto offer = [&](Index k, double s) {
      if (part.frozen[k] || blocks.blocked(a, k)) return;
      const double average = s / (part.size[a] * part.size[k]);
      if (average >= merge_threshold) {
        const Index lo = std::min(a, k);
        const Index hi = std::max(a, k);
        queue.push({average, lo, hi, stamp[lo], stamp[hi]});
      }
    };
    // The floor alone is checked for every live cluster; few sums pass it.
    links.absorb(a, b, [&](Index k, double s) {
      if (s >= floor_a * part.size[k]) offer(k, s);
    });
  }
  // No merge below the sure level: the final partition is the sure one.
  if (sure_size.empty()) take_sizes();
  return sure_size;
}

// The clusters in the order of their lowest member, with each member's
// note, confidence, tier and (for a lone asset) suggestion.
std::vector<Cluster> assemble(const Inputs& in, const Partition& part, std::span<const Index> sure_size,
                              const Partners& partners, const GroupingModel& model) {
  std::vector<Cluster> out;
  const float suggest_floor = model.suggest_floor;
  auto affinity = [&](Index x, Index c) -> float {
    if (part.root[x] == part.root[c]) return 1.0f;
    if (in.silent(x) || in.silent(c) || in.blocked_by_duration(x, c)) return 0.0f;
    return in.pair_p(x, c);
  };
  for (Index a = 0; a < in.size(); ++a) {
    if (!part.alive[a]) continue;
    const std::vector<Index>& group = part.members[a];
    Cluster& cluster = out.emplace_back();
    cluster.reserve(group.size());
    for (Index x : group) {
      ClusterMember& m = cluster.emplace_back();
      m.key = in.asset(x).key;
      if (in.silent(x)) {
        m.note = "silent";
      } else if (partners.set_count[x] >= 1) {
        m.note = "set: contains material matching " + std::to_string(partners.set_count[x]) + " files";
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
        m.confidence = 1.0f - partners.best_p[x];
        if (partners.best[x] != kNone && !in.silent(x) && partners.best_p[x] >= suggest_floor) {
          m.suggest_key = in.asset(partners.best[x]).key;
          m.suggest_p = partners.best_p[x];
        }
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model,
                                      LinkLayout layout, ClusterTables* tables) {
  if (assets.empty()) return {};
  const Inputs in(assets, pairs, constraints);
  Partition part = forced_partition(in, constraints);
  std::vector<double>* spare = tables ? &ClusterTablesAccess::link_sums(*tables) : nullptr;
  Partners partners;
  LinkSums links = initial_links(in, part, layout, spare, partners);
  Blocks blocks = initial_blocks(in, part);
  const std::vector<Index> sure_size = agglomerate(in.size(), part, links, blocks, model);
  if (spare) links.give_back(*spare);
  return assemble(in, part, sure_size, partners, model);
}

}  // namespace detail

ClusterTables::ClusterTables() = default;
ClusterTables::~ClusterTables() = default;
ClusterTables::ClusterTables(ClusterTables&&) noexcept = default;
ClusterTables& ClusterTables::operator=(ClusterTables&&) noexcept = default;
std::size_t ClusterTables::held_bytes() const { return link_sums_.capacity() * sizeof(double); }

std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model) {
  return detail::cluster_versions(assets, pairs, constraints, model, detail::LinkLayout::Automatic);
}

std::vector<Cluster> cluster_versions(std::span<const ClusterAsset> assets, const PairScoreMap& pairs,
                                      const ClusterConstraints& constraints, const GroupingModel& model,
                                      ClusterTables& tables) {
  return detail::cluster_versions(assets, pairs, constraints, model, detail::LinkLayout::Automatic, &tables);
}

}  // namespace grouping
