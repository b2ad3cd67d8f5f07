/*
 * Tests cluster_versions in two ways: a table of small worked examples, run once for each link
 * layout, and seeded random scenarios checked against a slow recomputation and for general
 * properties. Both describe assets by their position in a list, and key() turns a position into
 * the name that constraints and results use. The expected values rest on exact equality, so the
 * order of clusters and members and the float arithmetic behind each confidence matter. Most of
 * the scoring rules can be read off the examples, while the random runs exercise how those rules
 * combine.
 */
#include <fmt/format.h>
#include "grouping/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cluster_layout.h"

namespace grouping {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClusterMember and outside the unnamed one below. Without it a failed comparison would not show
// members in this readable form.
void PrintTo(const ClusterMember& m, std::ostream* os) {
  *os << "{" << m.key << " " << tier_name(m.tier) << " conf=" << m.confidence;
  // suggest_p is printed only along with a key, so two members without a key that differ in
  // suggest_p alone look the same in a failure message.
  if (m.suggest_key) *os << " suggest=" << *m.suggest_key << "@" << m.suggest_p;
  if (m.note) *os << " note=\"" << *m.note << "\"";
  *os << "}";
}

namespace {

using detail::LinkLayout;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Stands for an unusable score in the examples and for an unusable duration in the random
// scenarios.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One letter followed by the index: reference_clustering gets the index back by cutting off the
// first character, so the two must change together.
std::string key(std::size_t i) { return fmt::format("a{}", i); }

// The defaults keep an asset clear of the special rules: 180 s is far below the 600 s from which
// the length rule can apply, and it is audible. An example spells out only what it is about.
struct Asset {
  float duration_s = 180.0f;
  bool silent = false;
};

std::vector<ClusterAsset> make_assets(const std::vector<Asset>& spec) {
  std::vector<ClusterAsset> out;
  for (std::size_t i = 0; i < spec.size(); ++i) out.push_back({key(i), spec[i].duration_s, spec[i].silent});
  return out;
}

// i and j are positions in the asset list. Nothing here orders them or checks their range, since
// some examples need swapped, equal or out-of-range positions.
struct Pair {
  std::size_t i;
  std::size_t j;
  float p;
};

// Inserts the entries unchecked and in list order, so that repeats, NaN and out-of-range positions
// reach the code under test as written.
PairScoreMap make_pairs(const std::vector<Pair>& spec) {
  PairScoreMap pairs;
  for (const Pair& e : spec) pairs.insert(e.i, e.j, e.p);
  return pairs;
}

using KeyPairs = std::vector<std::pair<std::string, std::string>>;

ClusterMember grouped(std::size_t i, Tier tier, float confidence) {
  ClusterMember m;
  m.key = key(i);
  m.tier = tier;
  m.confidence = confidence;
  return m;
}

// An asset on its own is Unsure whatever its confidence. That confidence is one minus the p of its
// best usable partner: 0.45 gives 0.55, and no partner gives 1.
ClusterMember lone(std::size_t i, float confidence) { return grouped(i, Tier::Unsure, confidence); }

// Confidence is passed in rather than derived from p. Examples write it as 1.0f - 0.95f because
// that float difference is not the same value as 0.05f, and the comparison is exact.
ClusterMember lone_suggesting(std::size_t i, float confidence, std::size_t partner, float p) {
  ClusterMember m = lone(i, confidence);
  m.suggest_key = key(partner);
  m.suggest_p = p;
  return m;
}

ClusterMember with_note(ClusterMember m, std::string note) {
  m.note = std::move(note);
  return m;
}

// The expected clusters are compared in order: clusters by their lowest member, members by
// ascending index. Constraints go by key, so an example can also name an asset that does not
// exist.
struct Case {
  const char* name;
  std::vector<Asset> assets;
  std::vector<Pair> pairs;
  KeyPairs must_link;
  KeyPairs cannot_link;
  std::vector<Cluster> expected;
};

const std::vector<Asset> kThree(3);
const std::vector<Asset> kTwo(2);

std::vector<Case> cases() {
  // A pair without a score counts as 0 in an average: with 0-1 and 1-2 at 0.95, {0, 1} against 2
  // gives 0.95 / 2 = 0.475, under 0.5, so 2 stays out. In the grown duration block, 800 s against
  // 500 s is over the limit of 1.5 * 500 = 750, and that one pair keeps {0, 1} and {2, 3} apart
  // although the others score 0.9.
  return {
      {"no pairs: every asset alone, in input order", kThree, {}, {}, {},
       {{lone(0, 1.0f)}, {lone(1, 1.0f)}, {lone(2, 1.0f)}}},
      {"a pair above the sure level is sure", kTwo, {{0, 1, 0.95f}}, {}, {},
       {{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)}}},
      {"a pair below the sure level merges as probably", kTwo, {{0, 1, 0.7f}}, {}, {},
       {{grouped(0, Tier::Probably, 0.7f), grouped(1, Tier::Probably, 0.7f)}}},
      {"the snapshot splits sure from probably", kThree, {{0, 1, 0.95f}, {1, 2, 0.8f}, {0, 2, 0.7f}}, {}, {},
       {{grouped(0, Tier::Sure, 0.825f), grouped(1, Tier::Sure, 0.875f), grouped(2, Tier::Probably, 0.75f)}}},
      {"below the threshold but above the floor: mutual suggestions", kTwo, {{0, 1, 0.45f}}, {}, {},
       {{lone_suggesting(0, 0.55f, 1, 0.45f)}, {lone_suggesting(1, 0.55f, 0, 0.45f)}}},
      {"below the suggestion floor: no suggestion", kTwo, {{0, 1, 0.1f}}, {}, {},
       {{lone(0, 0.9f)}, {lone(1, 0.9f)}}},
      {"an average of exactly the threshold merges", kTwo, {{0, 1, 0.5f}}, {}, {},
       {{grouped(0, Tier::Probably, 0.5f), grouped(1, Tier::Probably, 0.5f)}}},
      {"an average of exactly the threshold over several pairs merges", kThree,
       {{0, 1, 0.95f}, {0, 2, 0.75f}, {1, 2, 0.25f}}, {}, {},
       {{grouped(0, Tier::Sure, (0.95f + 0.75f) / 2.0f), grouped(1, Tier::Sure, (0.95f + 0.25f) / 2.0f),
         grouped(2, Tier::Probably, 0.5f)}}},
      {"an average equal to the widened sure level is sure", kTwo, {{0, 1, 0.9f}}, {}, {},
       {{grouped(0, Tier::Sure, 0.9f), grouped(1, Tier::Sure, 0.9f)}}},
      {"equal averages: the lower first index merges first", kThree, {{0, 1, 0.95f}, {1, 2, 0.95f}}, {}, {},
       {{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)},
        {lone_suggesting(2, 1.0f - 0.95f, 1, 0.95f)}}},
      {"a forced link without a score", kTwo, {}, {{key(0), key(1)}}, {},
       {{grouped(0, Tier::Sure, 1.0f), grouped(1, Tier::Sure, 1.0f)}}},
      {"forced links chain into one component", std::vector<Asset>(5), {{1, 3, 0.3f}},
       {{key(4), key(1)}, {key(0), key(2)}, {key(2), key(4)}}, {},
       {{grouped(0, Tier::Sure, 1.0f), grouped(1, Tier::Sure, 1.0f), grouped(2, Tier::Sure, 1.0f),
         grouped(4, Tier::Sure, 1.0f)},
        {lone_suggesting(3, 1.0f - 0.3f, 1, 0.3f)}}},
      {"a forbidden link keeps a strong pair apart", kTwo, {{0, 1, 0.99f}}, {}, {{key(0), key(1)}},
       {{lone(0, 1.0f)}, {lone(1, 1.0f)}}},
      {"a forbidden link splits what the pairs alone would merge", kThree,
       {{0, 1, 0.95f}, {0, 2, 0.95f}, {1, 2, 0.95f}}, {}, {{key(0), key(2)}},
       {{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)},
        {lone_suggesting(2, 1.0f - 0.95f, 1, 0.95f)}}},
      {"a forbidden link still holds once both sides have grown", std::vector<Asset>(4),
       {{0, 1, 0.9f}, {0, 2, 0.9f}, {0, 3, 0.9f}, {1, 2, 0.95f}, {1, 3, 0.9f}, {2, 3, 0.9f}}, {},
       {{key(2), key(0)}},
       {{grouped(0, Tier::Sure, 0.9f), grouped(3, Tier::Sure, 0.9f)},
        {grouped(1, Tier::Sure, 0.95f), grouped(2, Tier::Sure, 0.95f)}}},
      {"forced and forbidden on one pair: forced wins", kTwo, {{0, 1, 0.3f}}, {{key(0), key(1)}},
       {{key(1), key(0)}}, {{grouped(0, Tier::Sure, 1.0f), grouped(1, Tier::Sure, 1.0f)}}},
      {"a silent asset stays alone", {{180.0f, true}, {}}, {{0, 1, 0.95f}}, {}, {},
       {{with_note(lone(0, 1.0f), "silent")}, {lone(1, 1.0f)}}},
      {"a silent asset forced with another freezes their cluster", {{180.0f, true}, {}, {}},
       {{0, 2, 0.9f}, {1, 2, 1.0f}}, {{key(0), key(1)}}, {},
       {{with_note(grouped(0, Tier::Sure, 1.0f), "silent"), grouped(1, Tier::Sure, 1.0f)},
        {lone_suggesting(2, 0.0f, 1, 1.0f)}}},
      {"a long set and a short file never merge", {{700.0f}, {200.0f}}, {{0, 1, 0.9f}}, {}, {},
       {{with_note(lone(0, 1.0f), "set: contains material matching 1 files")}, {lone(1, 1.0f)}}},
      {"a long file and one more than two thirds its length may merge", {{700.0f}, {500.0f}}, {{0, 1, 0.9f}},
       {}, {}, {{grouped(0, Tier::Sure, 0.9f), grouped(1, Tier::Sure, 0.9f)}}},
      {"a duration block holds once the short side has grown", {{700.0f}, {500.0f}, {800.0f}, {700.0f}},
       {{0, 1, 1.0f}, {0, 2, 0.9f}, {0, 3, 0.9f}, {1, 2, 0.9f}, {1, 3, 0.9f}, {2, 3, 0.99f}}, {}, {},
       {{grouped(0, Tier::Sure, 1.0f), grouped(1, Tier::Sure, 1.0f)},
        {with_note(grouped(2, Tier::Sure, 0.99f), "set: contains material matching 1 files"),
         grouped(3, Tier::Sure, 0.99f)}}},
      {"a set counts silent and forbidden partners but not weak ones",
       {{700.0f}, {200.0f}, {210.0f}, {200.0f, true}, {150.0f}, {160.0f}},
       {{0, 1, 0.9f}, {0, 2, 0.6f}, {1, 2, 0.95f}, {0, 3, 0.8f}, {0, 4, 0.5f}, {0, 5, 0.49f}}, {},
       {{key(0), key(4)}},
       {{with_note(lone(0, 1.0f), "set: contains material matching 4 files")},
        {grouped(1, Tier::Sure, 0.95f), grouped(2, Tier::Sure, 0.95f)},
        {with_note(lone(3, 1.0f), "silent")},
        {lone(4, 1.0f)},
        {lone(5, 1.0f)}}},
      {"constraint keys that name no asset are ignored", kThree, {{0, 1, 0.95f}},
       {{key(2), "missing"}, {"gone", key(0)}, {key(1), key(1)}}, {{key(0), "missing"}},
       {{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)}, {lone(2, 1.0f)}}},
      {"equal best partners: the lower index is suggested", kThree, {{0, 2, 0.3f}, {1, 2, 0.3f}}, {}, {},
       {{lone_suggesting(0, 1.0f - 0.3f, 2, 0.3f)}, {lone_suggesting(1, 1.0f - 0.3f, 2, 0.3f)},
        {lone_suggesting(2, 1.0f - 0.3f, 0, 0.3f)}}},
      {"out-of-contract pairs are absorbed", kThree,
       {{1, 0, 0.95f}, {0, 1, 0.97f}, {2, 2, 0.99f}, {0, 3, 0.99f}, {7, 1, 0.99f}, {1, 2, kNaN}, {0, 2, kInf}},
       {}, {}, {{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)}, {lone(2, 1.0f)}}},
      {"an ascending list with a pair past the last asset drops that pair", kTwo, {{0, 1, 0.95f}, {1, 2, 0.99f}},
       {}, {}, {{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)}}},
      {"p is clamped into [0, 1]", kThree, {{0, 1, 1.5f}, {1, 2, -0.5f}}, {}, {},
       {{grouped(0, Tier::Sure, 1.0f), grouped(1, Tier::Sure, 1.0f)}, {lone(2, 1.0f)}}},
  };
}

