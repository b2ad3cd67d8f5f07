#include "grouping/beats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "beats_detail.h"

namespace {

using grouping::OnsetEnvelopes;
namespace detail = grouping::beats_detail;

constexpr double kRate = 22050.0;

// A click track: a short decaying noise burst on every beat from `first` s on,
// and, when `kick` is set, a 60 Hz thump on the first beat of every bar.
std::vector<float> click_track(double bpm, double seconds, double first, bool kick) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate), 0.0f);
  uint32_t rng = 12345;
  const double period = 60.0 / bpm;
  for (int beat = 0;; ++beat) {
    const double t = first + beat * period;
    if (t >= seconds) break;
    const auto start = static_cast<size_t>(std::llround(t * kRate));
    for (size_t i = 0; i < 441 && start + i < s.size(); ++i) {
      rng = rng * 1664525u + 1013904223u;
      const float noise = static_cast<float>(rng >> 8) / 8388608.0f - 1.0f;
      s[start + i] += 0.5f * noise * std::exp(-static_cast<float>(i) / 80.0f);
    }
    if (kick && beat % 4 == 0)
      for (size_t i = 0; i < 2205 && start + i < s.size(); ++i)
        s[start + i] += 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 60.0 * i / kRate)) *
                        std::exp(-static_cast<float>(i) / 600.0f);
  }
  return s;
}

// Envelopes with a unit pulse every `period` frames from `phase` on.
std::vector<float> pulses(size_t frames, size_t period, size_t phase) {
  std::vector<float> x(frames, 0.0f);
  for (size_t i = phase; i < frames; i += period) x[i] = 1.0f;
  return x;
}

bool whole_hundredths(float v) { return std::abs(v * 100.0 - std::round(v * 100.0)) < 1e-3; }
bool whole_millis(float v) { return std::abs(v * 1000.0 - std::round(v * 1000.0)) < 1e-2; }

TEST(OnsetEnvelopes, FrameCountFollowsSampleCount) {
  const std::map<size_t, size_t> cases{{0, 1},      {1, 1},      {220, 1},    {221, 2},
                                       {22050, 101}, {175000, 794}, {176180, 800}, {176400, 801}};
  for (const auto& [n, frames] : cases) {
    EXPECT_EQ(detail::envelope_frames(n), frames) << n;
    const std::vector<float> samples(n, 0.25f);
    const OnsetEnvelopes env = grouping::compute_onset_envelopes(samples);
    ASSERT_EQ(env.flux.size(), frames) << n;
    ASSERT_EQ(env.bass.size(), frames) << n;
    EXPECT_EQ(env.flux[0], 0.0f);
    EXPECT_EQ(env.bass[0], 0.0f);
  }
}

TEST(OnsetEnvelopes, EmptyInputIsOneZeroFrameAndNoTempo) {
  const OnsetEnvelopes env = grouping::compute_onset_envelopes({});
  EXPECT_EQ(env.flux, std::vector<float>{0.0f});
  EXPECT_EQ(env.bass, std::vector<float>{0.0f});
  EXPECT_FALSE(grouping::analyze_tempo({}).has_value());
}

TEST(OnsetEnvelopes, OnsetsRiseAtTheClicks) {
  const std::vector<float> samples = click_track(120, 10, 0.5, true);
  const OnsetEnvelopes env = grouping::compute_onset_envelopes(samples);
  // The clicks start at 0.5 s + k * 0.5 s: frames 50, 100, ...; the flux
  // peaks within a couple of frames of each, and is small between them.
  for (size_t beat = 50; beat + 25 < env.flux.size(); beat += 50) {
    float near = 0, between = 0;
    for (size_t t = beat - 3; t <= beat + 3; ++t) near = std::max(near, env.flux[t]);
    for (size_t t = beat + 10; t <= beat + 40; ++t) between = std::max(between, env.flux[t]);
    EXPECT_GT(near, 10 * between) << beat;
  }
  // The bass rises most at the bar starts (every 200 frames), where the kick is.
  float at_bar = 0, elsewhere = 0;
  for (size_t t = 40; t < 70; ++t) at_bar = std::max(at_bar, env.bass[t]);
  for (size_t t = 90; t < 240; ++t) elsewhere = std::max(elsewhere, env.bass[t]);
  EXPECT_GT(at_bar, 2 * elsewhere);
}

