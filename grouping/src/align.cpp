/*
 * Finds how the time of a reference recording maps onto another recording of the same material, as
 * stretches of constant offset. Both recordings' onset curves are normalised, and one FFT
 * correlation gives a global lag. Each overlapping reference window then proposes its own lags,
 * and dynamic programming picks one lag or a gap per window. Windows of like lag become runs,
 * whose lags are refined and whose change points are searched frame by frame. A weak or scattered
 * path falls back to a single zero-offset segment. Lags and positions stay in frames until
 * make_segments turns them into seconds.
 */
#include "grouping/align.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "align_detail.h"
#include "beats_detail.h"
#include "moments.h"
#include "parabola.h"

namespace grouping {
namespace align_detail {
namespace {

// Two seconds at 100 frames per second. As both recordings must reach this, the window length is
// at least 200, so divisions by it and the subtraction len_ref - w are well defined.
constexpr std::size_t kMinFrames = 200;
constexpr std::size_t kMaxWindow = 800;
// Half a full window, so neighbouring 800-frame windows share 400 frames.
constexpr std::size_t kHop = 400;
constexpr double kSameLag = 1.5;     // lags this close count as one
constexpr double kFrameRate = 100.0;

// A real frame position as an index: truncated toward zero, negatives (and NaN) 0.
std::size_t to_index(double x) { return x > 0.0 ? static_cast<std::size_t>(x) : 0; }

// The channel read at a fractional position; 0 outside it, fading out past the last frame.
float read_at(const std::vector<float>& o, double p) {
  // The negated test also sends NaN here, before the cast to an index.
  if (!(p >= 0.0) || p >= static_cast<double>(o.size())) return 0.0f;
  const auto i = static_cast<std::size_t>(p);
  const auto phi = static_cast<float>(p - static_cast<double>(i));
  if (i + 1 < o.size()) return o[i] + (o[i + 1] - o[i]) * phi;
  // The frame after the last counts as 0: reading 0.75 past the last frame gives a quarter of its
  // value.
  return (1.0f - phi) * o[i];
}

// The bass channel is read at the flux channel's frames; missing frames are 0.
Channels channels_of(const OnsetEnvelopes& e) {
  Channels c{zscore_smooth(e.flux), zscore_smooth(e.bass)};
  // Equal lengths matter later: window_candidates slices the bass and indexes its prefix sums with
  // positions checked against the flux length only.
  c.bass.resize(c.flux.size(), 0.0f);
  return c;
}

// Gives the sum over any stretch i..i+w-1 as sum[i + w] - sum[i]. For {1, 2, 3}, sum is {0, 1, 3,
// 6} and sq is {0, 1, 5, 14}, so the last two values sum to 6 - 1 = 5 and their squares to 14 - 1
// = 13.
void prefix(const std::vector<float>& x, std::vector<double>& sum, std::vector<double>& sq) {
  sum.assign(x.size() + 1, 0.0);
  sq.assign(x.size() + 1, 0.0);
  for (std::size_t j = 0; j < x.size(); ++j) {
    sum[j + 1] = sum[j] + x[j];
    sq[j + 1] = sq[j] + static_cast<double>(x[j]) * x[j];
  }
}

Alignment no_alignment(double ref_duration_s) {
  return {{{0.0, ref_duration_s, 0.0}}, 0.0, Alignment::Method::None};
}

}  // namespace

// A flat channel turns into zeros and so adds nothing to any correlation; the other channel then
// decides the lag alone.
std::vector<float> zscore_smooth(std::span<const float> x) {
  const auto [mean, sd] = moments(x);
  // Also catches a channel poisoned by a non-finite value.
  if (!(sd >= 1e-9)) return std::vector<float>(x.size(), 0.0f);
  std::vector<float> z(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) z[i] = static_cast<float>((x[i] - mean) / sd);
  return beats_detail::gaussian_smooth(z, 1.0f);
}

// Transforms the other recording once, so that each later correlation needs only the transforms of
// its own input. Both channels must fit in n, because load does not check.
EnvelopeCorrelator::EnvelopeCorrelator(const Channels& other, std::size_t n)
    : n_(n),
      fft_(&real_fft(n)),
      other_flux_(alloc_complex(n / 2 + 1)),
      other_bass_(alloc_complex(n / 2 + 1)),
      input_(alloc_floats(n)),
      spectrum_flux_(alloc_complex(n / 2 + 1)),
      spectrum_bass_(alloc_complex(n / 2 + 1)),
      output_(alloc_floats(n)) {
  // load clears only what the previous load wrote, so the buffer has to start out as zeros.
  std::fill_n(input_.get(), n, 0.0f);
  load(other.flux);
  fft_->forward(input_.get(), other_flux_.get());
  load(other.bass);
  fft_->forward(input_.get(), other_bass_.get());
}

void EnvelopeCorrelator::load(std::span<const float> x) {
  std::copy(x.begin(), x.end(), input_.get());
  // After a 30000-frame reference, an 800-frame window clears 800..29999; the next window of that
  // length clears nothing.
  if (input_used_ > x.size()) std::fill(input_.get() + x.size(), input_.get() + input_used_, 0.0f);
  input_used_ = x.size();
}

std::span<const float> EnvelopeCorrelator::cross_correlate(std::span<const float> flux,
                                                           std::span<const float> bass) {
  const std::size_t bins = n_ / 2 + 1;
  load(flux);
  fft_->forward(input_.get(), spectrum_flux_.get());
  load(bass);
  fft_->forward(input_.get(), spectrum_bass_.get());

  // P = O_flux * conj(X_flux) + O_bass * conj(X_bass), written out to keep
  // plain float arithmetic.
  std::complex<float>* product = spectrum_flux_.get();
  for (std::size_t k = 0; k < bins; ++k) {
    const float a = other_flux_[k].real(), b = other_flux_[k].imag();
    const float c = spectrum_flux_[k].real(), d = spectrum_flux_[k].imag();
    const float e = other_bass_[k].real(), f = other_bass_[k].imag();
    const float g = spectrum_bass_[k].real(), h = spectrum_bass_[k].imag();
    product[k] = {(a * c + b * d) + (e * g + f * h), (b * c - a * d) + (f * g - e * h)};
  }
  // The first and last bins of a real signal's spectrum are purely real, so the inverse gets them
  // without an imaginary part.
  product[0].imag(0.0f);
  product[bins - 1].imag(0.0f);
  fft_->inverse(product, output_.get());
  // The inverse transform leaves a factor of N in its result, removed here.
  const float scale = 1.0f / static_cast<float>(n_);
  for (std::size_t i = 0; i < n_; ++i) output_[i] *= scale;
  return {output_.get(), n_};
}

// Sums both channels before the one division, so the channel with more energy weighs more. Frames
// read outside the other recording count as 0 yet still add to sxx, which lowers the score of a
// partial overlap: a perfect match on 600 of 800 equally strong frames gives 600 / sqrt(800 *
// 600), about 0.87.
double direct_correlation(const Channels& ref, const Channels& other, std::size_t start, std::size_t end,
                          double lag) {
  double sxx = 0, sxy = 0, syy = 0;
  for (int c = 0; c < 2; ++c) {
    const std::vector<float>& r = c == 0 ? ref.flux : ref.bass;
    const std::vector<float>& o = c == 0 ? other.flux : other.bass;
    for (std::size_t t = start; t < end && t < r.size(); ++t) {
      const double x = r[t];
      const double y = read_at(o, static_cast<double>(t) + lag);
      sxx += x * x;
      sxy += x * y;
      syy += y * y;
    }
  }
  if (sxx <= 0.0 || syy <= 0.0) return 0.0;
  return sxy / std::sqrt(sxx * syy);
}

// Scores the seven whole lags around the rounded estimate, then fits a parabola through the best
// and its neighbours. An estimate of 812.4 tests 809..815.
double refine_lag(const Channels& ref, const Channels& other, std::size_t start, std::size_t end, double estimate) {
  const std::int64_t centre = std::llround(estimate);
  double values[7];
  int best = 0;
  for (int k = 0; k < 7; ++k) {
    values[k] = direct_correlation(ref, other, start, end, static_cast<double>(centre - 3 + k));
    if (values[k] >= values[best]) best = k;  // the larger lag wins a tie
  }
  const auto lag = static_cast<double>(centre - 3 + best);
  // At either end one neighbour was not scored, so the whole lag is returned unrefined.
  if (best == 0 || best == 6) return lag;
  return lag + vertex_offset(values[best - 1], values[best], values[best + 1]);
}

Prepared prepare(const OnsetEnvelopes& reference, const OnsetEnvelopes& other) {
  Channels ref = channels_of(reference);
  Channels oth = channels_of(other);
  const std::size_t len_ref = ref.size(), len_other = oth.size();
  // Room for both lengths keeps positive and negative lags from wrapping onto each other in the
  // circular correlation. The size is rounded up to a power of two: 30000 + 28000 gives 65536.
  const std::size_t n = std::bit_ceil(len_ref + len_other);
  // Must be built before oth is moved from; it keeps the transforms of oth, not a reference to it.
  EnvelopeCorrelator correlator(oth, n);
  Prepared p{std::move(ref), std::move(oth), std::move(correlator), {}, {}, {}, {}, 0.0,
             std::min({len_ref, len_other, kMaxWindow})};
  prefix(p.other.flux, p.sum_flux, p.sq_flux);
  prefix(p.other.bass, p.sum_bass, p.sq_bass);

  // Global lag over the indices that stand for some overlap; the last of equal maxima wins.
  const std::span<const float> r = p.correlator.cross_correlate(p.ref.flux, p.ref.bass);
  std::size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    // Index j stands for lag j below len_other and for lag j - n above n - len_ref. With the sizes
    // 30000, 28000 and 65536, 0..27999 are lags 0 and up, 35537..65535 are lags -29999..-1, and
    // the indices between are skipped.
    if (j >= 1 && j >= len_other && j <= n - len_ref) continue;
    if (r[j] >= best_value) {
      best_value = r[j];
      best = j;
    }
  }
  const double lag = best < len_other ? static_cast<double>(best) : static_cast<double>(best) - static_cast<double>(n);
  // Neighbours wrap modulo n, since lag -1, the left neighbour of lag 0, sits at index n - 1.
  p.global_lag = lag + vertex_offset(r[(best + n - 1) % n], r[best], r[(best + 1) % n]);
  return p;
}

// The window must lie wholly inside the reference, start + w at most its length. The call
// overwrites the correlator's buffers, so windows are handled one after another.
std::vector<LagCandidate> window_candidates(Prepared& p, std::size_t start) {
  const std::size_t w = p.window;
  const std::size_t len_other = p.other.size();
  std::vector<float> flux(p.ref.flux.begin() + static_cast<std::ptrdiff_t>(start),
                          p.ref.flux.begin() + static_cast<std::ptrdiff_t>(start + w));
  std::vector<float> bass(p.ref.bass.begin() + static_cast<std::ptrdiff_t>(start),
                          p.ref.bass.begin() + static_cast<std::ptrdiff_t>(start + w));
  double energy = 0;
  for (std::vector<float>* x : {&flux, &bass}) {
    double sum = 0;
    for (float v : *x) sum += v;
    // Removing the window's mean also spares centring the other recording: a constant added to a
    // stretch contributes nothing to its product with a zero-mean window.
    const auto mean = static_cast<float>(sum / static_cast<double>(w));
    for (float& v : *x) {
      v -= mean;
      energy += static_cast<double>(v) * v;
    }
  }
  if (energy < 0.001 * static_cast<double>(w)) return {};  // a silent window

  // Normalised correlation with every equally long stretch of the other recording.
  const std::span<const float> xw = p.correlator.cross_correlate(flux, bass);
  // At least 1, as the window is no longer than the other recording. Each i below it is a start
  // where the whole window fits.
  const std::size_t n_w = len_other - w + 1;
  const double wd = static_cast<double>(w);
  std::vector<double> ncc;
  ncc.reserve(n_w);
  for (std::size_t i = 0; i < n_w; ++i) {
    const double sf = p.sum_flux[i + w] - p.sum_flux[i], qf = p.sq_flux[i + w] - p.sq_flux[i];
    const double sb = p.sum_bass[i + w] - p.sum_bass[i], qb = p.sq_bass[i + w] - p.sq_bass[i];
    // The stretch's energy about its own mean, per channel, from the prefix sums. Rounding can
    // push a flat stretch slightly below 0, hence the clamp.
    const double e = std::max(qf - sf * sf / wd, 0.0) + std::max(qb - sb * sb / wd, 0.0);
    ncc.push_back(e < 1e-9 ? 0.0 : xw[i] / std::sqrt(e * energy));
  }
  auto correction = [&](std::size_t i) {
    return i > 0 && i + 1 < n_w ? vertex_offset(ncc[i - 1], ncc[i], ncc[i + 1]) : 0.0;
  };

  std::vector<std::size_t> peaks;
  // A plateau yields only its last index: 0.4, 0.6, 0.6, 0.5 has its peak at the second 0.6.
  for (std::size_t i = 0; i < n_w; ++i)
    if ((i == 0 || ncc[i] >= ncc[i - 1]) && (i + 1 == n_w || ncc[i] > ncc[i + 1]) && ncc[i] > 0.0)
      peaks.push_back(i);
  // Walk the peaks highest first, equal values in index order (the order of a
  // stable sort). Peaks are at least 2 apart, so the five kept ones and those
  // they suppress are at most 5 * 26 peaks: the order is made lazily, in chunks.
  auto before = [&](std::size_t a, std::size_t b) { return ncc[a] > ncc[b] || (ncc[a] == ncc[b] && a < b); };
  // A kept peak covers 25 positions on each side, 51 with its own, which hold at most 26 peaks
  // spaced 2 apart.
  constexpr std::size_t kChunk = 5 * 26;
  std::vector<std::size_t> kept;
  std::size_t ordered = 0;
  for (std::size_t n = 0; n < peaks.size() && kept.size() < 5; ++n) {
    if (n == ordered) {
      ordered = std::min(peaks.size(), n + kChunk);
      std::partial_sort(peaks.begin() + static_cast<std::ptrdiff_t>(n), peaks.begin() + static_cast<std::ptrdiff_t>(ordered),
                        peaks.end(), before);
    }
    const std::size_t i = peaks[n];
    if (std::none_of(kept.begin(), kept.end(), [&](std::size_t k) { return (i > k ? i - k : k - i) <= 25; }))
      kept.push_back(i);
  }

  const double z = static_cast<double>(start);
  const double v = p.global_lag;
  std::vector<LagCandidate> out;
  // A window starting at reference frame 1200 that matches position 1350 has lag 150, plus the
  // fractional correction.
  for (std::size_t i : kept) out.push_back({static_cast<double>(i) + correction(i) - z, ncc[i]});

  const bool has_global =
      std::any_of(out.begin(), out.end(), [&](const LagCandidate& c) { return std::abs(c.lag - v) <= kSameLag; });
  // Offers the global lag even where it is no peak, so that the path can stay on it through a
  // poorly matching window.
  if (!has_global) {
    const double pos = v + z;
    if (pos >= 0.0 && std::round(pos) < static_cast<double>(n_w)) {
      const auto q = static_cast<std::size_t>(std::round(pos));
      out.push_back({static_cast<double>(q) + correction(q) - z, ncc[q]});
    } else if (-wd / 2.0 < pos && pos < static_cast<double>(len_other - w / 2)) {
      // The window hangs over an end of the other recording but keeps about half its length
      // inside, where ncc has no entry, so the score is computed directly at the unrounded lag.
      out.push_back({v, direct_correlation(p.ref, p.other, start, start + w, v)});
    }
  }
  return out;
}

// A Viterbi search: score holds the best total ending in each state of the current window, and
// back holds the predecessor that gave it.
std::vector<std::optional<LagCandidate>> best_path(const std::vector<std::vector<LagCandidate>>& windows,
                                                   double global_lag) {
  // A lone window scoring 0.1 between good ones of equal lag keeps its match, because a gap there
  // earns only 0.3 - 2 * 0.125 = 0.05.
  constexpr double kGapScore = 0.3, kJump = 0.25, kGapSwitch = 0.125, kGlobalBonus = 0.02;
  const std::size_t count = windows.size();
  if (count == 0) return {};
  // State j < candidates is that candidate, state == candidates is the gap.
  auto emission = [&](std::size_t w, std::size_t j) {
    if (j == windows[w].size()) return kGapScore;
    const LagCandidate& c = windows[w][j];
    return c.score + (std::abs(c.lag - global_lag) <= kSameLag ? kGlobalBonus : 0.0);
  };
  auto penalty = [&](std::size_t w, std::size_t from, std::size_t to) {
    const bool from_gap = from == windows[w - 1].size(), to_gap = to == windows[w].size();
    if (from_gap && to_gap) return 0.0;
    if (from_gap || to_gap) return kGapSwitch;
    return std::abs(windows[w - 1][from].lag - windows[w][to].lag) <= kSameLag ? 0.0 : kJump;
  };

  std::vector<std::vector<std::size_t>> back(count);
  std::vector<double> score(windows[0].size() + 1);
  for (std::size_t j = 0; j < score.size(); ++j) score[j] = emission(0, j);
  for (std::size_t w = 1; w < count; ++w) {
    std::vector<double> next(windows[w].size() + 1);
    back[w].resize(next.size());
    for (std::size_t j = 0; j < next.size(); ++j) {
      double best = -std::numeric_limits<double>::infinity();
      std::size_t from = 0;
      for (std::size_t q = 0; q < score.size(); ++q) {
        const double value = score[q] - penalty(w, q, j) + emission(w, j);
        if (value > best) {
          best = value;
          from = q;
        }
      }
      next[j] = best;
      back[w][j] = from;
    }
    score = std::move(next);
  }

  std::size_t state = 0;
  for (std::size_t j = 1; j < score.size(); ++j)
    if (score[j] >= score[state]) state = j;  // the gap wins a tie
  std::vector<std::optional<LagCandidate>> path(count);
  // Follows the predecessors from the last window to the first. A gap state leaves its entry
  // empty, and window 0 has no predecessors to read.
  for (std::size_t w = count; w-- > 0;) {
    if (state < windows[w].size()) path[w] = windows[w][state];
    if (w > 0) state = back[w][state];
  }
  return path;
}

std::vector<Run> group_runs(const std::vector<std::optional<LagCandidate>>& path) {
  std::vector<double> lags(path.size());
  // Unmatched windows before the first match take that match's lag, so they join its run instead
  // of forming one without a match.
  const auto first_matched = std::find_if(path.begin(), path.end(), [](const auto& c) { return c.has_value(); });
  double carried = first_matched == path.end() ? 0.0 : (*first_matched)->lag;
  for (std::size_t w = 0; w < path.size(); ++w) {
    if (path[w]) carried = path[w]->lag;
    lags[w] = carried;
  }
  std::vector<Run> runs;
  for (std::size_t w = 0; w < path.size(); ++w) {
    // Compares with the run's first window, not the previous one, so a slow drift cannot stretch a
    // run: lags 100, 101, 102 split before 102.
    if (!runs.empty() && std::abs(lags[w] - lags[runs.back().first]) <= kSameLag)
      runs.back().last = w;
    else
      runs.push_back({w, w});
  }
  return runs;
}

bool fragmented(const std::vector<Run>& runs, std::size_t windows) {
  const auto singles = std::count_if(runs.begin(), runs.end(), [](const Run& r) { return r.first == r.last; });
  // With 10 windows, six single-window runs and two runs of two are fragmented (12 > 10); five
  // singles are not.
  return runs.size() >= 3 && 2 * static_cast<std::size_t>(singles) > windows;
}

std::vector<Alignment::Segment> make_segments(const std::vector<double>& run_lags,
                                              const std::vector<double>& boundaries, double ref_duration_s) {
  std::vector<Alignment::Segment> out;
  double prev_end = 0.0;
  for (std::size_t k = 0; k < run_lags.size(); ++k) {
    // The last run extends to the end of the reference. A skipped run leaves prev_end alone, so
    // the next segment starts there and no hole appears: boundaries 1200 and 1200 in a 30 s
    // reference give 0..12 s and 12..30 s.
    const double end =
        k + 1 == run_lags.size() ? ref_duration_s : std::min(boundaries[k] / kFrameRate, ref_duration_s);
    if (end > prev_end) {
      out.push_back({prev_end, end, run_lags[k] / kFrameRate});
      prev_end = end;
    }
  }
  return out;
}

std::vector<Alignment::Segment> merge_segments(const std::vector<Alignment::Segment>& segments) {
  std::vector<Alignment::Segment> out;
  for (const Alignment::Segment& s : segments) {
    // The tolerance equals kSameLag in seconds. The joined segment keeps the first one's offset,
    // and later ones are compared with that.
    if (!out.empty() && std::abs(out.back().offset_s - s.offset_s) <= 0.015)
      out.back().ref_end_s = s.ref_end_s;
    else
      out.push_back(s);
  }
  return out;
}

std::optional<double> path_confidence(const std::vector<std::optional<LagCandidate>>& path, std::size_t windows) {
  bool strong = false;
  double matched = 0;
  for (const auto& c : path) {
    if (!c) continue;
    strong = strong || c->score >= 0.5;
    matched += std::max(c->score, 0.0);
  }
  if (!strong) return std::nullopt;
  // Unmatched windows add nothing but still count in the divisor: of 10 windows, six matches at
  // 0.8 give 0.48 and pass, five give 0.40 and fail.
  const double confidence = std::clamp(matched / static_cast<double>(windows), 0.0, 1.0);
  if (confidence < 0.45) return std::nullopt;
  return confidence;
}

}  // namespace align_detail