// Holds no state; the parameter is the layout, and the same results are expected from each.
class ClusterExamples : public ::testing::TestWithParam<LinkLayout> {};

TEST_P(ClusterExamples, MatchTheWorkedResults) {
  const GroupingModel model;
  for (const Case& c : cases()) {
    // All examples run inside one test per layout, so a failure needs the name to tell which one
    // it was. EXPECT lets the later ones still run.
    SCOPED_TRACE(c.name);
    const auto assets = make_assets(c.assets);
    const ClusterConstraints constraints{c.must_link, c.cannot_link};
    EXPECT_EQ(detail::cluster_versions(assets, make_pairs(c.pairs), constraints, model, GetParam()), c.expected);
  }
}

// GoogleTest builds test names from these strings, so they have to be distinct and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, ClusterExamples,
                         ::testing::Values(LinkLayout::Automatic, LinkLayout::Sparse, LinkLayout::Dense),
                         [](const ::testing::TestParamInfo<LinkLayout>& info) {
                           switch (info.param) {
                             case LinkLayout::Automatic: return "Automatic";
                             case LinkLayout::Sparse: return "Sparse";
                             case LinkLayout::Dense: return "Dense";
                           }
                           // Reached only by a value outside the enumerators. With no default in
                           // the switch, a compiler can warn when a new layout has no name here.
                           return "Unknown";
                         });

