#include "grouping/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "features_detail.h"
#include "features_fixtures.h"
#include "half.h"

namespace {

using grouping::extract_features;
using grouping::Features;
namespace detail = grouping::features_detail;

size_t argmax(const std::array<float, 12>& v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

TEST(ExtractFeatures, EmptyInputGivesTheSilentRecordOfOneSecond) {
  const Features f = extract_features({});
  EXPECT_EQ(f.duration_s, 0.0f);
  EXPECT_EQ(f.nframes, 22u);
  EXPECT_EQ(f.nblocks, 2u);
  ASSERT_EQ(f.mel.size(), 40u * 22);
  ASSERT_EQ(f.band_onsets.size(), 8u * 22);
  ASSERT_EQ(f.chroma_seq.size(), 12u * 2);
  EXPECT_TRUE(all_zero(f.mel));
  EXPECT_TRUE(all_zero(f.band_onsets));
  EXPECT_TRUE(all_zero(f.chroma_seq));
  for (float m : f.mel_means) EXPECT_NEAR(m, -100.0f, 1e-4);
  for (float c : f.chroma_profile) EXPECT_EQ(c, 0.0f);
  EXPECT_NEAR(f.level_p95_db, -100.0f, 1e-4);
  EXPECT_EQ(f.bpm, static_cast<float>(1291.9921875 / 11));
  EXPECT_FLOAT_EQ(f.bpm, 117.45383f);
}

TEST(ExtractFeatures, FrameAndBlockCountsAtTheBoundaries) {
  struct Case {
    size_t samples;
    size_t nframes;
    size_t nblocks;
  };
  const Case cases[] = {
      {1, 22, 2},
      {22049, 22, 2},  // extended by one zero
      {22050, 22, 2},  // not extended
      {22527, 22, 2},
      {22528, 23, 2},  // 22 * 1024: one more frame
      {28671, 28, 2},  // 14 raw chroma blocks
      {28672, 29, 3},  // 15 raw blocks fill a third block
      {180 * 22050, 3876, 387},
  };
  for (const auto& c : cases) {
    const std::vector<float> x = fixtures::sine(330, static_cast<double>(c.samples) / fixtures::kRate + 1e-9, 0.3);
    ASSERT_EQ(x.size(), c.samples);
    const Features f = extract_features(x);
    EXPECT_EQ(f.nframes, c.nframes) << c.samples;
    EXPECT_EQ(f.nblocks, c.nblocks) << c.samples;
    EXPECT_EQ(f.mel.size(), 40 * c.nframes);
    EXPECT_EQ(f.band_onsets.size(), 8 * c.nframes);
    EXPECT_EQ(f.chroma_seq.size(), 12 * c.nblocks);
    EXPECT_EQ(f.duration_s, static_cast<float>(c.samples) / 22050.0f) << c.samples;
  }
  EXPECT_LT(extract_features(std::vector<float>(22049, 0.1f)).duration_s, 1.0f);
}

TEST(ExtractFeatures, NonFiniteSamplesCountAsZero) {
  std::vector<float> x = fixtures::sine(440, 1.5);
  std::vector<float> zeroed = x;
  for (size_t i : {0u, 100u, 5000u, 20000u, 33000u}) {
    x[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    zeroed[i] = 0.0f;
  }
  x[7] = -std::numeric_limits<float>::infinity();
  zeroed[7] = 0.0f;
  fixtures::expect_same_features(extract_features(x), extract_features(zeroed));
}

// A tone in each of the three chroma bands (A2 via the low map, A4 via the
// middle map, A6 via the high map) lands on pitch class A.
TEST(ExtractFeatures, ToneInEachChromaBandGivesItsPitchClass) {
  for (int note : {45, 69, 93, 38 /* D2 */, 62 /* D4 */, 86 /* D6 */}) {
    const Features f = extract_features(fixtures::sine(fixtures::midi_hz(note), 3.0));
    const size_t pc = static_cast<size_t>(note % 12);
    EXPECT_EQ(argmax(f.chroma_profile), pc) << note;
    double norm = 0;
    for (float c : f.chroma_profile) norm += c * c;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    for (size_t j = 0; j < f.nblocks; ++j) {
      std::array<float, 12> block;
      std::copy_n(f.chroma_seq.begin() + static_cast<std::ptrdiff_t>(12 * j), 12, block.begin());
      EXPECT_EQ(argmax(block), pc) << note << " block " << j;
    }
  }
}

TEST(ExtractFeatures, ToneLandsInItsMelBand) {
  const Features f = extract_features(fixtures::sine(1000, 2.0));
  // Frame 10, away from the ends: the loudest band is the one whose filter peaks nearest 1000 Hz.
  const auto& bank = detail::init_mel_filterbank();
  size_t loudest = 0;
  for (size_t b = 0; b < 40; ++b)
    if (f.mel[b * f.nframes + 10] + f.mel_means[b] > f.mel[loudest * f.nframes + 10] + f.mel_means[loudest])
      loudest = b;
  const size_t bin = static_cast<size_t>(std::lround(1000.0 / (22050.0 / 2048)));
  const auto& row = bank[loudest];
  EXPECT_GE(bin, row.first);
  EXPECT_LT(bin, row.first + row.weights.size());
}

TEST(ExtractFeatures, GainShiftsLevelsButNotShape) {
  std::vector<float> x = fixtures::render({{60, 65, 67, 57}, {false, false, false, true}, 120, 4, 3});
  // A faint noise floor keeps every band far above the -100 dB floor of the log.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-1e-3f, 1e-3f);
  for (float& v : x) v += noise(rng);
  std::vector<float> loud = x;
  for (float& v : loud) v *= 10.0f;
  const Features a = extract_features(x), b = extract_features(loud);
  EXPECT_NEAR(b.level_p95_db - a.level_p95_db, 20.0f, 1e-3);
  for (size_t band = 0; band < 40; ++band) EXPECT_NEAR(b.mel_means[band] - a.mel_means[band], 20.0f, 1e-3) << band;
  for (size_t i = 0; i < a.mel.size(); ++i) ASSERT_NEAR(a.mel[i], b.mel[i], 0.04f) << i;
  for (size_t i = 0; i < a.chroma_seq.size(); ++i) ASSERT_NEAR(a.chroma_seq[i], b.chroma_seq[i], 2e-3f) << i;
  EXPECT_EQ(a.bpm, b.bpm);
}

// Clicks every 12 frames (12288 samples): the tempo is that lag exactly.
TEST(ExtractFeatures, ClickTrackGivesItsLagAsTempo) {
  std::vector<float> x(30 * 22050, 0.0f);
  for (size_t at = 0; at + 200 < x.size(); at += 12 * 1024)
    for (size_t i = 0; i < 200; ++i) x[at + i] = (i % 2 ? 0.8f : -0.8f) * std::exp(-static_cast<float>(i) / 50.0f);
  const Features f = extract_features(x);
  EXPECT_EQ(f.bpm, static_cast<float>(1291.9921875 / 12));
}

TEST(ExtractFeatures, StoredMatricesAreHalfExact) {
  const Features f = extract_features(fixtures::render({{62, 57, 59, 55}, {false, false, true, false}, 100, 3, 5}));
  std::vector<float> mel = f.mel, chroma = f.chroma_seq;
  grouping::round_to_half(mel);
  grouping::round_to_half(chroma);
  EXPECT_TRUE(fixtures::same_floats(mel, f.mel));
  EXPECT_TRUE(fixtures::same_floats(chroma, f.chroma_seq));
  EXPECT_FALSE(all_zero(f.mel));
  for (size_t j = 0; j < f.nblocks; ++j) {
    double norm = 0;
    for (size_t c = 0; c < 12; ++c) norm += f.chroma_seq[12 * j + c] * f.chroma_seq[12 * j + c];
    EXPECT_NEAR(norm, 1.0, 3e-3) << j;
  }
}

// Known answers. A windowed impulse of amplitude A at the centre of its frame
// (window value 1) has power A^2 in every bin; a band's area-normalised
// triangle sums to about one over the bin spacing, 1024 / 11025.
TEST(ExtractFeatures, ImpulseLandsInTheFrameCentredOnIt) {
  std::vector<float> x(22050, 0.0f);
  x[1024 * 7] = 0.5f;
  const Features f = extract_features(x);
  const double expected_db = 10.0 * std::log10(0.25 * 1024.0 / 11025.0);
  for (size_t b = 0; b < 40; ++b) {
    auto db = [&](size_t t) { return f.mel[b * f.nframes + t] + f.mel_means[b]; };
    EXPECT_NEAR(db(7), expected_db, 0.1) << b;
    // At the edges of the neighbouring frames the window is zero or the impulse is outside.
    for (size_t t : {0u, 6u, 8u, 21u}) EXPECT_NEAR(db(t), -100.0, 0.02) << b << " " << t;
  }
}

// Impulses centred on every frame, none reaching a neighbour: frame m of the
// ramp is m dB above the same frame of the flat train, so the 95th
// percentile of 22 levels sits at 0.95 x 21 = 19.95 dB above the flat level.
TEST(ExtractFeatures, FramesOfKnownLevelGiveThe95thPercentile) {
  std::vector<float> ramp(22050, 0.0f), flat(22050, 0.0f);
  for (size_t m = 0; m < 22; ++m) {
    ramp[1024 * m] = 0.01f * std::pow(10.0f, static_cast<float>(m) / 20.0f);
    flat[1024 * m] = 0.01f;
  }
  EXPECT_NEAR(extract_features(ramp).level_p95_db - extract_features(flat).level_p95_db, 19.95, 1e-3);
}

// A tone at the peak of band b's triangle, 2 / (h[b+2] - h[b]), with h the 42
// Slaney mel points up to 11025 Hz: the band is the loudest, and its energy is
// that weight times the tone's power over all bins, n^2 A^2 (3/32) for a
// periodic Hann window (Parseval).
TEST(ExtractFeatures, ToneAtABandPeakGivesThatBandItsLevel) {
  auto hz = [](size_t i) {
    const double m = static_cast<double>(i) * 49.91059448015905 / 41.0;
    return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0);
  };
  for (size_t band : {24u, 31u, 38u}) {
    const Features f = extract_features(fixtures::sine(hz(band + 1), 2.0));
    const size_t t = 20;  // inside the tone
    size_t loudest = 0;
    for (size_t b = 1; b < 40; ++b)
      if (f.mel[b * f.nframes + t] + f.mel_means[b] > f.mel[loudest * f.nframes + t] + f.mel_means[loudest])
        loudest = b;
    EXPECT_EQ(loudest, band);
    const double power = 2048.0 * 2048.0 * 0.25 * 3.0 / 32.0;
    const double expected_db = 10.0 * std::log10(power * 2.0 / (hz(band + 2) - hz(band)));
    // The triangle falls away on both sides of its peak within the tone's
    // main lobe, so the level lies a little below: less than 0.12 dB here.
    const double db = f.mel[band * f.nframes + t] + f.mel_means[band];
    EXPECT_LT(db, expected_db + 0.01) << band;
    EXPECT_GT(db, expected_db - 0.12) << band;
  }
}

// One chroma block of five raw blocks, centred on samples 0, 2048, ..., 8192
// (the high band of each reads 1024 samples either side): A5 (pitch class 9)
// up to sample 4096, then E6 (pitch class 4) ten times quieter. Raw blocks 0
// and 1 hold A alone, 3 and 4 E alone, 2 half of each: A at its maximum, E at
// a tenth of it. Each raw block is scaled to its maximum before the five are
// averaged, so the block is (3 x A + 2.1 x E) normalised.
TEST(ExtractFeatures, ChromaBlockAveragesRawBlocksScaledToTheirMaximum) {
  std::vector<float> x(22050, 0.0f);
  auto tone = [&x](double hz, double amp, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      // 256-sample fades keep the switch from splattering into other notes.
      const double in = static_cast<double>(i - from), out = static_cast<double>(to - i);
      double fade = 1.0;
      if (in < 256) fade = 0.5 - 0.5 * std::cos(std::numbers::pi * in / 256);
      if (out < 256) fade = std::min(fade, 0.5 - 0.5 * std::cos(std::numbers::pi * out / 256));
      x[i] += static_cast<float>(amp * fade * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 22050));
    }
  };
  tone(fixtures::midi_hz(81), 0.5, 0, 4096 + 128);
  tone(fixtures::midi_hz(88), 0.05, 4096 - 128, 22050);
  const Features f = extract_features(x);
  const double norm = std::sqrt(3.0 * 3.0 + 2.1 * 2.1);
  EXPECT_NEAR(f.chroma_seq[9], 3.0 / norm, 0.03);
  EXPECT_NEAR(f.chroma_seq[4], 2.1 / norm, 0.03);
  EXPECT_NEAR(f.chroma_seq[12 + 4], 1.0, 0.01);  // the second block: E6 alone
}

