/*
 * Exercises onset alignment from end to end and stage by stage. The end-to-end tests turn
 * synthetic audio, or random pulse curves used directly as envelopes, into an Alignment with
 * align_envelopes and check its method, confidence and map; the stage tests feed hand-made input
 * to the functions that prepare curves, propose lags, choose a path, group runs and build
 * segments. Lags are in frames, 100 to the second, and positive when the other recording is later
 * than the reference. Input comes from seeded generators, so several expected numbers hold only
 * for their seed and for the order in which random numbers are drawn.
 */
#include "grouping/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "align_detail.h"
#include "beats_detail.h"

namespace {

using grouping::Alignment;
using grouping::OnsetEnvelopes;
using Segment = Alignment::Segment;
namespace detail = grouping::align_detail;

// compute_onset_envelopes receives samples without a rate, so the audio here has to be made at the
// rate it assumes. InsertedPassageSplitsTheMap repeats the value as the literal 22050; change both
// together.
constexpr double kRate = 22050.0;

// Linear congruential generator whose modulus, 2^32, is the natural wrap of uint32_t. Equal seeds
// give equal sequences on every platform, unlike the standard library's distributions.
struct Rng {
  uint32_t state;
  float next() {  // [0, 1)
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly, so the largest result is
    // 16777215 / 16777216 and never rounds up to 1.
    return static_cast<float>(state >> 8) / 16777216.0f;
  }
};

// A synthetic piece: hi-hat noise, bass thumps and tonal notes at irregular
// onsets 0.15 to 0.6 s apart.
std::vector<float> piece(double seconds, uint32_t seed) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate), 0.0f);
  Rng rng{seed};
  // The step runs after the body, so each gap is drawn after the note's own numbers. Adding or
  // removing a draw in the body moves every later onset.
  for (double t = 0.1; t < seconds; t += 0.15 + 0.45 * rng.next()) {
    const auto start = static_cast<size_t>(t * kRate);
    const float kind = rng.next();
    // amp scales the wave and decay is the time in samples for it to fall to 1/e: 900 samples are
    // about 41 ms. Notes that run past the end of the piece are cut there.
    auto add = [&](size_t len, float amp, double freq, float decay, bool noise) {
      for (size_t i = 0; i < len && start + i < s.size(); ++i) {
        // Noise takes one random number per sample written, so its length also decides what the
        // generator yields next. freq is unused for noise.
        const float wave = noise ? 2 * rng.next() - 1
                                 : static_cast<float>(std::sin(2 * std::numbers::pi * freq * i / kRate));
        // Added, not assigned, because notes can overlap: 6000 samples last 0.27 s while the next
        // onset may come after 0.15 s.
        s[start + i] += amp * wave * std::exp(-static_cast<float>(i) / decay);
      }
    };
    // About 35% noise, 25% bass at 50 to 80 Hz and 40% tones. A tone is a whole number of
    // semitones, 0 to 23, above 220 Hz; 12 gives 440 Hz.
    if (kind < 0.35f)
      add(600, 0.4f, 0, 120, true);
    else if (kind < 0.6f)
      add(4000, 0.7f, 50 + 30 * rng.next(), 900, false);
    else
      add(6000, 0.3f, 220 * std::exp2(std::floor(24 * rng.next()) / 12.0), 2000, false);
  }
  return s;
}

double duration(const std::vector<float>& s) { return static_cast<double>(s.size()) / kRate; }

// Sparse random pulses standing in for both onset curves.
OnsetEnvelopes random_envelopes(size_t frames, uint32_t seed) {
  // Frames are drawn in order from one generator, so for the same seed a shorter result is a
  // prefix of a longer one. LengthGuard builds its pairs on this.
  Rng rng{seed};
  OnsetEnvelopes e{std::vector<float>(frames), std::vector<float>(frames)};
  for (size_t t = 0; t < frames; ++t) {
    // About one frame in eight is a pulse of 1 to 5 over a floor below 0.1. The bass curve has
    // rarer pulses and is exactly 0 between them.
    e.flux[t] = rng.next() < 0.12f ? 1.0f + 4.0f * rng.next() : 0.1f * rng.next();
    e.bass[t] = rng.next() < 0.05f ? 1.0f + 2.0f * rng.next() : 0.0f;
  }
  return e;
}