TEST(Cluster, EmptyInputGivesNoClusters) {
  EXPECT_TRUE(cluster_versions({}, PairScoreMap{}, ClusterConstraints{}, GroupingModel{}).empty());
}

TEST(Cluster, SureLevelComparesWithTheWidenedParameter) {
  // 0.9 in double precision is above 0.9f widened: a pair scored exactly at
  // that double must count as sure, one float step below must not.
  const auto assets = make_assets(kTwo);
  // 0.9f is about 0.899999976, so a comparison with the double 0.9 would turn this pair into
  // Probably.
  const float at = 0.9f;
  const float below = std::nextafter(at, 0.0f);
  EXPECT_EQ(cluster_versions(assets, make_pairs({{0, 1, at}}), {}, GroupingModel{})[0][0].tier, Tier::Sure);
  EXPECT_EQ(cluster_versions(assets, make_pairs({{0, 1, below}}), {}, GroupingModel{})[0][0].tier,
            Tier::Probably);
  // The largest float under 0.5 must not merge, which leaves two clusters; exactly 0.5 merges in
  // the examples above.
  EXPECT_EQ(cluster_versions(assets, make_pairs({{0, 1, std::nextafter(0.5f, 0.0f)}}), {}, GroupingModel{}).size(),
            2u);
}