TEST(ExtractFeatures, ConcurrentCallsAgree) {
  const std::vector<float> x = fixtures::render({{64, 60, 67, 62}, {true, false, false, false}, 128, 2, 9});
  std::vector<Features> out(4);
  std::vector<std::thread> threads;
  for (auto& slot : out) threads.emplace_back([&x, &slot] { slot = extract_features(x); });
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < out.size(); ++i) fixtures::expect_same_features(out[0], out[i]);
}

TEST(ChromaMaps, EntryCountsBinsAndWeights) {
  const auto& maps = detail::init_chroma_maps();
  struct Expect {
    size_t d, n, entries;
    uint32_t first_bin, last_bin, first_pc, last_pc;
  };
  const Expect expect[] = {{8, 4096, 141, 48, 188, 0, 11}, {2, 4096, 141, 48, 188, 0, 11}, {1, 2048, 330, 48, 377, 0, 11}};
  for (size_t m = 0; m < 3; ++m) {
    const auto& map = maps[m];
    const auto& e = expect[m];
    EXPECT_EQ(map.decimation, e.d);
    EXPECT_EQ(map.size, e.n);
    ASSERT_EQ(map.entries.size(), e.entries) << m;
    EXPECT_EQ(map.entries.front().bin, e.first_bin);
    EXPECT_EQ(map.entries.back().bin, e.last_bin);
    EXPECT_EQ(map.entries.front().pitch_class, e.first_pc);
    EXPECT_EQ(map.entries.back().pitch_class, e.last_pc);
    EXPECT_TRUE(std::is_sorted(map.entries.begin(), map.entries.end(),
                               [](const auto& a, const auto& b) { return a.bin < b.bin; }));
    // Every note's weights add up to the decimation factor.
    std::array<double, 12> per_pc{};
    for (const auto& entry : map.entries) per_pc[entry.pitch_class] += entry.weight;
    const double octaves = m == 2 ? 3 : 2;
    for (double w : per_pc) EXPECT_NEAR(w, octaves * static_cast<double>(e.d), 1e-5);
  }
  EXPECT_EQ(&maps, &detail::init_chroma_maps());
}