// The envelopes delayed by k frames (k < 0: the first -k frames dropped).
OnsetEnvelopes shifted(const OnsetEnvelopes& e, long k) {
  OnsetEnvelopes out;
  // Both curves move by the same k, so they stay in step. An event at frame t lands at t + k,
  // which makes the expected offset k / 100 seconds.
  for (auto [from, to] : {std::pair{&e.flux, &out.flux}, std::pair{&e.bass, &out.bass}}) {
    if (k >= 0) {
      to->assign(static_cast<size_t>(k), 0.0f);
      to->insert(to->end(), from->begin(), from->end());
    } else {
      // Needs -k to be at most the curve's length. The result is shorter by -k frames: 4000 frames
      // shifted by -80 leave 3920.
      to->assign(from->begin() + (-k), from->end());
    }
  }
  return out;
}

// A failed alignment still carries a map: one segment over the whole reference at offset 0, even
// when the duration is 0. The ASSERT guards the indexing below it, but leaves only this helper;
// the calling test goes on.
void expect_none(const Alignment& a, double ref_duration_s) {
  EXPECT_EQ(a.method, Alignment::Method::None);
  EXPECT_EQ(a.confidence, 0.0);
  ASSERT_EQ(a.map.size(), 1u);
  EXPECT_EQ(a.map[0], (Segment{0.0, ref_duration_s, 0.0}));
}

void expect_single(const Alignment& a, double ref_duration_s, double offset_s, double tol = 0.005) {
  ASSERT_EQ(a.method, Alignment::Method::Onset);
  ASSERT_EQ(a.map.size(), 1u);
  EXPECT_EQ(a.map[0].ref_start_s, 0.0);
  EXPECT_EQ(a.map[0].ref_end_s, ref_duration_s);
  EXPECT_NEAR(a.map[0].offset_s, offset_s, tol);
}

// Each side needs at least 200 frames, 2 s. Both curves share their frames from the start, so in
// the rejected cases only the length can be the cause.
TEST(Align, LengthGuard) {
  struct Case {
    size_t ref, other;
    bool runs;
  };
  for (const Case c : {Case{199, 300, false}, Case{300, 199, false}, Case{199, 199, false}, Case{200, 200, true}}) {
    const OnsetEnvelopes ref = random_envelopes(c.ref, 1);
    // Drawn at the longer of the two lengths and then cut, so that resize below only ever
    // shortens.
    const OnsetEnvelopes other = random_envelopes(std::max(c.ref, c.other), 1);
    OnsetEnvelopes cut = other;
    cut.flux.resize(c.other);
    cut.bass.resize(c.other);
    const double dur = static_cast<double>(c.ref) / 100.0;
    const Alignment a = grouping::align_envelopes(ref, dur, cut);
    if (c.runs) {
      expect_single(a, dur, 0.0);
      EXPECT_GT(a.confidence, 0.95);
    } else {
      expect_none(a, dur);
    }
  }
}

TEST(Align, SilentOrEmptyGivesNone) {
  const OnsetEnvelopes music = random_envelopes(3000, 2);
  // A constant level of 0.5 counts as silence just as 0 would: what matters is that the curve has
  // no variance.
  const OnsetEnvelopes flat{std::vector<float>(3000, 0.5f), std::vector<float>(3000, 0.5f)};
  expect_none(grouping::align_envelopes(flat, 30.0, music), 30.0);
  expect_none(grouping::align_envelopes(music, 30.0, flat), 30.0);
  expect_none(grouping::align_envelopes(flat, 30.0, flat), 30.0);
  expect_none(grouping::align_envelopes({}, 0.0, {}), 0.0);
  // A reference duration of 0 leaves no room for a segment.
  expect_none(grouping::align_envelopes(music, 0.0, music), 0.0);
  // Non-finite envelope values poison the z-scoring: treated as flat.
  OnsetEnvelopes broken = music;
  // One bad frame per curve is enough, since mean and variance run over the whole curve: a NaN
  // makes the mean NaN, and an infinity leads to inf - inf.
  broken.flux[100] = std::numeric_limits<float>::quiet_NaN();
  broken.bass[200] = std::numeric_limits<float>::infinity();
  expect_none(grouping::align_envelopes(broken, 30.0, music), 30.0);
  expect_none(grouping::align_envelopes(music, 30.0, broken), 30.0);
}