TEST(OnsetEnvelopes, NonFiniteSamplesCountAsSilence) {
  std::vector<float> clean = click_track(100, 9, 0.3, true);
  std::vector<float> dirty = clean;
  for (size_t i = 1000; i < dirty.size(); i += 7919) {
    clean[i] = 0.0f;
    dirty[i] = (i / 7919) % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  const OnsetEnvelopes a = grouping::compute_onset_envelopes(clean);
  const OnsetEnvelopes b = grouping::compute_onset_envelopes(dirty);
  EXPECT_EQ(a.flux, b.flux);
  EXPECT_EQ(a.bass, b.bass);
}

// Each piece size against every length around the window and frame
// boundaries: a stream that loses, repeats or drops a sample too early
// differs somewhere in these.
TEST(OnsetEnvelopeStream, SameValuesAsTheWholeRecordingWhateverThePieces) {
  std::vector<float> music = click_track(123, 4, 0.1, true);
  for (size_t i = 500; i < music.size(); i += 6007)
    music[i] = (i / 6007) % 2 ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
  const std::vector<size_t> lengths{0, 1, 220, 221, 512, 513, 1023, 1024, 1025, 4410, 22050, music.size()};
  const std::vector<size_t> pieces{1, 3, 511, 512, 1024, 4097, 65536};
  grouping::OnsetEnvelopeStream stream;  // reused: finish() leaves it empty
  for (size_t n : lengths) {
    const std::span<const float> recording(music.data(), n);
    const OnsetEnvelopes whole = grouping::compute_onset_envelopes(recording);
    for (size_t piece : pieces) {
      if (piece == 1 && n > 22050) continue;  // slow, and covered by the shorter lengths
      for (size_t at = 0; at < n; at += piece) stream.add(recording.subspan(at, std::min(piece, n - at)));
      stream.add({});
      EXPECT_EQ(stream.samples(), n);
      const OnsetEnvelopes streamed = stream.finish();
      EXPECT_EQ(streamed.flux, whole.flux) << n << " in pieces of " << piece;
      EXPECT_EQ(streamed.bass, whole.bass) << n << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(stream.samples(), 0u);
}

TEST(GaussianSmooth, RenormalisesAtTheEnds) {
  const std::vector<float> flat(20, 3.0f);
  for (float v : grouping::beats_detail::gaussian_smooth(flat, 1.0f)) EXPECT_FLOAT_EQ(v, 3.0f);

  // An impulse spreads over radius ceil(3 sigma) = 3 with the Gaussian's shape.
  std::vector<float> impulse(11, 0.0f);
  impulse[5] = 1.0f;
  const std::vector<float> out = grouping::beats_detail::gaussian_smooth(impulse, 1.0f);
  ASSERT_EQ(out.size(), impulse.size());
  for (int i = 0; i < 11; ++i) {
    double total = 0;  // over the kernel taps that land inside the curve
    for (int d = -3; d <= 3; ++d)
      if (i + d >= 0 && i + d < 11) total += std::exp(-0.5 * d * d);
    const int d = 5 - i;
    EXPECT_NEAR(out[i], std::abs(d) <= 3 ? std::exp(-0.5 * d * d) / total : 0.0, 1e-6) << i;
  }
  // At the edge only the kernel's inner half counts.
  std::vector<float> edge(11, 0.0f);
  edge[0] = 1.0f;
  double half = 0;
  for (int d = 0; d <= 3; ++d) half += std::exp(-0.5 * d * d);
  EXPECT_NEAR(grouping::beats_detail::gaussian_smooth(edge, 1.0f)[0], 1.0 / half, 1e-6);

  EXPECT_TRUE(grouping::beats_detail::gaussian_smooth({}, 1.0f).empty());
  EXPECT_EQ(grouping::beats_detail::gaussian_smooth(impulse, 0.0f), impulse);
}

TEST(FoldPhase, FindsThePulsePhase) {
  struct Case {
    size_t period, phase;
  };
  for (const Case c : {Case{50, 10}, Case{50, 0}, Case{37, 30}, Case{100, 73}}) {
    const std::vector<float> x = pulses(3000, c.period, c.phase);
    const detail::PhasePeak p = detail::fold_phase(x, static_cast<double>(c.period));
    EXPECT_NEAR(p.phase, static_cast<double>(c.phase), 0.05) << c.period << " " << c.phase;
    EXPECT_GE(p.phase, 0.0);
    EXPECT_LT(p.phase, static_cast<double>(c.period));
    EXPECT_GT(p.peak, 0.3);
  }
}

TEST(FoldPhase, PeriodsFoldedTogetherGiveEachFoldExactly) {
  std::vector<float> x(3001);
  uint32_t rng = 99;
  for (size_t i = 0; i < x.size(); ++i) {
    rng = rng * 1664525u + 1013904223u;
    x[i] = static_cast<float>(rng >> 8) / 16777216.0f + (i % 49 == 7 ? 2.0f : 0.0f);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Runs of one to five periods, and periods the shared pass cannot take
  // (a step of a whole turn or more, no step at all) between them.
  const std::vector<std::vector<double>> runs = {
      {48.3871},
      {48.3871, 48.39, 48.41, 48.45, 49.0},
      {50.0, 0.5, 51.25, 1.0, 52.5, 53.75},
      {inf, 47.5, -60.0, 46.0, 45.5},
      {},
  };
  for (const std::vector<double>& periods : runs) {
    std::vector<detail::PhasePeak> together(periods.size());
    detail::fold_phases(x, periods, together);
    for (size_t i = 0; i < periods.size(); ++i) {
      const detail::PhasePeak alone = detail::fold_phase(x, periods[i]);
      // Bits, so that a NaN phase (no step at all) compares too.
      EXPECT_EQ(std::bit_cast<uint64_t>(together[i].peak), std::bit_cast<uint64_t>(alone.peak)) << periods[i];
      EXPECT_EQ(std::bit_cast<uint64_t>(together[i].phase), std::bit_cast<uint64_t>(alone.phase)) << periods[i];
    }
  }
}

TEST(RefineTempo, PulseTrainAtWholeTempo) {
  const std::vector<float> x = pulses(6000, 50, 20);
  double mean = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(x.size());
  const detail::TempoScan scan = detail::refine_tempo(x, mean, 121.0, 0.02);
  EXPECT_EQ(scan.tempo, 12000);
  EXPECT_NEAR(scan.phase, 20.0, 0.05);
  EXPECT_GT(scan.score, 0.0);
}

TEST(RefineTempo, PrefersTheWholeBpmWithin98Percent) {
  struct Case {
    double whole_score;
    double tol;
    int64_t expected;
  };
  // The best scan is at 119.97 (score 1); 120.00 scores whole_score. With a
  // tolerance of 1e-4 the scan covers 119.96..119.98, so 120 is scored apart.
  for (const Case c : {Case{0.985, 0.02, 12000}, Case{0.98, 0.02, 12000}, Case{0.975, 0.02, 11997},
                       Case{0.99, 1e-4, 12000}, Case{0.97, 1e-4, 11997}}) {
    std::map<int64_t, int> calls;
    const detail::TempoScan scan = detail::scan_tempo(119.97, c.tol, [&](int64_t t) {
      ++calls[t];
      if (t == 11997) return detail::PhasePeak{1.0, 7.0};
      if (t == 12000) return detail::PhasePeak{c.whole_score, 9.0};
      return detail::PhasePeak{0.5, 0.0};
    });
    EXPECT_EQ(scan.tempo, c.expected) << c.whole_score << " " << c.tol;
    EXPECT_EQ(scan.phase, c.expected == 12000 ? 9.0 : 7.0);
    EXPECT_EQ(calls[12000], 1) << "scored once, whether scanned or not";
  }
  // Hundredths from (1 -+ tol) * bpm * 100, both ends included.
  std::vector<int64_t> scanned;
  detail::scan_tempo(100.0, 0.005, [&](int64_t t) {
    scanned.push_back(t);
    return detail::PhasePeak{0.0, 0.0};
  });
  ASSERT_EQ(scanned.size(), 101u);
  EXPECT_EQ(scanned.front(), 9950);
  EXPECT_EQ(scanned.back(), 10050);
}

TEST(TrackBeats, OctaveRelatedCandidatesAreSkipped) {
  const double c0 = 120.0;
  struct Case {
    double ratio;
    bool skipped;
  };
  for (const Case c : {Case{2.0, true}, Case{4.0, true}, Case{0.5, true}, Case{0.25, true},
                       Case{std::exp2(1.039), true}, Case{std::exp2(-0.961), true}, Case{std::exp2(1.041), false},
                       Case{2.0 / 3.0, false}, Case{3.0 / 4.0, false}, Case{4.0 / 3.0, false},
                       Case{3.0 / 2.0, false}, Case{std::exp2(0.02), false}}) {
    EXPECT_EQ(detail::octave_related(c.ratio * c0, c0), c.skipped) << c.ratio;
  }
}

// Log-normal over octaves from 120 BPM with a standard deviation of half an
// octave: one octave away is two deviations, exp(-2).
TEST(TrackBeats, TempoPriorIsHalfAnOctaveWide) {
  struct Case {
    double bpm, prior;
  };
  for (const Case c : {Case{120, 1.0}, Case{240, std::exp(-2.0)}, Case{60, std::exp(-2.0)},
                       Case{120 * std::sqrt(2.0), std::exp(-0.5)}, Case{480, std::exp(-8.0)}}) {
    EXPECT_NEAR(detail::tempo_prior(c.bpm), c.prior, 1e-12) << c.bpm;
  }
}

// A scorer that knows only the given hundredths of a BPM; all else scores 0.
detail::TempoScorer scores_at(std::map<int64_t, double> known) {
  return [known = std::move(known)](int64_t t) {
    const auto it = known.find(t);
    return detail::PhasePeak{it == known.end() ? 0.0 : it->second, 0.0};
  };
}

TEST(TrackBeats, FirstCandidateGetsATenthMore) {
  // 160 is 4/3 of 120, so neither skips the other; each is a whole BPM
  // scanned on its own. A weight w of 160 means prior(160) * score = w.
  const double p160 = detail::tempo_prior(160.0);
  struct Case {
    const char* what;
    std::vector<double> candidates;
    std::map<int64_t, double> scores;
    double tempo;
  };
  const double below = 1.1 - 1e-9, above = 1.1 + 1e-9;
  const std::vector<Case> cases{
      {"a later candidate within the bonus loses", {120, 160}, {{12000, 1.0}, {16000, below / p160}}, 120},
      {"one just past it wins", {120, 160}, {{12000, 1.0}, {16000, above / p160}}, 160},
      {"the bonus follows the order, not the prior", {160, 120}, {{16000, 1.0 / p160}, {12000, below}}, 160},
      {"and is no more than a tenth", {160, 120}, {{16000, 1.0 / p160}, {12000, above}}, 120},
      {"an octave of the first is never taken", {120, 240}, {{12000, 1.0}, {24000, 1e6}}, 120},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::choose_tempo(c.candidates, scores_at(c.scores)), c.tempo) << c.what;
}

TEST(TrackBeats, ConfidenceIsTheScoreOverTwiceTheMeanPlusIt) {
  struct Case {
    double score, mean;
    std::optional<double> confidence;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case c : {Case{6.0, 1.0, 0.75}, Case{2.0, 1.0, 0.5}, Case{1.0, 0.25, 2.0 / 3.0},
                       Case{3.0, 3.5, 0.3}, Case{3.0, 3.5 + 1e-12, std::nullopt},
                       Case{-1.0, 1.0, std::nullopt}, Case{nan, 1.0, std::nullopt}}) {
    EXPECT_EQ(detail::tempo_confidence(c.score, c.mean), c.confidence) << c.score << " " << c.mean;
  }
}

TEST(TrackBeats, DownbeatRounding) {
  struct Case {
    double position, bar, seconds;
  };
  // 120 BPM: a bar of 200 frames, 2 s.
  for (const Case c : {Case{199.0, 200.0, 0.0}, Case{198.0, 200.0, 0.0}, Case{197.9, 200.0, 1.979},
                       Case{0.0, 200.0, 0.0}, Case{12.34, 200.0, 0.123}, Case{0.25, 200.0, 0.003},
                       Case{150.0, 200.0, 1.5}}) {
    EXPECT_DOUBLE_EQ(detail::downbeat_seconds(c.position, c.bar), c.seconds) << c.position;
  }
}

TEST(TrackBeats, DownbeatFollowsTheBass) {
  // 120 BPM pulses from frame 10 on; the bass marks beat b of each bar.
  const size_t frames = 3000;
  for (size_t beat : {0u, 1u, 2u, 3u}) {
    OnsetEnvelopes env{pulses(frames, 50, 10), pulses(frames, 200, 10 + 50 * beat)};
    const auto est = detail::track_beats(env);
    ASSERT_TRUE(est.has_value()) << beat;
    EXPECT_FLOAT_EQ(est->bpm, 120.0f);
    EXPECT_NEAR(est->downbeat_s, 0.1 + 0.5 * beat, 0.011) << beat;
  }
  // A flat bass leaves every sum at 0: the last (fourth) beat is taken.
  OnsetEnvelopes flat{pulses(frames, 50, 10), std::vector<float>(frames, 0.0f)};
  const auto est = detail::track_beats(flat);
  ASSERT_TRUE(est.has_value());
  EXPECT_FLOAT_EQ(est->bpm, 120.0f);
  EXPECT_NEAR(est->downbeat_s, 1.6, 0.011);
}

TEST(TrackBeats, NoEstimateWithoutAPulse) {
  // Flat flux, silence and too few frames.
  EXPECT_FALSE(detail::track_beats({std::vector<float>(3000, 1.0f), pulses(3000, 50, 0)}).has_value());
  EXPECT_FALSE(grouping::analyze_tempo(std::vector<float>(30 * 22050, 0.0f)).has_value());
  EXPECT_FALSE(detail::track_beats({pulses(799, 50, 10), pulses(799, 200, 10)}).has_value());
  EXPECT_TRUE(detail::track_beats({pulses(800, 50, 10), pulses(800, 200, 10)}).has_value());
  // Finite samples whose magnitudes overflow single precision leave a flux
  // that is not finite: no estimate rather than a made-up one.
  std::vector<float> loud = click_track(120, 20, 0.25, true);
  for (float& v : loud) v *= 1e36f;
  EXPECT_FALSE(grouping::analyze_tempo(loud).has_value());
}

TEST(AnalyzeTempo, EightSecondBoundary) {
  const std::vector<float> track = click_track(120, 9, 0.25, true);
  struct Case {
    size_t n;
    bool analysed;
  };
  for (const Case c : {Case{176400, true}, Case{176180, true}, Case{175000, false}}) {
    const std::vector<float> samples(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(c.n));
    const auto est = grouping::analyze_tempo(samples);
    ASSERT_EQ(est.has_value(), c.analysed) << c.n;
    if (est) {
      EXPECT_NEAR(est->bpm, 120.0f, 0.5f);
    }
  }
}

TEST(AnalyzeTempo, ClickTracksComeBackAtTheirTempo) {
  for (double bpm : {90.0, 100.0, 110.0, 123.4, 128.0, 140.0, 150.0, 160.0}) {
    const std::vector<float> samples = click_track(bpm, 30, 0.25, true);
    const auto est = grouping::analyze_tempo(samples);
    ASSERT_TRUE(est.has_value()) << bpm;
    EXPECT_NEAR(est->bpm, bpm, 0.5) << bpm;
    EXPECT_TRUE(whole_hundredths(est->bpm)) << est->bpm;
    EXPECT_GE(est->tempo_conf, 0.3f);
    EXPECT_LE(est->tempo_conf, 1.0f);
    // The kick marks the bar starts at 0.25 s; the onset curves lead the
    // click by a few milliseconds.
    EXPECT_NEAR(est->downbeat_s, 0.25, 0.03) << bpm;
    EXPECT_TRUE(whole_millis(est->downbeat_s)) << est->downbeat_s;
  }
}

// Estimates recorded from the analysis as it stood before its speed-ups
// (every tempo step folded alone): a faster analysis must give the same bits.
TEST(AnalyzeTempo, EstimatesKeepTheirRecordedBits) {
  struct Case {
    double bpm, seconds, first;
    bool kick;
    double jitter_s;  // the clicks drift early and late by up to this, slowly
    float bpm_out, downbeat_out;
    uint32_t conf_bits;
  };
  const Case cases[] = {
      {97.0, 20, 0.3, true, 0, 97.0f, 0.296000004f, 0x3f66c316},
      {123.4, 20, 0.1, true, 0.004, 123.410004f, 0.0970000029f, 0x3f5fe611},
      {140.0, 16, 0, false, 0, 140.0f, 0.423999995f, 0x3f5cb6bb},
      {174.0, 20, 0.2, true, 0.008, 87.0f, 0.194999993f, 0x3f56fcde},
      {88.8, 24, 0.05, false, 0.006, 88.8099976f, 1.39900005f, 0x3f676ea5},
      {61.0, 20, 0.5, true, 0.002, 91.5199966f, 0.497000009f, 0x3f59c343},
  };
  for (const Case& c : cases) {
    std::vector<float> s = click_track(c.bpm, c.seconds, c.first, c.kick);
    if (c.jitter_s > 0) {
      std::vector<float> moved(s.size(), 0.0f);
      for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const auto from = static_cast<std::ptrdiff_t>(i) -
                          static_cast<std::ptrdiff_t>(std::llround(c.jitter_s * kRate * std::sin(0.7 * t)));
        if (from >= 0 && from < static_cast<std::ptrdiff_t>(s.size())) moved[i] = s[static_cast<size_t>(from)];
      }
      s = std::move(moved);
    }
    const auto est = grouping::analyze_tempo(s);
    ASSERT_TRUE(est.has_value()) << c.bpm;
    uint32_t conf_bits = 0;
    std::memcpy(&conf_bits, &est->tempo_conf, sizeof conf_bits);
    EXPECT_EQ(est->bpm, c.bpm_out) << c.bpm;
    EXPECT_EQ(est->downbeat_s, c.downbeat_out) << c.bpm;
    EXPECT_EQ(conf_bits, c.conf_bits) << c.bpm << std::hex << " conf " << conf_bits;
  }
}

}  // namespace