// 1-2 merges at 0.85 >= 0.8 and is sure because the level is down to 0.6. Asset 0 averages 0.7 / 2
// = 0.35 against the two and stays alone. Its best p of 0.7 is under the raised floor of 0.75, so
// the suggestion goes, yet its confidence is still 1 - 0.7.
TEST(Cluster, ReadsTheModelsClusteringParameters) {
  GroupingModel model;
  model.merge_threshold = 0.8f;
  model.sure_level = 0.6f;
  model.suggest_floor = 0.75f;
  const auto assets = make_assets(kThree);
  const auto result = cluster_versions(assets, make_pairs({{0, 1, 0.7f}, {1, 2, 0.85f}}), {}, model);
  const std::vector<Cluster> expected{{lone(0, 1.0f - 0.7f)},
                                      {grouped(1, Tier::Sure, 0.85f), grouped(2, Tier::Sure, 0.85f)}};
  EXPECT_EQ(result, expected);
}

// The lower score comes second here and first in the out-of-contract example, so neither keeping
// the first entry nor keeping the last would pass both.
TEST(Cluster, LowerOfTwoDirectionsCounts) {
  const auto assets = make_assets(kTwo);
  const auto result = cluster_versions(assets, make_pairs({{0, 1, 0.95f}, {1, 0, 0.6f}}), {}, GroupingModel{});
  const std::vector<Cluster> expected{{grouped(0, Tier::Probably, 0.6f), grouped(1, Tier::Probably, 0.6f)}};
  EXPECT_EQ(result, expected);
}