TEST(ChromaMaps, ArgumentsOutsideTheirRangeAreRefused) {
  struct Case {
    size_t d, n;
    int first, end;
    bool built;
  };
  const Case cases[] = {
      {1, 2048, -1, 108, false},  // a negative note once indexed before its counts
      {8, 4096, -60, 48, false},
      {1, 2048, 72, 129, false},  // past the last MIDI note
      {0, 2048, 72, 108, false},
      {1, 0, 72, 108, false},
      {1, 2048, 80, 72, false},
      {1, 2048, 0, 128, true},  // every MIDI note
      {1, 2048, 60, 60, true},  // empty range: no entries
  };
  for (const Case& c : cases) {
    const auto map = detail::build_chroma_map(c.d, c.n, c.first, c.end);
    EXPECT_EQ(map.has_value(), c.built) << c.d << " " << c.n << " " << c.first << " " << c.end;
  }
  EXPECT_TRUE(detail::build_chroma_map(1, 2048, 60, 60)->entries.empty());
  // Over all notes: bin 1 at 10.8 Hz is note 5, bin 1024 at 11025 Hz note 125.
  const auto all = detail::build_chroma_map(1, 2048, 0, 128);
  ASSERT_EQ(all->entries.size(), 1024u);
  EXPECT_EQ(all->entries.front().pitch_class, 5u);
  EXPECT_EQ(all->entries.back().pitch_class, 125u % 12);
}