using namespace align_detail;

Alignment align_envelopes(const OnsetEnvelopes& reference, double ref_duration_s, const OnsetEnvelopes& other) {
  if (reference.flux.size() < kMinFrames || other.flux.size() < kMinFrames) return no_alignment(ref_duration_s);
  Prepared p = prepare(reference, other);
  const std::size_t len_ref = p.ref.size();
  const std::size_t w = p.window;

  // A 3000-frame reference with an 800-frame window has 2200 / 400 + 1 = 6 windows, the last
  // covering 2000..2799.
  const std::size_t count = (len_ref - w) / kHop + 1;
  std::vector<std::vector<LagCandidate>> windows(count);
  for (std::size_t k = 0; k < count; ++k) windows[k] = window_candidates(p, k * kHop);
  const std::vector<std::optional<LagCandidate>> path = best_path(windows, p.global_lag);

  // Has to precede group_runs: a confidence implies at least one match, so every run contains a
  // matched window and n below is not 0.
  const std::optional<double> confidence = path_confidence(path, count);
  if (!confidence) return no_alignment(ref_duration_s);

  const std::vector<Run> runs = group_runs(path);
  if (fragmented(runs, count)) return no_alignment(ref_duration_s);

  // Each run's lag, refined over the stretch its matched windows cover.
  struct Span {
    std::size_t first, last;  // matched windows
  };
  std::vector<Span> spans;
  std::vector<double> run_lags;
  for (const Run& run : runs) {
    // Starts inverted, so the min and max below shrink it onto the run's matched windows.
    Span s{run.last, run.first};
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = run.first; k <= run.last; ++k) {
      if (!path[k]) continue;
      s.first = std::min(s.first, k);
      s.last = std::max(s.last, k);
      sum += path[k]->lag;
      ++n;
    }
    spans.push_back(s);
    run_lags.push_back(
        refine_lag(p.ref, p.other, s.first * kHop, s.last * kHop + w, sum / static_cast<double>(n)));
  }

  // Change points: where the reference agrees best with the first lag before
  // and the second lag after.
  std::vector<double> boundaries;
  double previous = 0.0;
  for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
    const double a = run_lags[k], b = run_lags[k + 1];
    const double s_a = static_cast<double>(spans[k].last * kHop);
    const double s_b = static_cast<double>(spans[k + 1].first * kHop);
    const double half = static_cast<double>(w) / 2.0;
    // Searches from 200 frames before the middle of the last match at the old lag to 200 past the
    // middle of the first match at the new one. Starts of 2000 and 2400 with w = 800 give
    // 2200..3000. Starting no earlier than the previous boundary keeps the boundaries in order.
    const std::size_t lo = to_index(std::max({s_a + half - 200.0, previous, 0.0}));
    const std::size_t hi = to_index(std::min(s_b + half + 200.0, static_cast<double>(len_ref)));
    const std::size_t end = std::min(std::max(lo, hi), len_ref);
    // Stands when the range is empty or the first lag never gains a lead.
    std::size_t boundary = lo;
    double g_sum = 0, g_best = 0;
    for (std::size_t m = lo; m < end; ++m) {
      const double t = static_cast<double>(m);
      // Adds how much better lag a agrees than lag b at this frame. The running sum peaks at the
      // split with the best total agreement: gains of 2, 1, -3 put the boundary two frames after
      // lo, at the first frame of the new lag.
      g_sum += static_cast<double>(p.ref.flux[m]) *
                   (static_cast<double>(read_at(p.other.flux, t + a)) - read_at(p.other.flux, t + b)) +
               static_cast<double>(p.ref.bass[m]) *
                   (static_cast<double>(read_at(p.other.bass, t + a)) - read_at(p.other.bass, t + b));
      if (g_sum > g_best) {
        g_best = g_sum;
        boundary = m + 1;
      }
    }
    previous = static_cast<double>(boundary);
    boundaries.push_back(previous);
  }

  const std::vector<Alignment::Segment> segments = make_segments(run_lags, boundaries, ref_duration_s);
  // Happens when the reference duration is not positive.
  if (segments.empty()) return no_alignment(ref_duration_s);
  return {merge_segments(segments), *confidence, Alignment::Method::Onset};
}

}  // namespace grouping