// The asset order decides ties; reversing it on the tie case joins the other pair.
TEST(Cluster, AssetOrderDecidesTies) {
  // Both pairs tie at 0.95 and share asset 0, so 0-1 wins by its lower second index. Asset 2 then
  // averages 0.95 / 2 = 0.475 and is left alone.
  const auto assets = make_assets(kThree);
  const auto result = cluster_versions(assets, make_pairs({{0, 1, 0.95f}, {0, 2, 0.95f}}), {}, GroupingModel{});
  const std::vector<Cluster> expected{{grouped(0, Tier::Sure, 0.95f), grouped(1, Tier::Sure, 0.95f)},
                                      {lone_suggesting(2, 1.0f - 0.95f, 0, 0.95f)}};
  EXPECT_EQ(result, expected);

  std::vector<ClusterAsset> reversed(assets.rbegin(), assets.rend());  // a2, a1, a0
  // The same two links in the new positions: a0 is now 2 and a1 is 1, so a0-a1 becomes {1, 2} and
  // a0-a2 becomes {0, 2}. The latter has the lower first index and merges.
  const auto flipped = cluster_versions(reversed, make_pairs({{1, 2, 0.95f}, {0, 2, 0.95f}}), {}, GroupingModel{});
  // ASSERT rather than EXPECT, because the lines below index into these clusters.
  ASSERT_EQ(flipped.size(), 2u);
  ASSERT_EQ(flipped[0].size(), 2u);
  EXPECT_EQ(flipped[0][0].key, "a2");
  EXPECT_EQ(flipped[0][1].key, "a0");
  EXPECT_EQ(flipped[1][0].key, "a1");
}

// --- randomised checks -------------------------------------------------------

struct Scenario {
  std::vector<ClusterAsset> assets;
  // Kept as a plain list so that a test can shuffle and swap the entries, and the reference can
  // read them without going through PairScoreMap.
  std::vector<Pair> pairs;
  ClusterConstraints constraints;
};

// Scores are multiples of 1/64, so every sum of them is exact in double
// precision in any order, and a plain recomputation must agree to the bit.
Scenario random_scenario(std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Draws from 0 to n - 1; n must not be 0. The standard fixes the engine's sequence but not the
  // results of its distribution classes, so a plain remainder keeps a seed's draws the same with
  // any library.
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Scenario s;
  const std::size_t n = 2 + below(23);
  // Between one song and as many as there are assets, so scenarios range from one large group to
  // mostly singles.
  const std::uint32_t songs = 1 + below(static_cast<std::uint32_t>(n));
  std::vector<std::uint32_t> song(n);
  for (std::size_t i = 0; i < n; ++i) {
    song[i] = below(songs);
    // Around the long-file limits, so that blocks often decide a merge.
    float duration = 300.0f + static_cast<float>(below(400));
    // A quarter become 601 to 1500 s, all above the 600 s limit; the rest keep 300 to 699 s and
    // fall on both sides of it.
    if (below(4) == 0) duration = 601.0f + static_cast<float>(below(900));
    if (below(30) == 0) duration = kNaN;
    s.assets.push_back({key(i), duration, below(12) == 0});
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // About a third of the pairs get no entry, so averages over missing scores come up often.
      if (below(3) == 0) continue;
      // The same song draws 24/64 to 64/64, that is 0.375 to 1; different songs reach at most
      // 39/64, about 0.61. The ranges overlap around the merge threshold of 0.5, so some true
      // pairs fail and some wrong ones merge.
      const std::uint32_t k = song[i] == song[j] ? 24 + below(41) : below(40);
      if (k > 0) s.pairs.push_back({i, j, static_cast<float>(k) / 64.0f});
    }
  }
  // Up to three forced and six forbidden links. A link may name one asset twice or appear in both
  // lists. The two draws may be evaluated in either order, which only swaps the ends of a link
  // that has no direction.
  for (std::uint32_t m = below(4); m > 0; --m) s.constraints.must_link.emplace_back(key(below(n)), key(below(n)));
  for (std::uint32_t m = below(7); m > 0; --m) s.constraints.cannot_link.emplace_back(key(below(n)), key(below(n)));
  return s;
}