TEST(Align, IdenticalRecordingsAlignAtZero) {
  const std::vector<float> samples = piece(40, 7);
  const OnsetEnvelopes env = grouping::compute_onset_envelopes(samples);
  const Alignment a = grouping::align_envelopes(env, duration(samples), env);
  expect_single(a, duration(samples), 0.0);
  EXPECT_GT(a.confidence, 0.95);
  // No tolerance here: rounding in the window scores must not carry the confidence past 1.
  EXPECT_LE(a.confidence, 1.0);
}

TEST(Align, EnvelopesDelayedByWholeFrames) {
  const OnsetEnvelopes ref = random_envelopes(4000, 3);
  // With a negative k the reference opens with -k frames that the other lacks, so the earliest
  // window matches only in part. The map must still be one segment starting at 0.
  for (long k : {1L, 37L, 150L, 420L, -80L, -300L}) {
    const Alignment a = grouping::align_envelopes(ref, 40.0, shifted(ref, k));
    expect_single(a, 40.0, static_cast<double>(k) / 100.0);
    EXPECT_GT(a.confidence, 0.8) << k;
  }
}

TEST(Align, RecordingDelayedByOneAndAHalfSeconds) {
  const std::vector<float> ref = piece(40, 11);
  // 1.5 s is 33075 whole samples. The added silence shows up only as a positive offset, because
  // the map is laid out on the reference's time.
  std::vector<float> delayed(static_cast<size_t>(1.5 * kRate), 0.0f);
  delayed.insert(delayed.end(), ref.begin(), ref.end());
  const Alignment a =
      grouping::align_envelopes(grouping::compute_onset_envelopes(ref), duration(ref),
                                grouping::compute_onset_envelopes(delayed));
  expect_single(a, duration(ref), 1.5);
  EXPECT_GT(a.confidence, 0.9);
}

TEST(Align, InsertedPassageSplitsTheMap) {
  // Two seconds of silence inserted at 20 s of the reference.
  const std::vector<float> ref = piece(40, 7);
  // The first 441000 samples are common to both; from there on, reference time t is found at t + 2
  // in the edit, hence the expected offsets 0 and 2.
  std::vector<float> edit(ref.begin(), ref.begin() + 20 * 22050);
  edit.insert(edit.end(), 2 * 22050, 0.0f);
  edit.insert(edit.end(), ref.begin() + 20 * 22050, ref.end());
  const Alignment a = grouping::align_envelopes(grouping::compute_onset_envelopes(ref), duration(ref),
                                                grouping::compute_onset_envelopes(edit));
  ASSERT_EQ(a.method, Alignment::Method::Onset);
  ASSERT_EQ(a.map.size(), 2u);
  EXPECT_EQ(a.map[0].ref_start_s, 0.0);
  EXPECT_NEAR(a.map[0].offset_s, 0.0, 0.005);
  // Compared exactly: the second segment has to start at the very value where the first ends, with
  // no gap or overlap.
  EXPECT_EQ(a.map[1].ref_start_s, a.map[0].ref_end_s);
  EXPECT_NEAR(a.map[1].offset_s, 2.0, 0.005);
  EXPECT_EQ(a.map[1].ref_end_s, duration(ref));
  // The change falls in the silent stretch of the reference after 20 s and
  // before its next onset (at 20.84 s); the agreement cannot tell the two
  // lags apart there, so the split lands just before that onset.
  EXPECT_GE(a.map[0].ref_end_s, 19.9);
  // Both bounds belong to seed 7. Another seed, or any change to the draws in piece, moves the
  // onset at 20.84 s and these limits with it.
  EXPECT_LE(a.map[0].ref_end_s, 20.85);
  EXPECT_GT(a.confidence, 0.9);
}

