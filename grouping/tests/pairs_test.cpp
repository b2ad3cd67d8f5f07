#include "grouping/pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "features_fixtures.h"
#include "pairs_detail.h"

namespace {

using grouping::compute_pair_signals;
using grouping::Features;
using grouping::GroupingModel;
using grouping::pair_probability;
using grouping::PairSignals;
namespace detail = grouping::pairs_detail;
using detail::find_best_offset;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const fixtures::Piece kSong{{60, 67, 69, 65}, {false, false, true, false}, 120, 12, 1};
const fixtures::Piece kOtherSong{{62, 58, 65, 60}, {true, false, false, false}, 90, 9, 2};

// A record with random band-onset and mel matrices of n frames.
Features random_record(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Features f;
  f.nframes = n;
  f.mel.resize(40 * n);
  f.band_onsets.resize(8 * n);
  for (float& v : f.mel) v = g(rng);
  for (float& v : f.band_onsets) v = g(rng);
  f.bpm = 120;
  return f;
}

// Copies frames [from, from + count) of `src` to frames [to, ...) of `dst`.
void copy_frames(const Features& src, size_t from, Features& dst, size_t to, size_t count) {
  for (size_t r = 0; r < 40; ++r)
    for (size_t t = 0; t < count; ++t) dst.mel[r * dst.nframes + to + t] = src.mel[r * src.nframes + from + t];
  for (size_t r = 0; r < 8; ++r)
    for (size_t t = 0; t < count; ++t)
      dst.band_onsets[r * dst.nframes + to + t] = src.band_onsets[r * src.nframes + from + t];
}

Features song_features(const fixtures::Piece& p) { return grouping::extract_features(fixtures::render(p)); }

TEST(PairSignals, IdenticalRecordsMatchExactly) {
  const Features f = song_features(kSong);
  const auto best = find_best_offset(f, f);
  EXPECT_EQ(best.lag, 0);
  EXPECT_EQ(best.s_on, 1.0f);
  EXPECT_EQ(best.s_mel, 1.0f);
  const PairSignals s = compute_pair_signals(f, f);
  EXPECT_EQ(s.s_on, 1.0f);
  EXPECT_EQ(s.s_mel, 1.0f);
  EXPECT_EQ(s.tempo_d, 0.0f);
  ASSERT_TRUE(s.q.has_value());
  // The whole diagonal recurs: wA / (wA + 30).
  const float w = static_cast<float>(f.nblocks - 3);
  EXPECT_EQ(*s.q, w / (w + 30.0f));
  EXPECT_GT(pair_probability(s, GroupingModel{}), 0.99f);
}

TEST(PairSignals, TrimmedIntroGivesItsLagAndSwappingFlipsIt) {
  const std::vector<float> x = fixtures::render(kSong);
  const std::vector<float> trimmed(x.begin() + 64 * 1024, x.end());
  const Features a = grouping::extract_features(x), b = grouping::extract_features(trimmed);
  const auto ab = find_best_offset(a, b), ba = find_best_offset(b, a);
  EXPECT_EQ(ab.lag, 64);
  EXPECT_EQ(ba.lag, -64);
  EXPECT_GT(ab.s_on, 0.9f);
  EXPECT_GT(ab.s_mel, 0.9f);
  EXPECT_NEAR(ab.s_on, ba.s_on, 1e-5);
  EXPECT_NEAR(ab.s_mel, ba.s_mel, 1e-5);
  const PairSignals s1 = compute_pair_signals(a, b), s2 = compute_pair_signals(b, a);
  ASSERT_TRUE(s1.q && s2.q);
  EXPECT_NEAR(*s1.q, *s2.q, 1e-6);
}

// Band 0 holds three spikes at the end of A and one at the start of B: their
// products make lags 397..399 the three best candidates, with overlaps of 1
// to 3 frames, far below the minimum of 215. Bands 1..7 share noise at lag 37,
// the fourth best, which only a search of more than three lags reaches.
TEST(FindBestOffset, LagThatOnlyTheFourthCandidateReaches) {
  Features a, b;
  a.nframes = 400;
  b.nframes = 300;
  a.band_onsets.assign(8 * 400, 0.0f);
  b.band_onsets.assign(8 * 300, 0.0f);
  a.mel.assign(40 * 400, 0.0f);
  b.mel.assign(40 * 300, 0.0f);
  std::mt19937 rng(4);
  std::normal_distribution<float> noise;
  for (size_t band = 1; band < 8; ++band) {
    for (size_t t = 0; t < 400; ++t) a.band_onsets[band * 400 + t] = noise(rng);
    for (size_t t = 0; t < 300; ++t) b.band_onsets[band * 300 + t] = a.band_onsets[band * 400 + t + 37];
  }
  for (size_t t = 397; t < 400; ++t) a.band_onsets[t] = 100.0f;
  b.band_onsets[0] = 100.0f;
  const auto best = find_best_offset(a, b);
  EXPECT_EQ(best.lag, 37);
  EXPECT_GT(best.s_on, 0.3f);
  EXPECT_EQ(best.s_mel, 0.0f);  // flat mel rows
}

// Records of 100 and 200 frames need 80 frames of overlap; from 269 frames
// on the shorter one, 215.
TEST(FindBestOffset, MinimumOverlap) {
  struct Case {
    size_t na, nb, overlap;
    bool taken;
  };
  const Case cases[] = {{100, 200, 80, true}, {100, 200, 79, false}, {300, 400, 215, true},
                        {300, 400, 214, false}, {268, 400, 214, true}};
  for (const auto& c : cases) {
    const Features b = random_record(c.nb, 1);
    Features a = random_record(c.na, 2);
    // A's first frames repeat B's last ones: lag -(nb - overlap).
    copy_frames(b, c.nb - c.overlap, a, 0, c.overlap);
    const auto best = find_best_offset(a, b);
    const auto lag = -static_cast<std::int64_t>(c.nb - c.overlap);
    if (c.taken) {
      EXPECT_EQ(best.lag, lag) << c.na << " " << c.overlap;
      EXPECT_EQ(best.s_on, 1.0f);
      EXPECT_EQ(best.s_mel, 1.0f);
    } else {
      EXPECT_NE(best.lag, lag) << c.na << " " << c.overlap;
      EXPECT_LT(best.s_on + best.s_mel, 0.5f);
    }
  }
}

// One record against partners of two lengths (two transform sizes), then
// another record of its length against the same partners, and back: each
// pair gets the answer it gets on a thread of its own, whatever came before.
TEST(FindBestOffset, OneRecordAgainstManyGetsEachPairsOwnAnswer) {
  const Features a1 = random_record(300, 5), a2 = random_record(300, 6);
  Features near = random_record(120, 7), far = random_record(700, 8);
  copy_frames(a2, 40, near, 0, 120);  // a2 against near: lag 40
  copy_frames(a1, 0, far, 90, 300);   // a1 against far: lag -90
  const std::vector<std::pair<const Features*, const Features*>> order = {
      {&a1, &near}, {&a1, &far}, {&a1, &near}, {&a2, &near}, {&a2, &far}, {&a1, &far}};
  const auto bits = [](float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (const auto& [a, b] : order) {
    detail::BestOffset alone;
    std::thread([&, a = a, b = b] { alone = find_best_offset(*a, *b); }).join();
    const detail::BestOffset here = find_best_offset(*a, *b);
    EXPECT_EQ(here.lag, alone.lag);
    EXPECT_EQ(bits(here.s_on), bits(alone.s_on));
    EXPECT_EQ(bits(here.s_mel), bits(alone.s_mel));
  }
  EXPECT_EQ(find_best_offset(a2, near).lag, 40);
  EXPECT_EQ(find_best_offset(a1, far).lag, -90);
}

TEST(FindBestOffset, DegenerateRecordsGiveNeutralValues) {
  const Features a = random_record(50, 3);
  const Features one = random_record(1, 4);
  auto best = find_best_offset(a, one);  // one frame: only lags 0..49, no variance
  EXPECT_GE(best.lag, 0);
  EXPECT_EQ(best.s_on, 0.0f);
  EXPECT_EQ(best.s_mel, 0.0f);
  best = find_best_offset(a, Features{});
  EXPECT_EQ(best.lag, 0);
  EXPECT_EQ(best.s_on + best.s_mel, 0.0f);
  Features flat = a;
  std::fill(flat.mel.begin(), flat.mel.end(), 2.0f);
  std::fill(flat.band_onsets.begin(), flat.band_onsets.end(), 0.0f);
  best = find_best_offset(a, flat);
  EXPECT_EQ(best.s_on, 0.0f);
  EXPECT_EQ(best.s_mel, 0.0f);
}

TEST(AlignedSimilarity, PooledCorrelationOverTheOverlap) {
  // Two rows of 11 columns; B is 2·A + 3 shifted by one column: correlation 1.
  std::vector<float> a(22), b(24);
  for (size_t i = 0; i < 11; ++i) {
    a[i] = static_cast<float>(i * i % 7);
    a[11 + i] = static_cast<float>((i * 5) % 3);
    b[1 + i] = 2 * a[i] + 3;
    b[12 + 1 + i] = 2 * a[11 + i] + 3;
  }
  EXPECT_NEAR(detail::aligned_similarity(a, 11, b, 12, 2, 0, 1, 11), 1.0f, 1e-6);
  std::vector<float> neg = b;
  for (float& v : neg) v = -v;
  EXPECT_NEAR(detail::aligned_similarity(a, 11, neg, 12, 2, 0, 1, 11), -1.0f, 1e-6);
  // A flat row adds nothing; all-flat gives 0.
  std::vector<float> flat(22, 1.0f);
  EXPECT_EQ(detail::aligned_similarity(a, 11, flat, 11, 2, 0, 0, 11), 0.0f);
  EXPECT_EQ(detail::aligned_similarity(a, 11, b, 12, 2, 0, 1, 0), 0.0f);
}

TEST(TempoDistance, FoldsOctaves) {
  struct Case {
    float a, b, d;
  };
  const Case cases[] = {{120, 60, 0},   {120, 240, 0},  {120, 120, 0},  {0, 120, 0.5f},
                        {120, 0, 0.5f}, {-5, 120, 0.5f}, {kNaN, 120, 0.5f}, {120, kNaN, 0.5f}};
  for (const auto& c : cases) EXPECT_EQ(detail::tempo_distance(c.a, c.b), c.d) << c.a << " " << c.b;
  EXPECT_NEAR(detail::tempo_distance(120, 90), std::log2(4.0 / 3.0), 1e-6);
  EXPECT_NEAR(detail::tempo_distance(90, 120), 0.415f, 1e-3);
  EXPECT_GT(detail::tempo_distance(20, 120), 0.5f);  // more than 2.5 octaves apart
}

TEST(HarmonicComparison, TriggersAreInclusive) {
  EXPECT_TRUE(detail::wants_harmonic(0.06f, 0, 0));
  EXPECT_TRUE(detail::wants_harmonic(0.5f, 0.2f, 0));
  EXPECT_TRUE(detail::wants_harmonic(0.5f, 0, 0.5f));
  EXPECT_FALSE(detail::wants_harmonic(std::nextafter(0.06f, 1.0f), std::nextafter(0.2f, 0.0f),
                                        std::nextafter(0.5f, 0.0f)));
  EXPECT_FALSE(detail::wants_harmonic(kNaN, kNaN, kNaN));
}

TEST(HarmonicComparison, FewerThanFourBlocksGiveAPresentZero) {
  const Features f = grouping::extract_features(fixtures::sine(440, 28672.0 / 22050 + 1e-9));
  ASSERT_EQ(f.nblocks, 3u);
  const PairSignals s = compute_pair_signals(f, f);
  ASSERT_TRUE(s.q.has_value());
  EXPECT_EQ(*s.q, 0.0f);
}

// Records of 4 to 8 blocks (1 to 5 windows, fewer than a row's four cells
// at a time) against themselves: distinct one-hot windows, so the diagonal
// alone recurs and scores its length.
TEST(HarmonicComparison, FewWindowsScoreTheirDiagonal) {
  for (size_t n = 4; n <= 8; ++n) {
    Features f;
    f.nblocks = n;
    f.chroma_seq.assign(12 * n, 0.0f);
    for (size_t t = 0; t < n; ++t) f.chroma_seq[t * 12 + (t * 5) % 12] = 1.0f;
    f.chroma_profile[0] = 1.0f;
    const auto q = detail::harmonic_similarity(f, f);
    ASSERT_TRUE(q);
    const float w = static_cast<float>(n - 3);
    EXPECT_FLOAT_EQ(*q, w / (w + 30.0f)) << n << " blocks";
  }
}

TEST(HarmonicComparison, TransposedCopyIsFoundUnderItsKeyShift) {
  fixtures::Piece chords = kSong;
  chords.drums = false;  // drums would not move with the key
  const Features a = song_features(chords);
  fixtures::Piece up = chords;
  for (int& r : up.roots) r += 3;
  const Features b = song_features(up);
  const auto q = detail::harmonic_similarity(a, b);
  ASSERT_TRUE(q);
  const float w = static_cast<float>(a.nblocks - 3);
  EXPECT_GT(*q, 0.8f * w / (w + 30.0f));
  EXPECT_LT(*q, 1.0f);
}

// B is A with blocks 8..11 replaced (one-hot chroma, so two windows are
// 2 x (blocks that differ) apart). Windows 7..9 hold three or four replaced
// blocks and recur nowhere; windows 0..6 and 10..16 recur on the diagonal,
// each as the only nearest neighbour of its row and column (rank 0 of 17).
// The best path takes the first run (7), steps (1,2) onto a gap cell (-5,
// a gap opens), (2,1) to another (-0.5, the gap extends), (1,1) onto window
// 10 (+1) and the 6 after it: 8.5, over min(17, 17) + 30.
TEST(HarmonicComparison, GapBetweenTwoRunsIsBridgedAtItsPenalties) {
  auto record = [](const std::vector<size_t>& pitch_classes) {
    Features f;
    f.nblocks = pitch_classes.size();
    f.chroma_seq.assign(12 * f.nblocks, 0.0f);
    for (size_t t = 0; t < f.nblocks; ++t) f.chroma_seq[12 * t + pitch_classes[t]] = 1.0f;
    f.chroma_profile[0] = 1.0f;  // key shift 0 first, then 1
    return f;
  };
  const Features a = record({10, 11, 3, 2, 9, 0, 0, 4, 1, 11, 7, 1, 6, 7, 5, 6, 4, 5, 7, 9});
  const Features b = record({10, 11, 3, 2, 9, 0, 0, 4, 5, 9, 8, 4, 6, 7, 5, 6, 4, 5, 7, 9});
  const auto q = detail::harmonic_similarity(a, b);
  ASSERT_TRUE(q);
  EXPECT_FLOAT_EQ(*q, 8.5f / 47.0f);
  // Without the gap the whole diagonal recurs: 17 / 47.
  EXPECT_FLOAT_EQ(*detail::harmonic_similarity(a, a), 17.0f / 47.0f);
}

// The selection against a full sort, over arrays whose keys cluster, tie,
// span the whole range or hold NaN (as INT32_MAX), at every rank.
TEST(HarmonicComparison, NeighbourSelectionMatchesASort) {
  std::mt19937 rng(0x5e1ec7);
  const std::vector<std::vector<std::int32_t>> fixed = {
      {7},
      {INT32_MAX, INT32_MAX, 3},
      {INT32_MIN, INT32_MAX, 0, -1, 1},
      std::vector<std::int32_t>(200, 42),
  };
  std::vector<std::vector<std::int32_t>> cases = fixed;
  for (int c = 0; c < 300; ++c) {
    std::vector<std::int32_t> v(1 + rng() % 600);
    const unsigned kind = c % 4;
    for (auto& k : v) {
      if (kind == 0) k = static_cast<std::int32_t>(rng());                              // the whole range
      if (kind == 1) k = 0x3f800000 + static_cast<std::int32_t>(rng() % 50);             // close and tied
      if (kind == 2) k = rng() % 10 == 0 ? INT32_MAX : 0x40000000 + static_cast<std::int32_t>(rng() >> 4);
      if (kind == 3) k = (rng() % 2 ? 1 : -1) * static_cast<std::int32_t>(rng() % (1u << (rng() % 31)));
    }
    cases.push_back(std::move(v));
  }
  for (const auto& keys : cases) {
    std::vector<std::int32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (size_t rank = 0; rank < keys.size(); rank += 1 + keys.size() / 37) {
      std::vector<std::int32_t> work = keys;
      const float got = detail::select_rank(work.data(), work.size(), rank);
      std::vector<std::int32_t> one = {sorted[rank]};
      const float want = detail::select_rank(one.data(), 1, 0);
      ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << "size " << keys.size() << " rank " << rank;
    }
  }
}

// Chroma records of many lengths, with runs of silence (zeros), ties and
// repeated windows, compared pair by pair: the bits of every q must stay as
// this implementation first gave them, whatever way the neighbours are
// selected.
TEST(HarmonicComparison, GeneratedPairsKeepTheirRecordedResults) {
  std::mt19937 rng(0xc4a0);
  auto record = [&](size_t n) {
    Features f;
    f.nblocks = n;
    f.chroma_seq.resize(12 * n);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (size_t t = 0; t < n; ++t) {
      const unsigned kind = rng() % 8;
      for (size_t k = 0; k < 12; ++k) {
        float v = u(rng);
        if (kind == 0) v = 0.0f;                         // silence
        if (kind == 1) v = k == t % 12 ? 1.0f : 0.0f;    // one-hot, ties across windows
        if (kind == 2 && t >= 8) v = f.chroma_seq[(t - 8) * 12 + k];  // a repeat
        f.chroma_seq[t * 12 + k] = v;
      }
    }
    for (size_t k = 0; k < 12; ++k) f.chroma_profile[k] = u(rng);
    return f;
  };
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&](uint32_t bits) {
    for (int i = 0; i < 4; ++i) hash = (hash ^ ((bits >> (8 * i)) & 0xff)) * 1099511628211ull;
  };
  for (int pair = 0; pair < 40; ++pair) {
    const Features a = record(4 + rng() % 260), b = record(4 + rng() % 260);
    const auto q = detail::harmonic_similarity(a, b);
    ASSERT_TRUE(q);
    uint32_t bits;
    std::memcpy(&bits, &*q, 4);
    mix(bits);
  }
  EXPECT_EQ(hash, 15670697678562057082ull);
}

// Above the cap in cells the comparison is skipped (q absent); at the cap it runs.
TEST(HarmonicComparison, SkippedAboveTheCellCap) {
  static_assert(grouping::kMaxHarmonicCells == 4096u * 4096u);
  EXPECT_TRUE(detail::harmonic_fits(4096 + 3, 4096 + 3));
  EXPECT_FALSE(detail::harmonic_fits(4096 + 4, 4096 + 3));
  EXPECT_TRUE(detail::harmonic_fits(3, 100000000));  // fewer than 4 blocks: nothing to allocate
  EXPECT_TRUE(detail::harmonic_fits((std::size_t{1} << 22) + 3, 7));
  EXPECT_FALSE(detail::harmonic_fits((std::size_t{1} << 22) + 3, 8));
  EXPECT_FALSE(detail::harmonic_fits(std::size_t{1} << 40, std::size_t{1} << 40));  // no overflow

  auto blocks = [](size_t n) {
    Features f = random_record(30, 5);
    f.nblocks = n;
    f.chroma_seq.assign(12 * n, 0.0f);
    f.chroma_profile[0] = 1.0f;
    return f;
  };
  const Features big = blocks(4096 + 3 + 1), at_cap = blocks(4096 + 3), small = blocks(50);
  EXPECT_FALSE(detail::harmonic_similarity(big, big).has_value());
  EXPECT_FALSE(detail::harmonic_similarity(big, at_cap).has_value());
  EXPECT_TRUE(detail::harmonic_similarity(big, small).has_value());
  const PairSignals s = compute_pair_signals(big, big);  // tempo_d 0 would trigger it
  EXPECT_EQ(s.tempo_d, 0.0f);
  EXPECT_FALSE(s.q.has_value());
}

TEST(PairProbability, WorkedExamples) {
  const GroupingModel m;
  PairSignals none;
  none.tempo_d = 0.5f;
  EXPECT_NEAR(pair_probability(none, m), 0.0000266f, 5e-8f);
  EXPECT_NEAR(std::log(pair_probability(none, m) / (1 - pair_probability(none, m))), -10.5346, 1e-3);
  PairSignals some{0.3f, 0.3f, 0.5f, 0.02f};
  EXPECT_NEAR(pair_probability(some, m), 0.579f, 5e-4f);

  // A NaN similarity takes the other one for both inputs; non-finite inputs count as 0.
  PairSignals nan_mel{std::nullopt, 0.3f, kNaN, 0.1f}, both{std::nullopt, 0.3f, 0.3f, 0.1f};
  EXPECT_EQ(pair_probability(nan_mel, m), pair_probability(both, m));
  PairSignals nan_on{std::nullopt, kNaN, 0.3f, 0.1f};
  EXPECT_EQ(pair_probability(nan_on, m), pair_probability(both, m));
  PairSignals inf_q{kInf, 0.3f, 0.3f, kNaN}, zero_q{0.0f, 0.3f, 0.3f, 0.0f};
  EXPECT_EQ(pair_probability(inf_q, m), pair_probability(zero_q, m));
  PairSignals absent_q{std::nullopt, 0.3f, 0.3f, 0.0f};
  EXPECT_EQ(pair_probability(absent_q, m), pair_probability(zero_q, m));
  PairSignals all_nan{kNaN, kNaN, kNaN, kNaN}, zeros{0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(pair_probability(all_nan, m), pair_probability(zeros, m));
}

// Two mixes of one piece (gain, treble cut, trimmed intro) against a different piece.
TEST(PairSignals, MixesOfOnePieceScoreAboveTheMergeThresholdAndOtherPiecesBelow) {
  const std::vector<float> x = fixtures::render(kSong);
  fixtures::Piece remix_notes = kSong;
  remix_notes.seed = 42;  // other hat noise
  std::vector<float> mix = fixtures::render(remix_notes);
  // -6 dB, a one-pole low-pass near 3 kHz, and 2.5 s of intro gone.
  const float alpha = 1.0f - std::exp(-2.0f * 3.14159265f * 3000.0f / 22050.0f);
  float state = 0.0f;
  for (float& v : mix) {
    state += alpha * (v - state);
    v = 0.5f * state;
  }
  mix.erase(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(2.5 * 22050));

  const Features a = grouping::extract_features(x), b = grouping::extract_features(mix),
                 c = song_features(kOtherSong);
  const GroupingModel model;
  const PairSignals same = compute_pair_signals(a, b), other = compute_pair_signals(a, c);
  const float p_same = pair_probability(same, model), p_other = pair_probability(other, model);
  EXPECT_GT(p_same, 0.9f) << "s_on " << same.s_on << " s_mel " << same.s_mel << " q " << same.q.value_or(-1)
                          << " tempo_d " << same.tempo_d;
  EXPECT_LT(p_other, 0.1f) << "s_on " << other.s_on << " s_mel " << other.s_mel << " q " << other.q.value_or(-1)
                           << " tempo_d " << other.tempo_d;
  EXPECT_GT(p_same, model.merge_threshold);
  EXPECT_LT(p_other, model.merge_threshold);
}

}  // namespace
