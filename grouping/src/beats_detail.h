#pragma once
// Stages of the tempo analysis, visible to its tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "fft.h"
#include "grouping/beats.h"

namespace grouping::beats_detail {

// Gaussian smoothing with width `sigma` frames (kernel radius ceil(3 sigma));
// at the ends the kernel is renormalised over the values that exist. A sigma
// that is not positive returns the curve unchanged.
std::vector<float> gaussian_smooth(std::span<const float> x, float sigma);

// floor(n * 100 / 22050) + 1.
std::size_t envelope_frames(std::size_t n);

enum class OnsetMode { FullBand, Bass };

// One onset curve computed frame by frame, carrying the last frame's
// magnitudes: the batch and the streaming envelopes share it, so both give
// the same values. Uses this thread's transform plans: it must not outlive
// the thread that made it.
class OnsetFrames {
 public:
  OnsetFrames(std::size_t size, OnsetMode mode);

  // Frames computed so far; the next one is frame done().
  std::size_t done() const { return done_; }
  // The first sample of frame t's window of size() samples (negative near the start).
  std::int64_t first_sample(std::size_t t) const;
  std::size_t size() const { return size_; }

  // The value of frame done(). `samples` are the recording's samples from
  // sample `base` on, as far as they are known; the window's samples past
  // them count as zero. Needs base <= max(first_sample(done()), 0).
  float next(std::span<const float> samples, std::int64_t base);

 private:
  std::size_t size_;
  OnsetMode mode_;
  StftPlan plan_;
  float scale_ = 0;
  FloatBuffer frame_;
  ComplexBuffer spectrum_;
  std::vector<float> prev_;  // full band: last frame's compressed magnitudes
  float prev_level_ = 0;     // bass: last frame's compressed sum
  std::size_t done_ = 0;
};

// `frames` values from transforms of `size` points (512 or 1024).
std::vector<float> onset_envelope(std::span<const float> samples, std::size_t frames, std::size_t size,
                                  OnsetMode mode);

struct PhasePeak {
  double peak = 0;
  double phase = 0;  // frames, in [0, period)
};

// Folds `values` at `period` frames into 256 phase bins, smooths them and
// returns the highest bin with its sub-bin phase.
PhasePeak fold_phase(std::span<const float> values, double period);

// fold_phase at each of `periods` into `out` (as many), several in one pass
// over the values, each with exactly fold_phase's result.
void fold_phases(std::span<const float> values, std::span<const double> periods, std::span<PhasePeak> out);

struct TempoScan {
  double score = 0;
  std::int64_t tempo = 0;  // hundredths of a BPM
  double phase = 0;        // frames
};

// (score, phase) of one tempo given in hundredths of a BPM.
using TempoScorer = std::function<PhasePeak(std::int64_t)>;

// Scans (1 - tol) * bpm .. (1 + tol) * bpm in steps of 0.01 BPM and prefers
// the nearest whole BPM when it scores at least 98 % of the best.
TempoScan scan_tempo(double bpm, double tol, const TempoScorer& scorer);

// scan_tempo scored by fold_phase(values) minus `mean`.
TempoScan refine_tempo(std::span<const float> values, double mean, double bpm, double tol);

// Whether a further candidate tempo `u` lies within 0.04 octave of a whole
// number of octaves (other than none) from the first candidate `c0`.
bool octave_related(double u, double c0);

// Log-normal preference centred on 120 BPM, half an octave wide.
double tempo_prior(double bpm);

// The downbeat at `position` frames in a bar of `bar` frames, in whole
// milliseconds; 0 within 20 ms of the bar's end.
double downbeat_seconds(double position, double bar);

// The best of the candidate tempi, each scanned at +-2 % by `score` and
// weighted by the prior and by 0.8 off whole BPM; the first (non-empty) gets
// a 1.1 bonus, octaves of it are skipped and a later one wins only when
// strictly better.
double choose_tempo(std::span<const double> candidates, const TempoScorer& score);

// score / (2 mean + score) clamped to 0..1 for the final scan's score and the
// onset strength's mean; nothing below 0.3.
std::optional<double> tempo_confidence(double score, double mean);

// The tempo of analyze_tempo, from the envelopes.
std::optional<TempoEstimate> track_beats(const OnsetEnvelopes& envelopes);

}  // namespace grouping::beats_detail