// The two pieces share their kinds of sound and spacing and differ in when and which notes fall,
// so chance agreement between similar textures has to be rejected.
TEST(Align, UnrelatedRecordingsGiveNone) {
  const std::vector<float> a = piece(40, 7);
  const std::vector<float> b = piece(40, 99);
  expect_none(grouping::align_envelopes(grouping::compute_onset_envelopes(a), duration(a),
                                        grouping::compute_onset_envelopes(b)),
              duration(a));
}

TEST(Align, ShortOtherRecordingHasSingleValueRows) {
  // Reference 1000 frames; the other is its frames 150..849 (700 frames), so
  // the window is 700 frames, there is one window and its row has one value.
  const OnsetEnvelopes ref = random_envelopes(1000, 5);
  OnsetEnvelopes other;
  other.flux.assign(ref.flux.begin() + 150, ref.flux.begin() + 850);
  other.bass.assign(ref.bass.begin() + 150, ref.bass.begin() + 850);
  detail::Prepared p = detail::prepare(ref, other);
  // A 700-frame window fits a 700-frame recording at 700 - 700 + 1 = 1 position, lag 0. The true
  // lag, -150, lies outside that row and can only come in as the global lag.
  EXPECT_EQ(p.window, 700u);
  EXPECT_NEAR(p.global_lag, -150.0, 0.5);
  const std::vector<detail::LagCandidate> c = detail::window_candidates(p, 0);
  ASSERT_FALSE(c.empty());
  // One from the row's only value and one from the global lag.
  EXPECT_LE(c.size(), 2u);
  EXPECT_EQ(c.back().lag, p.global_lag) << "the global lag is scored directly";
  EXPECT_EQ(c.back().score, detail::direct_correlation(p.ref, p.other, 0, 700, p.global_lag));

  expect_single(grouping::align_envelopes(ref, 10.0, other), 10.0, -1.5);
}

TEST(Align, GlobalLagCandidateNearTheEnds) {
  const OnsetEnvelopes env = random_envelopes(2000, 6);
  detail::Prepared p = detail::prepare(env, env);
  ASSERT_EQ(p.window, 800u);
  EXPECT_NEAR(p.global_lag, 0.0, 0.5);
  // Window 0: the correlation row covers starts 0..1200, lags 0..1200.
  struct Case {
    double v;
    bool direct;   // scored by direct correlation at lag v
    bool appended;
  };
  // A lag outside the row is taken only if more than half of the 800-frame window overlaps the
  // other's 2000 frames. At -399.5 and 1599.5 the overlap is 400.5 frames; at -400 and 1600 it is
  // exactly 400, and nothing is added.
  for (const Case c : {Case{-300, true, true}, Case{-399.5, true, true}, Case{-400, false, false},
                       Case{-550, false, false}, Case{1300, true, true}, Case{1599.5, true, true},
                       Case{1600, false, false}}) {
    // Overwritten by hand, so no real match lies behind these lags and only the rule for adding
    // the global lag is tested.
    p.global_lag = c.v;
    const std::vector<detail::LagCandidate> cands = detail::window_candidates(p, 0);
    const bool near = !cands.empty() && std::abs(cands.back().lag - c.v) <= 1.5;
    ASSERT_EQ(near, c.appended) << c.v;
    if (c.direct) {
      EXPECT_EQ(cands.back().lag, c.v);
      EXPECT_EQ(cands.back().score, detail::direct_correlation(p.ref, p.other, 0, 800, c.v));
    }
  }
  // Inside the row the candidate is the row's value at the rounded position.
  p.global_lag = 700.2;
  const std::vector<detail::LagCandidate> cands = detail::window_candidates(p, 0);
  ASSERT_FALSE(cands.empty());
  EXPECT_NEAR(cands.back().lag, 700.0, 0.5);
  // The curve does not match itself 700 frames away, yet the candidate is kept: a low score does
  // not bar the global lag.
  EXPECT_LT(cands.back().score, 0.5);
  // A window where the reference is silent gets nothing at all.
  OnsetEnvelopes quiet = env;
  // Silence runs 400 frames past the end of window 0, keeping smoothed pulses out of it. Z-scoring
  // turns these zeros into a constant below 0, so the window is flat rather than zero.
  std::fill(quiet.flux.begin(), quiet.flux.begin() + 1200, 0.0f);
  std::fill(quiet.bass.begin(), quiet.bass.begin() + 1200, 0.0f);
  detail::Prepared silent = detail::prepare(quiet, env);
  EXPECT_TRUE(detail::window_candidates(silent, 0).empty());
}