// Average linkage recomputed from scratch at every step, without a queue or
// incremental sums: the partition and which members are sure.
struct Reference {
  // Members ascending, clusters by lowest member: the order cluster_versions returns, so results
  // can be matched position by position.
  std::vector<std::vector<std::size_t>> clusters;
  // By asset index: whether the asset shared a cluster when the snapshot was taken.
  std::vector<bool> sure;
  std::vector<std::optional<std::size_t>> suggest;  // for a lone asset
};

// Applies the forced links, merges the best allowed pair of clusters until none is left, then
// picks suggestions. Expects what random_scenario delivers: positions in range, each pair listed
// once, p within [0, 1], and constraint keys that name existing assets.
Reference reference_clustering(const Scenario& s, const GroupingModel& model) {
  const std::size_t n = s.assets.size();
  std::vector<std::vector<float>> p(n, std::vector<float>(n, 0.0f));
  for (const Pair& e : s.pairs) p[e.i][e.j] = p[e.j][e.i] = e.p;
  auto index = [&](const std::string& k) { return static_cast<std::size_t>(std::stoul(k.substr(1))); };
  auto long_blocked = [&](std::size_t i, std::size_t j) {
    const float a = s.assets[i].duration_s;
    const float b = s.assets[j].duration_s;
    // 700 s against 500 s passes, as 700 is not above 750; against 200 s it is blocked. A NaN
    // never blocks, in either position: std::max and std::min then both return their first
    // argument, and one of the two comparisons fails.
    return std::max(a, b) > 600.0f && std::max(a, b) > 1.5f * std::min(a, b);
  };
  std::vector<std::size_t> comp(n);
  for (std::size_t i = 0; i < n; ++i) comp[i] = i;
  for (const auto& [a, b] : s.constraints.must_link) {
    // A component's label is its lowest member. Links 4-1, 0-2 and 2-4 first give 4 the label 1
    // and 2 the label 0; the last one turns every 1 into 0. Both labels are read before the loop,
    // which overwrites them.
    const std::size_t from = std::max(comp[index(a)], comp[index(b)]);
    const std::size_t to = std::min(comp[index(a)], comp[index(b)]);
    for (auto& c : comp) {
      if (c == from) c = to;
    }
  }
  std::vector<std::vector<bool>> cannot(n, std::vector<bool>(n, false));
  // Checked only between different clusters, so a forbidden link inside a forced component has no
  // effect: forced wins.
  for (const auto& [a, b] : s.constraints.cannot_link) cannot[index(a)][index(b)] = cannot[index(b)][index(a)] = true;

  std::vector<std::vector<std::size_t>> clusters;
  // Going through the labels in ascending order puts the clusters in order of their lowest member,
  // which the tie rule below depends on.
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<std::size_t> c;
    for (std::size_t i = 0; i < n; ++i) {
      if (comp[i] == r) c.push_back(i);
    }
    if (!c.empty()) clusters.push_back(c);
  }
  // One silent member freezes the whole cluster, including the audible assets forced together with
  // it.
  auto frozen = [&](const std::vector<std::size_t>& c) {
    return std::any_of(c.begin(), c.end(), [&](std::size_t i) { return s.assets[i].silent; });
  };
  // Empty means that no snapshot has been taken yet; sizes() never returns an empty list here, as
  // a scenario has at least two assets.
  std::vector<std::size_t> sure_size;
  auto sizes = [&] {
    std::vector<std::size_t> out(n);
    for (const auto& c : clusters) {
      for (std::size_t i : c) out[i] = c.size();
    }
    return out;
  };
  for (;;) {
    // Below any possible average, as p is never negative, so it also marks a round in which
    // nothing could merge.
    double best = -1.0;
    std::size_t ba = 0;
    std::size_t bb = 0;
    for (std::size_t a = 0; a < clusters.size(); ++a) {
      for (std::size_t b = a + 1; b < clusters.size(); ++b) {
        if (frozen(clusters[a]) || frozen(clusters[b])) continue;
        double sum = 0.0;
        bool blocked = false;
        for (std::size_t x : clusters[a]) {
          for (std::size_t y : clusters[b]) {
            // A single forbidden or length-blocked pair of members bars the merge, however high
            // the average of the others.
            blocked = blocked || cannot[x][y] || long_blocked(x, y);
            if (!s.assets[x].silent && !s.assets[y].silent && !long_blocked(x, y)) sum += p[x][y];
          }
        }
        // Divides by the number of member pairs, with or without a score; dividing by the scored
        // ones alone would let one strong pair pull in a whole cluster.
        const double average = sum / (static_cast<double>(clusters[a].size()) * clusters[b].size());
        // Clusters stay sorted by their lowest member, so the first of equal averages wins.
        if (!blocked && average >= static_cast<double>(model.merge_threshold) && average > best) {
          best = average;
          ba = a;
          bb = b;
        }
      }
    }
    if (best < 0.0) break;
    // The snapshot has to come before the merge that falls under the sure level, so that the
    // members it joins are still counted apart. The empty test keeps later merges from replacing
    // it.
    if (best < static_cast<double>(model.sure_level) && sure_size.empty()) sure_size = sizes();
    // bb is always above ba, so erasing it leaves ba in place. The lowest member of ba is also the
    // lowest of the union, so the clusters stay sorted.
    clusters[ba].insert(clusters[ba].end(), clusters[bb].begin(), clusters[bb].end());
    std::sort(clusters[ba].begin(), clusters[ba].end());
    clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(bb));
  }
  // No merge fell under the sure level, so the final clusters are the snapshot.
  if (sure_size.empty()) sure_size = sizes();
  Reference ref{clusters, std::vector<bool>(n), std::vector<std::optional<std::size_t>>(n)};
  // Forced links were in place before the first merge, so their members count as sure without any
  // score.
  for (std::size_t i = 0; i < n; ++i) ref.sure[i] = sure_size[i] >= 2;
  // Best partner: the highest weight, the lower index of equal ones, never
  // across a forbidden link.
  for (std::size_t i = 0; i < n; ++i) {
    float best_w = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || cannot[i][j] || s.assets[i].silent || s.assets[j].silent || long_blocked(i, j)) continue;
      // Strictly greater, starting from 0: a p of 0 never yields a partner, and the lower index
      // keeps a tie.
      if (p[i][j] > best_w) {
        best_w = p[i][j];
        ref.suggest[i] = j;
      }
    }
    // A best p equal to the floor is kept.
    if (best_w < model.suggest_floor) ref.suggest[i].reset();
  }
  return ref;
}

