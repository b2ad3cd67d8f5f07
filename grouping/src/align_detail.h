#pragma once
// Stages of the alignment, visible to its tests. Lags are in frames: lag d
// means reference frame t corresponds to position t + d of the other recording.

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "grouping/align.h"
#include "fft.h"

namespace grouping::align_detail {

// Z-scored and smoothed with sigma 1; all zeros when nearly constant.
std::vector<float> zscore_smooth(std::span<const float> x);

// Both channels of one recording after zscore_smooth, of equal length.
struct Channels {
  std::vector<float> flux;
  std::vector<float> bass;
  std::size_t size() const { return flux.size(); }
};

// Cross-correlation against the other recording by FFTs of one size N, with
// this thread's plans. It keeps scratch buffers between calls, so one
// correlator serves one thread.
class EnvelopeCorrelator {
 public:
  EnvelopeCorrelator(const Channels& other, std::size_t n);
  // r[k] = sum over both channels and all t of other[(t + k) mod N] * x[t];
  // each input at most N long. The N values stay valid until the next call.
  std::span<const float> cross_correlate(std::span<const float> flux, std::span<const float> bass);
  std::size_t size() const { return n_; }

 private:
  // Copies x into the input buffer, which is zero beyond it.
  void load(std::span<const float> x);

  std::size_t n_;
  const RealFft* fft_;
  // Aligned, so the transforms run directly on them.
  ComplexBuffer other_flux_;
  ComplexBuffer other_bass_;
  FloatBuffer input_;  // zero past input_used_
  std::size_t input_used_ = 0;
  ComplexBuffer spectrum_flux_, spectrum_bass_;
  FloatBuffer output_;
};

// Uncentred correlation of reference frames start..end-1 with the other
// recording read at the fractional lag.
double direct_correlation(const Channels& ref, const Channels& other, std::size_t start, std::size_t end, double lag);

// The best lag within 3 frames of the estimate, to a fraction of a frame.
double refine_lag(const Channels& ref, const Channels& other, std::size_t start, std::size_t end, double estimate);

struct LagCandidate {
  double lag = 0;
  double score = 0;
};

// Everything one call prepares before looking at windows.
struct Prepared {
  Channels ref;
  Channels other;
  EnvelopeCorrelator correlator;
  std::vector<double> sum_flux, sum_bass, sq_flux, sq_bass;  // prefix sums of `other`, len_other + 1
  double global_lag = 0;                                       // v
  std::size_t window = 0;                                      // W
};

// Z-scores both recordings and finds the global lag; both at least 200 frames.
Prepared prepare(const OnsetEnvelopes& reference, const OnsetEnvelopes& other);

// Up to five correlation peaks of the window starting at reference frame
// `start`, and possibly one candidate at the global lag; none when silent.
std::vector<LagCandidate> window_candidates(Prepared& p, std::size_t start);

// Best path through the windows' candidates with a gap state for no match;
// nothing for an unmatched window.
std::vector<std::optional<LagCandidate>> best_path(const std::vector<std::vector<LagCandidate>>& windows,
                                                   double global_lag);

// The confidence of a path over `windows` windows: the sum of its matched
// scores (negative ones as 0) over the windows, clamped to 0..1. Nothing
// unless some match scores at least 0.5 and the confidence is at least 0.45.
std::optional<double> path_confidence(const std::vector<std::optional<LagCandidate>>& path, std::size_t windows);

struct Run {
  std::size_t first = 0, last = 0;  // window indices, inclusive
};

// Windows of nearly equal lag, unmatched windows carrying the lag before them.
// The path has at least one matched window.
std::vector<Run> group_runs(const std::vector<std::optional<LagCandidate>>& path);

// Three or more runs of which single windows make up more than half of all.
bool fragmented(const std::vector<Run>& runs, std::size_t windows);

// Segments from run lags and the boundaries (frames) between consecutive runs;
// a run that ends no later than the previous one emits nothing.
std::vector<Alignment::Segment> make_segments(const std::vector<double>& run_lags,
                                              const std::vector<double>& boundaries, double ref_duration_s);

// Joins each segment into the last kept one when their offsets are within 15 ms.
std::vector<Alignment::Segment> merge_segments(const std::vector<Alignment::Segment>& segments);

}  // namespace grouping::align_detail