TEST(Align, CandidatesArePeaksAtLeast26FramesApart) {
  const OnsetEnvelopes env = random_envelopes(6000, 8);
  detail::Prepared p = detail::prepare(env, env);
  for (size_t start : {0u, 400u, 2400u, 5200u}) {
    const std::vector<detail::LagCandidate> c = detail::window_candidates(p, start);
    ASSERT_GE(c.size(), 2u);
    ASSERT_LE(c.size(), 5u) << "the global lag is among the peaks";
    EXPECT_NEAR(c[0].lag, 0.0, 0.5);
    EXPECT_NEAR(c[0].score, 1.0, 1e-3);
    for (size_t i = 1; i < c.size(); ++i) {
      EXPECT_LE(c[i].score, c[i - 1].score);
      // The 1.0 leaves room for each of the two lags to move by half a frame, the most
      // vertex_offset allows.
      for (size_t j = 0; j < i; ++j) EXPECT_GT(std::abs(c[i].lag - c[j].lag), 25.0 - 1.0);
    }
  }
}

TEST(Align, CrossCorrelationMatchesTheDirectSum) {
  detail::Channels other{{0.5f, -1.0f, 2.0f, 0.25f, 1.5f}, {1.0f, 0.0f, -0.5f, 0.75f, 0.0f}};
  const std::vector<float> xf{1.0f, 2.0f, -1.0f}, xb{0.5f, -0.25f, 1.0f};
  // Size 8 holds the 5 + 3 - 1 = 7 distinct lags, so positive and negative ones do not collide.
  // Negative lags wrap to the top: r[7] is lag -1, here 1 + 1 - 0.25 = 1.75.
  detail::EnvelopeCorrelator corr(other, 8);
  // A longer input first: what it leaves behind must not leak into the next.
  corr.cross_correlate(std::vector<float>(7, 9.0f), std::vector<float>(6, -9.0f));
  const std::span<const float> out = corr.cross_correlate(xf, xb);
  // The span does not own its values, so they are copied out before use.
  const std::vector<float> r(out.begin(), out.end());
  ASSERT_EQ(r.size(), 8u);
  // Reads past the end of a curve as 0, the padding that the circular sum below needs.
  auto at = [](const std::vector<float>& v, size_t i) { return i < v.size() ? v[i] : 0.0f; };
  for (size_t k = 0; k < 8; ++k) {
    double expect = 0;
    for (size_t t = 0; t < 8; ++t)
      expect += at(other.flux, (t + k) % 8) * at(xf, t) + at(other.bass, (t + k) % 8) * at(xb, t);
    EXPECT_NEAR(r[k], expect, 1e-5) << k;
  }
}