TEST(Cluster, AgreesWithAPlainRecomputationInBothLayouts) {
  const GroupingModel model;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    const Scenario s = random_scenario(seed);
    const PairScoreMap pairs = make_pairs(s.pairs);
    const auto sparse = detail::cluster_versions(s.assets, pairs, s.constraints, model, LinkLayout::Sparse);
    const auto dense = detail::cluster_versions(s.assets, pairs, s.constraints, model, LinkLayout::Dense);
    // Stops the test on a difference, since only the sparse result is held against the reference
    // below.
    ASSERT_EQ(sparse, dense);

    const Reference ref = reference_clustering(s, model);
    ASSERT_EQ(sparse.size(), ref.clusters.size());
    for (std::size_t c = 0; c < sparse.size(); ++c) {
      ASSERT_EQ(sparse[c].size(), ref.clusters[c].size()) << "cluster " << c;
      for (std::size_t m = 0; m < sparse[c].size(); ++m) {
        const std::size_t i = ref.clusters[c][m];
        EXPECT_EQ(sparse[c][m].key, key(i));
        const Tier want = ref.clusters[c].size() == 1 ? Tier::Unsure : ref.sure[i] ? Tier::Sure : Tier::Probably;
        EXPECT_EQ(sparse[c][m].tier, want) << key(i);
        // The reference works out a best partner for grouped assets too, but only a lone asset is
        // meant to carry one.
        if (ref.clusters[c].size() == 1) {
          const auto want_key = ref.suggest[i] ? std::optional{key(*ref.suggest[i])} : std::nullopt;
          EXPECT_EQ(sparse[c][m].suggest_key, want_key) << key(i);
        }
      }
    }
  }
}