// Slaney area normalisation: each triangle integrates to about 1 over Hz.
TEST(MelFilterbank, FortyTrimmedRowsOfUnitArea) {
  const auto& bank = detail::init_mel_filterbank();
  size_t prev_first = 0;
  for (size_t b = 0; b < 40; ++b) {
    const auto& row = bank[b];
    ASSERT_FALSE(row.weights.empty()) << b;
    EXPECT_GT(row.weights.front(), 0.0f);
    EXPECT_GT(row.weights.back(), 0.0f);
    EXPECT_LE(row.first + row.weights.size(), 1025u);
    if (b > 0) {
      EXPECT_GT(row.first, prev_first) << b;
    }
    prev_first = row.first;
    double area = 0;
    for (float w : row.weights) area += w * (22050.0 / 2048);
    EXPECT_NEAR(area, 1.0, 0.05) << b;
  }
  EXPECT_EQ(&bank, &detail::init_mel_filterbank());
}

TEST(Decimate, LengthGainAndCentring) {
  EXPECT_TRUE(detail::decimate({}, 2).empty());
  for (size_t len : {1u, 7u, 8u, 9u, 1000u})
    for (size_t d : {1u, 2u, 4u, 8u}) EXPECT_EQ(detail::decimate(std::vector<float>(len, 1.0f), d).size(), (len + d - 1) / d);

  // Unit DC gain away from the ends.
  const std::vector<float> dc = detail::decimate(std::vector<float>(4000, 1.0f), 4);
  for (size_t i = 40; i + 40 < dc.size(); ++i) ASSERT_NEAR(dc[i], 1.0f, 1e-5f) << i;

  // An impulse at input 800 gives a symmetric response peaking at output 800 / d.
  for (size_t d : {2u, 4u}) {
    std::vector<float> x(1600, 0.0f);
    x[800] = 1.0f;
    const std::vector<float> y = detail::decimate(x, d);
    const size_t c = 800 / d;
    EXPECT_EQ(static_cast<size_t>(std::max_element(y.begin(), y.end()) - y.begin()), c);
    for (size_t k = 1; k <= 16; ++k) EXPECT_NEAR(y[c - k], y[c + k], 1e-7f);
    EXPECT_EQ(y[c - 17], 0.0f);  // 16 * d input samples either side
  }

  // Above the cutoff the tone is gone; well below it passes.
  const std::vector<float> low = detail::decimate(fixtures::sine(1000, 1.0), 2);
  const std::vector<float> high = detail::decimate(fixtures::sine(10000, 1.0), 2);
  float low_peak = 0, high_peak = 0;
  for (size_t i = 100; i + 100 < low.size(); ++i) {
    low_peak = std::max(low_peak, std::fabs(low[i]));
    high_peak = std::max(high_peak, std::fabs(high[i]));
  }
  EXPECT_NEAR(low_peak, 0.5f, 0.01f);
  EXPECT_LT(high_peak, 0.005f);
}

TEST(BandOnsets, ZScoredRectifiedDifferencesPerGroup) {
  // Four frames; group 0 rises by one per frame, group 1 is flat, the others fall.
  const size_t n = 4;
  std::vector<float> mel(40 * n, 0.0f);
  for (size_t b = 0; b < 40; ++b)
    for (size_t t = 0; t < n; ++t) mel[b * n + t] = b < 5 ? static_cast<float>(t) : b < 10 ? 3.0f : -static_cast<float>(t);
  const std::vector<float> on = grouping::compute_band_onsets(mel, n);
  ASSERT_EQ(on.size(), 8 * n);
  const double mean = 0.75, sd = std::sqrt(0.1875) + 1e-6;
  EXPECT_FLOAT_EQ(on[0], static_cast<float>(-mean / sd));
  for (size_t t = 1; t < n; ++t) EXPECT_FLOAT_EQ(on[t], static_cast<float>((1 - mean) / sd));
  for (size_t i = n; i < 8 * n; ++i) EXPECT_EQ(on[i], 0.0f) << i;
}

}  // namespace