TEST(Align, ZscoreSmooth) {
  EXPECT_TRUE(detail::zscore_smooth({}).empty());
  // Zero variance has to give zeros, not the NaN of 0 / 0.
  EXPECT_EQ(detail::zscore_smooth(std::vector<float>(5, 2.0f)), std::vector<float>(5, 0.0f));
  const std::vector<float> x{0.0f, 0.0f, 3.0f, 0.0f, 1.0f, 0.0f, 0.0f, 4.0f};
  // The values sum to 8, so the mean is 1. The squared deviations sum to 18, and dividing by 8,
  // not 7, gives 2.25 and a deviation of 1.5: the 4 becomes 2.
  double mean = 1.0, var = 0;  // population statistics
  for (float v : x) var += (v - mean) * (v - mean);
  const double sd = std::sqrt(var / 8.0);
  std::vector<float> z;
  for (float v : x) z.push_back(static_cast<float>((v - mean) / sd));
  EXPECT_EQ(detail::zscore_smooth(x), grouping::beats_detail::gaussian_smooth(z, 1.0f));
}

TEST(Align, RefineLagSearchesThreeFramesEitherSide) {
  const OnsetEnvelopes env = random_envelopes(3000, 9);
  const detail::Prepared p = detail::prepare(env, shifted(env, 10));
  struct Case {
    double estimate;
    double expected;
    double tol;
  };
  // Within reach the peak at 10 is found; from 6 it is out of reach and the
  // search stops at its upper end, 9, without refinement.
  for (const Case c : {Case{10.0, 10.0, 0.5}, Case{8.4, 10.0, 0.5}, Case{12.6, 10.0, 0.5}, Case{6.0, 9.0, 0.0},
                       Case{14.0, 11.0, 0.0}}) {
    // A tolerance of 0 demands the exact end of the range: 6 searches 3 to 9 and stops at 9, 14
    // searches 11 to 17 and stops at 11.
    EXPECT_NEAR(detail::refine_lag(p.ref, p.other, 0, 3000, c.estimate), c.expected, c.tol) << c.estimate;
  }
  // At lag 5000 the window lies wholly past the other's 3010 frames; no overlap counts as 0.
  EXPECT_EQ(detail::direct_correlation(p.ref, p.other, 0, 3000, 5000.0), 0.0);

  // Equal correlations at lags 10 and 12: the larger lag wins.
  detail::Channels ref{std::vector<float>(100, 0.0f), std::vector<float>(100, 0.0f)};
  detail::Channels other = ref;
  // One reference pulse at 50 meets the other's at 60 and 62, so lags 10 and 12 tie. The range of
  // 30 frames below leaves the pulse out, which makes every lag tie at 0.
  ref.flux[50] = 1.0f;
  other.flux[60] = other.flux[62] = 1.0f;
  EXPECT_EQ(detail::refine_lag(ref, other, 0, 30, 11.0), 14.0) << "all zero: the upper end, unrefined";
  EXPECT_EQ(detail::refine_lag(ref, other, 0, 100, 11.0), 12.0);
}