// One set of tables through libraries that grow, shrink and change: what a
// pass leaves in them never reaches the next.
TEST(Cluster, KeptTablesGiveWhatFreshOnesGive) {
  const GroupingModel model;
  // Declared outside the loop so that each pass starts with what the previous scenario left, which
  // may be larger or smaller.
  ClusterTables tables;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const Scenario s = random_scenario(seed);
    const PairScoreMap pairs = make_pairs(s.pairs);
    const auto fresh = detail::cluster_versions(s.assets, pairs, s.constraints, model, LinkLayout::Dense);
    EXPECT_EQ(detail::cluster_versions(s.assets, pairs, s.constraints, model, LinkLayout::Dense, &tables), fresh);
    // Twice on the same library, as passes over unchanged data run.
    EXPECT_EQ(detail::cluster_versions(s.assets, pairs, s.constraints, model, LinkLayout::Dense, &tables), fresh);
  }
  // Shows that the tables do hold memory between passes; if nothing were kept, the comparisons
  // above would prove little.
  EXPECT_GT(tables.held_bytes(), 0u);
  const Scenario s = random_scenario(7);
  // The same check through the overload that takes the tables by reference, which were last used
  // for a different scenario.
  EXPECT_EQ(cluster_versions(s.assets, make_pairs(s.pairs), s.constraints, model, tables),
            cluster_versions(s.assets, make_pairs(s.pairs), s.constraints, model));
}

TEST(Cluster, IndependentOfPairAndConstraintOrder) {
  const GroupingModel model;
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    Scenario s = random_scenario(seed);
    // Computed before anything in the scenario is changed.
    const auto base = cluster_versions(s.assets, make_pairs(s.pairs), s.constraints, model);

    std::mt19937 rng(seed + 1000);
    std::shuffle(s.pairs.begin(), s.pairs.end(), rng);
    // Swapped pairs and a repeated entry with a higher p change nothing.
    for (Pair& e : s.pairs) {
      if (rng() % 2 == 0) std::swap(e.i, e.j);
    }
    // The lower of two entries for a pair counts, so the added one must be ignored. It has to be
    // at least as high as the first: 0.9 becomes 1.0 by the cap, and a p of 1.0 is repeated
    // unchanged.
    if (!s.pairs.empty()) s.pairs.push_back({s.pairs[0].j, s.pairs[0].i, std::min(1.0f, s.pairs[0].p + 0.25f)});
    std::reverse(s.constraints.must_link.begin(), s.constraints.must_link.end());
    std::reverse(s.constraints.cannot_link.begin(), s.constraints.cannot_link.end());
    for (auto& kp : s.constraints.must_link) std::swap(kp.first, kp.second);
    for (auto& kp : s.constraints.cannot_link) std::swap(kp.first, kp.second);

    EXPECT_EQ(cluster_versions(s.assets, make_pairs(s.pairs), s.constraints, model), base);
  }
}

// Checks what must hold for any input, without a reference: confidence stays within [0, 1], and
// Unsure marks exactly the clusters of one.
TEST(Cluster, EveryAssetExactlyOnce) {
  const GroupingModel model;
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    const Scenario s = random_scenario(seed);
    std::vector<std::string> seen;
    for (const Cluster& c : cluster_versions(s.assets, make_pairs(s.pairs), s.constraints, model)) {
      ASSERT_FALSE(c.empty());
      for (const ClusterMember& m : c) {
        seen.push_back(m.key);
        EXPECT_GE(m.confidence, 0.0f);
        EXPECT_LE(m.confidence, 1.0f);
        EXPECT_EQ(m.tier == Tier::Unsure, c.size() == 1);
        if (!m.suggest_key) {
          EXPECT_EQ(m.suggest_p, 0.0f);
        }
      }
    }
    // Sorted lists rather than sets, so that an asset returned twice fails as well as one left
    // out.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want;
    for (const ClusterAsset& a : s.assets) want.push_back(a.key);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace grouping