TEST(Align, BestPathGapAndLagChanges) {
  using C = detail::LagCandidate;
  struct Case {
    const char* what;
    std::vector<std::vector<C>> windows;
    std::vector<double> lags;  // NaN: unmatched
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  // In the first case the jump totals 0.8 + 0.9 + 0.8 - 2 x 0.25 = 2.0 against 2.3 for staying,
  // before any bonus. In the third, the weak candidate gives 1.8 - 0.5 = 1.3 and the gap 1.9 -
  // 0.25 = 1.65.
  const std::vector<Case> cases{
      {"a lone stronger jump is not worth two lag changes",
       {{{0, 0.8}}, {{0.5, 0.7}, {60, 0.9}}, {{0, 0.8}}},
       {0, 0.5, 0}},
      {"a lasting jump is followed",
       {{{0, 0.8}}, {{60, 0.9}, {0, 0.6}}, {{60, 0.9}}, {{60, 0.9}}},
       {0, 60, 60, 60}},
      {"a weak candidate at another lag loses to the gap", {{{0, 0.8}}, {{60, 0.2}}, {{0, 0.8}}}, {0, none, 0}},
      {"silent windows are unmatched", {{{0, 0.8}}, {}, {{0, 0.8}}}, {0, none, 0}},
      // Lags away from the global one (0), so no bonus. Staying scores
      // 0.8 + 0.5; changing lag 0.8 + b - 0.25.
      {"a lag change worth 0.2 does not pay its penalty", {{{10, 0.8}}, {{10, 0.5}, {70, 0.7}}}, {10, 10}},
      {"a lag change worth 0.3 does", {{{10, 0.8}}, {{10, 0.5}, {70, 0.8}}}, {10, 70}},
      // Leaving a match for the gap and coming back costs 0.125 each way:
      // the gap scores 0.8 + 0.3 + 0.8 - 0.25, a match 0.8 + s + 0.8.
      {"a match at 0.1 beats two gap switches", {{{10, 0.8}}, {{10, 0.1}}, {{10, 0.8}}}, {10, 10, 10}},
      {"a match at 0 does not", {{{10, 0.8}}, {{10, 0.0}}, {{10, 0.8}}}, {10, none, 10}},
      {"a tie goes to the gap", {{{40, 0.3}}}, {none}},
      {"the global lag's bonus breaks it", {{{0.9, 0.3}}}, {0.9}},
  };
  for (const Case& c : cases) {
    const auto path = detail::best_path(c.windows, 0.0);
    ASSERT_EQ(path.size(), c.lags.size()) << c.what;
    for (size_t w = 0; w < path.size(); ++w) {
      // NaN never equals itself, so an expected gap has to be recognised with isnan before any
      // comparison.
      if (std::isnan(c.lags[w])) {
        EXPECT_FALSE(path[w].has_value()) << c.what << " " << w;
      } else {
        ASSERT_TRUE(path[w].has_value()) << c.what << " " << w;
        EXPECT_EQ(path[w]->lag, c.lags[w]) << c.what << " " << w;
      }
    }
  }
}

TEST(Align, PathNeedsOneGoodMatchAndEnoughMatched) {
  using C = detail::LagCandidate;
  const std::optional<C> gap;
  // The largest double below 0.5. Two such matches average well over 0.45 and still fail, because
  // no single window reaches 0.5.
  const double under_half = std::nextafter(0.5, 0.0);
  struct Case {
    const char* what;
    std::vector<std::optional<C>> path;
    std::optional<double> confidence;
  };
  // Negative scores count as 0 and the sum is divided by all windows, gaps included: 0.9 over
  // three windows is 0.3, too low. Halving is exact in binary, so 0.9 / 2 equals 0.45 without a
  // tolerance.
  const std::vector<Case> cases{
      {"one match at exactly 0.5", {C{0, 0.5}}, 0.5},
      {"every match just under 0.5", {C{0, under_half}, C{0, under_half}}, std::nullopt},
      {"matched scores over all windows, at exactly 0.45", {C{0, 0.9}, gap}, 0.45},
      {"just under 0.45", {C{0, std::nextafter(0.9, 0.0)}, gap}, std::nullopt},
      {"a negative match counts as 0", {C{0, 0.9}, C{3, -0.5}}, 0.45},
      {"a good match alone among gaps", {C{0, 0.9}, gap, gap}, std::nullopt},
      {"nothing matched", {gap, gap}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::path_confidence(c.path, c.path.size()), c.confidence) << c.what;
}

TEST(Align, RunsAndFragmentation) {
  using C = detail::LagCandidate;
  const std::optional<C> gap;
  // Leading unmatched windows take the first matched lag; later ones the last.
  const std::vector<std::optional<C>> path{gap, C{50, 0.9}, C{51, 0.9}, gap, C{0, 0.9}, C{1.4, 0.9}, C{1.6, 0.9}};
  // The gap at index 0 joins the run at 50 and the one at index 3 stays with it. Lag 1.6 opens a
  // new run though it is only 0.2 from its neighbour, since it is measured from the run's first
  // lag, 0.
  const std::vector<detail::Run> runs = detail::group_runs(path);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[0].last, 3u);
  EXPECT_EQ(runs[1].first, 4u);
  EXPECT_EQ(runs[1].last, 5u) << "compared with the run's first lag, 0";
  EXPECT_EQ(runs[2].first, 6u);

  // Singles against windows: 2 of 10 is too few, 3 of 5 is fragmented, 3 of 6 is exactly half and
  // passes, and 2 of 2 has only two runs.
  struct Case {
    std::vector<detail::Run> runs;
    size_t windows;
    bool fragmented;
  };
  // Single windows must be more than half of all windows, with three runs or more.
  for (const Case& c : {Case{{{0, 0}, {1, 1}, {2, 9}}, 10, false}, Case{{{0, 0}, {1, 1}, {2, 2}, {3, 4}}, 5, true},
                        Case{{{0, 0}, {1, 1}, {2, 2}, {3, 5}}, 6, false}, Case{{{0, 0}, {1, 1}}, 2, false}}) {
    EXPECT_EQ(detail::fragmented(c.runs, c.windows), c.fragmented) << c.runs.size() << " " << c.windows;
  }
}

// Takes one lag per run, the boundaries between runs (one fewer than the lags), both in frames,
// and the reference duration in seconds. Lag 100 becomes an offset of 1 s.
TEST(Align, SegmentsAreCappedAndContiguous) {
  // Boundaries at 10 s and 15 s with a 12 s reference: the second run ends at
  // the cap and the third would not pass it, so it emits nothing.
  EXPECT_EQ(detail::make_segments({0, 100, 200}, {1000, 1500}, 12.0),
            (std::vector<Segment>{{0, 10, 0}, {10, 12, 1}}));
  // A boundary at 0 gives the first run nothing.
  EXPECT_EQ(detail::make_segments({50, 150}, {0}, 12.0), (std::vector<Segment>{{0, 12, 1.5}}));
  // A single run would reach from 0 to the cap; a cap of 0 or less leaves it no length, so the
  // list is empty.
  EXPECT_TRUE(detail::make_segments({0}, {}, 0.0).empty());
  EXPECT_TRUE(detail::make_segments({0}, {}, -1.0).empty());
}

TEST(Align, NearlyEqualOffsetsMerge) {
  // Each segment is compared with the kept offset of the last output segment.
  EXPECT_EQ(detail::merge_segments({{0, 5, 0.0}, {5, 9, 0.012}, {9, 12, 0.02}, {12, 20, 0.031}, {20, 25, 0.5}}),
            (std::vector<Segment>{{0, 9, 0.0}, {9, 20, 0.02}, {20, 25, 0.5}}));
  // 0.99 and 1.01 are 0.02 apart, enough to split in the case above, but each is within reach of
  // the kept 1.0.
  EXPECT_EQ(detail::merge_segments({{0, 5, 1.0}, {5, 9, 0.99}, {9, 12, 1.01}}),
            (std::vector<Segment>{{0, 12, 1.0}}));
  EXPECT_TRUE(detail::merge_segments({}).empty());
}

TEST(Align, ConcurrentCallsAgree) {
  const OnsetEnvelopes ref = random_envelopes(5000, 12);
  const OnsetEnvelopes other = shifted(ref, 73);
  const Alignment expected = grouping::align_envelopes(ref, 50.0, other);
  // Sized before the threads start, so the elements stay in place while each thread writes to its
  // own.
  std::vector<Alignment> results(4);
  std::vector<std::thread> threads;
  for (Alignment& r : results) threads.emplace_back([&] { r = grouping::align_envelopes(ref, 50.0, other); });
  for (std::thread& t : threads) t.join();
  for (const Alignment& r : results) {
    // Exact equality: calls running side by side must not disturb each other even in the last bit.
    EXPECT_EQ(r.map, expected.map);
    EXPECT_EQ(r.confidence, expected.confidence);
  }
  // Checks the single-threaded result as well, so that agreement on a wrong answer cannot pass.
  expect_single(expected, 50.0, 0.73);
}

}  // namespace
