#include "grouping/beats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "beats_detail.h"
#include "moments.h"
#include "fft.h"
#include "lanes.h"
#include "parabola.h"

namespace grouping {
namespace beats_detail {
namespace {

constexpr double kSampleRate = 22050.0;
constexpr double kFrameRate = 100.0;
constexpr int kPhaseBins = 256;

int wrap_bin(std::int64_t i) {
  const std::int64_t m = i % kPhaseBins;
  return static_cast<int>(m < 0 ? m + kPhaseBins : m);
}
static_assert((kPhaseBins & (kPhaseBins - 1)) == 0, "bins wrap by a mask");

double mean_of(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += v;
  return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

}  // namespace

std::size_t envelope_frames(std::size_t n) {
  return static_cast<std::size_t>(std::floor(static_cast<double>(n) * kFrameRate / kSampleRate)) + 1;
}

OnsetFrames::OnsetFrames(std::size_t size, OnsetMode mode)
    : size_(size),
      mode_(mode),
      plan_(prepare_stft(size)),
      frame_(alloc_floats(size)),
      spectrum_(alloc_complex(size / 2 + 1)),
      prev_(size / 2 + 1, 0.0f) {
  float window_sum = 0.0f;
  for (float w : plan_.window) window_sum += w;
  scale_ = (2.0f / window_sum) * 100.0f;
}

std::int64_t OnsetFrames::first_sample(std::size_t t) const {
  const std::int64_t centre = std::llround(static_cast<double>(t) * kSampleRate / kFrameRate);
  return centre - static_cast<std::int64_t>(size_ / 2);
}

float OnsetFrames::next(std::span<const float> samples, std::int64_t base) {
  const std::size_t half = size_ / 2;
  const std::int64_t first = first_sample(done_);
  const auto n = base + static_cast<std::int64_t>(samples.size());
  const auto isize = static_cast<std::int64_t>(size_);
  const std::int64_t lo = std::clamp<std::int64_t>(-first, 0, isize);
  const std::int64_t hi = std::clamp<std::int64_t>(n - first, lo, isize);
  float* frame = frame_.get();
  for (std::int64_t i = 0; i < lo; ++i) frame[i] = 0.0f;
  if (hi > lo)
    apply_window(samples.data() + (first - base + lo), plan_.window.data() + lo, frame + lo,
                 static_cast<std::size_t>(hi - lo), true);
  for (std::int64_t i = hi; i < isize; ++i) frame[i] = 0.0f;
  plan_.fft->forward(frame, spectrum_.get());

  float value = 0.0f;
  if (mode_ == OnsetMode::FullBand) {
    for (std::size_t k = 1; k <= half; ++k) {
      const float re = spectrum_[k].real(), im = spectrum_[k].imag();
      const float level = std::log(1.0f + scale_ * std::sqrt(re * re + im * im));
      value += std::max(level - prev_[k], 0.0f);
      prev_[k] = level;
    }
  } else {
    float sum = 0.0f;
    for (std::size_t k = 1; k <= 6; ++k) {
      const float re = spectrum_[k].real(), im = spectrum_[k].imag();
      sum += std::sqrt(re * re + im * im);
    }
    const float level = std::log(1.0f + scale_ * sum);
    const float rise = level - prev_level_;
    value = std::isnan(rise) ? 0.0f : std::max(rise, 0.0f);
    prev_level_ = level;
  }
  return done_++ == 0 ? 0.0f : value;
}

std::vector<float> onset_envelope(std::span<const float> samples, std::size_t frames, std::size_t size,
                                  OnsetMode mode) {
  OnsetFrames curve(size, mode);
  std::vector<float> out(frames, 0.0f);
  for (std::size_t t = 0; t < frames; ++t) out[t] = curve.next(samples, 0);
  return out;
}

namespace {

// Each phase bin's value sum and weight sum side by side: every step adds to
// both, so one pair of lanes does the work of two scalars, each lane with
// exactly the scalar's operations.
using PhaseBins = std::array<lanes::D2, kPhaseBins>;

void spread(PhaseBins& bins, int lo, int hi, double f, lanes::D2 value_and_one) {
  bins[lo] += (1.0 - f) * value_and_one;
  bins[hi] += f * value_and_one;
}

// Whether x, stepping by `a` bins per frame and wrapping, stays in [0, 256):
// then its floor is its truncation and the bins wrap by a mask.
bool steps_within_bins(double a) { return a > 0.0 && a < kPhaseBins; }

void fold_values(std::span<const float> values, double a, PhaseBins& bins) {
  double x = 0.0;
  if (steps_within_bins(a)) {
    for (float v : values) {
      const int c = static_cast<int>(x);
      spread(bins, c, (c + 1) & (kPhaseBins - 1), x - c, lanes::D2{static_cast<double>(v), 1.0});
      x += a;
      if (x >= kPhaseBins) x -= kPhaseBins;
    }
  } else {
    for (float v : values) {
      const double c = std::floor(x);
      spread(bins, wrap_bin(static_cast<std::int64_t>(c)), wrap_bin(static_cast<std::int64_t>(c) + 1), x - c,
             lanes::D2{static_cast<double>(v), 1.0});
      x += a;
      if (x >= kPhaseBins) x -= kPhaseBins;
    }
  }
}

// fold_values at K steps at once, all within the bins: K independent chains
// over one read of the values, each lane taking exactly fold_values' steps.
template <std::size_t K>
void fold_values_together(std::span<const float> values, const double* a, PhaseBins* bins) {
  std::array<double, K> x{};
  for (float v : values) {
    const lanes::D2 value_and_one = {static_cast<double>(v), 1.0};
    for (std::size_t k = 0; k < K; ++k) {
      const int c = static_cast<int>(x[k]);
      spread(bins[k], c, (c + 1) & (kPhaseBins - 1), x[k] - c, value_and_one);
      x[k] += a[k];
      if (x[k] >= kPhaseBins) x[k] -= kPhaseBins;
    }
  }
}

// Triangular smoothing of the folded bins and their highest bin.
PhasePeak phase_peak(const PhaseBins& bins, double a, double period) {
  using lanes::D2;
  // Triangular smoothing over +-ceil(b) bins (e > 0 only). Each bin sums its
  // neighbours in the order d = -radius..radius; walking d outermost keeps
  // that order and lets the bins go side by side, over a copy of the bins
  // that runs on past both ends.
  const double b = std::max(a, 1.0);
  const auto radius = static_cast<int>(std::ceil(b));
  std::array<double, kPhaseBins> smoothed{};
  if (radius <= kPhaseBins) {
    std::array<D2, 3 * kPhaseBins> padded;
    for (int k = 0; k < kPhaseBins + 2 * radius; ++k) padded[static_cast<std::size_t>(k)] = bins[(k - radius) & (kPhaseBins - 1)];
    std::array<D2, kPhaseBins> sum{};
    for (int d = -radius; d <= radius; ++d) {
      const double e = 1.0 - std::abs(d) / (b + 1.0);
      if (e <= 0.0) continue;
      const D2* from = padded.data() + (d + radius);
      for (int i = 0; i < kPhaseBins; ++i) sum[i] += e * from[i];
    }
    for (int i = 0; i < kPhaseBins; ++i) smoothed[i] = sum[i][1] > 0.0 ? sum[i][0] / sum[i][1] : 0.0;
  } else {
    for (int i = 0; i < kPhaseBins; ++i) {
      D2 sum{};
      for (int d = -radius; d <= radius; ++d) {
        const double e = 1.0 - std::abs(d) / (b + 1.0);
        if (e <= 0.0) continue;
        sum += e * bins[(i + d) & (kPhaseBins - 1)];
      }
      smoothed[i] = sum[1] > 0.0 ? sum[0] / sum[1] : 0.0;
    }
  }

  int best = 0;
  for (int i = 1; i < kPhaseBins; ++i)
    if (smoothed[i] >= smoothed[best]) best = i;
  const double delta = vertex_offset(smoothed[wrap_bin(best - 1)], smoothed[best], smoothed[wrap_bin(best + 1)]);
  double phase = std::fmod((best + delta) / a, period);
  if (phase < 0.0) phase += period;
  return {smoothed[best], phase};
}

}  // namespace

PhasePeak fold_phase(std::span<const float> values, double period) {
  const double a = kPhaseBins / period;  // bins per frame
  PhaseBins bins{};
  fold_values(values, a, bins);
  return phase_peak(bins, a, period);
}

void fold_phases(std::span<const float> values, std::span<const double> periods, std::span<PhasePeak> out) {
  constexpr std::size_t kTogether = 4;
  std::array<double, kTogether> a;
  std::array<PhaseBins, kTogether> bins;
  std::size_t i = 0;
  while (i < periods.size()) {
    std::size_t k = 0;
    while (k < kTogether && i + k < periods.size() && steps_within_bins(kPhaseBins / periods[i + k])) {
      a[k] = kPhaseBins / periods[i + k];
      ++k;
    }
    if (k == 0) {
      out[i] = fold_phase(values, periods[i]);
      ++i;
      continue;
    }
    for (std::size_t j = 0; j < k; ++j) bins[j] = {};
    switch (k) {
      case 4: fold_values_together<4>(values, a.data(), bins.data()); break;
      case 3: fold_values_together<3>(values, a.data(), bins.data()); break;
      case 2: fold_values_together<2>(values, a.data(), bins.data()); break;
      default: fold_values_together<1>(values, a.data(), bins.data()); break;
    }
    for (std::size_t j = 0; j < k; ++j) out[i + j] = phase_peak(bins[j], a[j], periods[i + j]);
    i += k;
  }
}

TempoScan scan_tempo(double bpm, double tol, const TempoScorer& scorer) {
  const std::int64_t lo = std::llround((1.0 - tol) * bpm * 100.0);
  const std::int64_t hi = std::llround((1.0 + tol) * bpm * 100.0);
  TempoScan best{-std::numeric_limits<double>::infinity(), 0, 0.0};
  std::vector<PhasePeak> scanned;
  scanned.reserve(static_cast<std::size_t>(std::max<std::int64_t>(hi - lo + 1, 0)));
  for (std::int64_t c = lo; c <= hi; ++c) {
    const PhasePeak s = scorer(c);
    scanned.push_back(s);
    if (s.peak > best.score) best = {s.peak, c, s.phase};
  }
  // Prefer the nearest whole BPM when it is nearly as good.
  const std::int64_t whole = 100 * std::llround(static_cast<double>(best.tempo) / 100.0);
  const PhasePeak w = (whole >= lo && whole <= hi) ? scanned[static_cast<std::size_t>(whole - lo)] : scorer(whole);
  if (w.peak >= 0.98 * best.score) best = {w.peak, whole, w.phase};
  return best;
}

namespace {

// The folds of `values` by tempo in hundredths of a BPM, their peaks less
// `mean`, each folded once (candidates near each other scan overlapping
// tempi). A tempo not yet folded is folded together with the next few, which
// a scan asks for next.
class TempoFolds {
 public:
  TempoFolds(std::span<const float> values, double mean) : values_(values), mean_(mean) {}

  PhasePeak operator()(std::int64_t c) {
    if (const auto it = folded_.find(c); it != folded_.end()) return it->second;
    constexpr std::int64_t kAhead = 4;
    std::array<std::int64_t, kAhead> tempi;
    std::array<double, kAhead> periods;
    std::array<PhasePeak, kAhead> peaks;
    std::size_t n = 0;
    for (std::int64_t t = c; t < c + kAhead; ++t)
      if (!folded_.contains(t)) {
        tempi[n] = t;
        periods[n++] = 6000.0 / (static_cast<double>(t) / 100.0);
      }
    fold_phases(values_, std::span(periods).first(n), std::span(peaks).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      peaks[i].peak -= mean_;
      folded_.emplace(tempi[i], peaks[i]);
    }
    return peaks[0];
  }

 private:
  std::span<const float> values_;
  double mean_;
  std::unordered_map<std::int64_t, PhasePeak> folded_;
};

}  // namespace

TempoScan refine_tempo(std::span<const float> values, double mean, double bpm, double tol) {
  TempoFolds folds(values, mean);
  return scan_tempo(bpm, tol, std::ref(folds));
}

bool octave_related(double u, double c0) {
  const double octaves = std::log2(u / c0);
  const double k = std::round(octaves);
  return k != 0.0 && std::abs(octaves - k) < 0.04;
}

double tempo_prior(double bpm) {
  const double octaves = 2.0 * std::log2(bpm / 120.0);
  return std::exp(-0.5 * octaves * octaves);
}

double downbeat_seconds(double position, double bar) {
  const double ms = std::round(position / kFrameRate * 1000.0);
  const double seconds = ms / 1000.0;
  return seconds >= bar / kFrameRate - 0.02 ? 0.0 : seconds;
}

std::vector<float> gaussian_smooth(std::span<const float> x, float sigma) {
  if (!(sigma > 0.0f) || !std::isfinite(sigma)) return {x.begin(), x.end()};
  const auto radius = static_cast<std::int64_t>(std::ceil(3.0f * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  for (std::int64_t d = -radius; d <= radius; ++d) {
    const float q = static_cast<float>(d) / sigma;
    kernel[static_cast<std::size_t>(d + radius)] = std::exp(-0.5f * q * q);
  }
  const auto n = static_cast<std::int64_t>(x.size());
  std::vector<float> out(x.size());
  for (std::int64_t i = 0; i < n; ++i) {
    float num = 0.0f, den = 0.0f;
    const std::int64_t from = std::max(-radius, -i), to = std::min(radius, n - 1 - i);
    for (std::int64_t d = from; d <= to; ++d) {
      const float k = kernel[static_cast<std::size_t>(d + radius)];
      num += x[static_cast<std::size_t>(i + d)] * k;
      den += k;
    }
    out[static_cast<std::size_t>(i)] = num / den;
  }
  return out;
}

namespace {

// The stages of track_beats: onset strength, candidate tempi, the choice
// among them, then the final refinement and the downbeat.

struct OnsetStrength {
  std::vector<float> os;  // smoothed residual onset strength
  std::vector<float> bs;  // smoothed bass
  double mean = 0;        // sum of os over the number of flux frames
};

// Flux and bass scaled by their deviations and summed, the residual above the
// local mean of +-25 frames, smoothed. Nothing for a flat flux or an onset
// strength whose mean is not positive.
std::optional<OnsetStrength> onset_strength(const OnsetEnvelopes& envelopes) {
  const std::size_t frames = envelopes.flux.size();
  const Moments flux_m = moments(envelopes.flux);
  if (!(flux_m.sd > 1e-9)) return std::nullopt;
  std::vector<float> flux(frames);
  for (std::size_t i = 0; i < frames; ++i) flux[i] = static_cast<float>(envelopes.flux[i] / flux_m.sd);

  // A flat bass curve does not stop the analysis; it only leaves the downbeat undecided.
  const Moments bass_m = moments(envelopes.bass);
  std::vector<float> bass(frames, 0.0f);
  if (bass_m.sd > 1e-9) {
    bass.resize(envelopes.bass.size());
    for (std::size_t i = 0; i < bass.size(); ++i) bass[i] = static_cast<float>(envelopes.bass[i] / bass_m.sd);
  }

  const std::size_t m_len = std::min(flux.size(), bass.size());
  std::vector<float> onset(m_len);
  for (std::size_t i = 0; i < m_len; ++i) onset[i] = bass[i] + flux[i];

  std::vector<double> prefix(m_len + 1, 0.0);
  for (std::size_t i = 0; i < m_len; ++i) prefix[i + 1] = prefix[i] + onset[i];
  std::vector<float> residual(m_len);
  for (std::size_t i = 0; i < m_len; ++i) {
    const std::size_t lo = i >= 25 ? i - 25 : 0;
    const std::size_t hi = std::min(i + 25, m_len - 1);
    const double local = (prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1);
    const double d = onset[i] - local;
    residual[i] = std::isnan(d) ? 0.0f : static_cast<float>(std::max(d, 0.0));
  }

  OnsetStrength out{gaussian_smooth(residual, 1.0f), gaussian_smooth(bass, 1.0f), 0.0};
  double os_sum = 0;
  for (float x : out.os) os_sum += x;
  out.mean = os_sum / static_cast<double>(frames);
  if (!(out.mean > 0.0)) return std::nullopt;
  return out;
}

// The tempi of the three best autocorrelation peaks at 30..100 frames (each
// weighted by the prior), then 2/3, 3/4, 4/3 and 3/2 of the first that lie in
// 60..200 BPM. Empty when os is too short or constant or has no peak.
std::vector<double> candidate_tempi(std::span<const float> os) {
  const std::size_t len = os.size();
  if (len < 103) return {};
  const double os_mean = mean_of(os);
  std::vector<double> centred(len);
  double var = 0;
  for (std::size_t i = 0; i < len; ++i) {
    centred[i] = os[i] - os_mean;
    var += centred[i] * centred[i];
  }
  var /= static_cast<double>(len);
  if (!(var > 0.0)) return {};
  std::array<double, 102> acf{};
  for (std::size_t lag = 29; lag <= 101; ++lag) {
    double s = 0;
    for (std::size_t i = 0; i + lag < len; ++i) s += centred[i] * centred[i + lag];
    acf[lag] = s / static_cast<double>(len - lag) / var;
  }

  struct Peak {
    double tempo;
    double score;
  };
  std::vector<Peak> peaks;
  for (std::size_t lag = 30; lag <= 100; ++lag) {
    const double y = acf[lag];
    if (!(y > 0.0) || acf[lag - 1] > y || acf[lag + 1] > y) continue;
    const double position = static_cast<double>(lag) + vertex_offset(acf[lag - 1], y, acf[lag + 1]);
    const double tempo = 6000.0 / position;
    peaks.push_back({tempo, y * tempo_prior(tempo)});
  }
  if (peaks.empty()) return {};
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.score > b.score; });

  std::vector<double> candidates;
  for (std::size_t i = 0; i < std::min<std::size_t>(peaks.size(), 3); ++i) candidates.push_back(peaks[i].tempo);
  const double c0 = candidates.front();
  for (double ratio : {2.0 / 3.0, 3.0 / 4.0, 4.0 / 3.0, 3.0 / 2.0}) {
    const double u = ratio * c0;
    if (u >= 60.0 && u <= 200.0) candidates.push_back(u);
  }
  return candidates;
}

// At most the middle 60 s of os, where the candidates are scored.
std::span<const float> scoring_window(std::span<const float> os, std::size_t frames) {
  const std::size_t len = os.size();
  const std::size_t h = frames / 2;
  const std::size_t win_lo = std::min(h >= 3000 ? h - 3000 : 0, len);
  const std::size_t win_hi = std::min(std::min(h + 3000, frames), len);
  return os.subspan(win_lo, win_hi - win_lo);
}

// The first downbeat in seconds: the beat of the bar with the most bass,
// counting beats from `phase` every `period` frames.
double find_downbeat(std::span<const float> bs, std::size_t frames, double phase, double period) {
  const double bar = 4.0 * period;
  std::array<double, 4> beat_bass{};
  double x = phase;
  const auto end = static_cast<double>(frames) - 1.0;
  for (std::size_t k = 0; x < end; ++k) {
    const auto i = static_cast<std::size_t>(std::floor(x));
    if (i + 1 < bs.size()) {
      const auto frac = static_cast<float>(x - static_cast<double>(i));
      beat_bass[k % 4] += bs[i] + (bs[i + 1] - bs[i]) * frac;
    }
    x += period;
  }
  int downbeat = 0;
  for (int b = 1; b < 4; ++b)
    if (beat_bass[b] >= beat_bass[downbeat]) downbeat = b;
  return downbeat_seconds(std::fmod(phase + downbeat * period, bar), bar);
}

}  // namespace

double choose_tempo(std::span<const double> candidates, const TempoScorer& score) {
  auto whole = [](std::int64_t t) { return t % 100 == 0 ? 1.0 : 0.8; };
  const double c0 = candidates.front();
  const TempoScan first = scan_tempo(c0, 0.02, score);
  double best_score = tempo_prior(first.tempo / 100.0) * first.score * whole(first.tempo) * 1.1;
  double best_tempo = first.tempo / 100.0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double u = candidates[i];
    if (octave_related(u, c0)) continue;
    const TempoScan scan = scan_tempo(u, 0.02, score);
    const double s = tempo_prior(scan.tempo / 100.0) * scan.score * whole(scan.tempo);
    if (s > best_score) {
      best_score = s;
      best_tempo = scan.tempo / 100.0;
    }
  }
  return best_tempo;
}

std::optional<double> tempo_confidence(double score, double mean) {
  const double conf = std::clamp(score / (2.0 * mean + score), 0.0, 1.0);
  if (!(conf >= 0.3)) return std::nullopt;
  return conf;
}

std::optional<TempoEstimate> track_beats(const OnsetEnvelopes& envelopes) {
  const std::size_t frames = envelopes.flux.size();
  if (frames < 800) return std::nullopt;
  const std::optional<OnsetStrength> strength = onset_strength(envelopes);
  if (!strength) return std::nullopt;
  const std::vector<double> candidates = candidate_tempi(strength->os);
  if (candidates.empty()) return std::nullopt;
  const std::span<const float> window = scoring_window(strength->os, frames);
  TempoFolds window_folds(window, mean_of(window));
  const double tempo = choose_tempo(candidates, std::ref(window_folds));

  const TempoScan final_scan = refine_tempo(strength->os, strength->mean, tempo, 0.005);
  const std::optional<double> conf = tempo_confidence(final_scan.score, strength->mean);
  if (!conf) return std::nullopt;

  const double bpm = final_scan.tempo / 100.0;
  const double downbeat_s = find_downbeat(strength->bs, frames, final_scan.phase, 6000.0 / bpm);
  return TempoEstimate{static_cast<float>(bpm), static_cast<float>(downbeat_s), static_cast<float>(*conf)};
}

}  // namespace beats_detail

using namespace beats_detail;

OnsetEnvelopes compute_onset_envelopes(std::span<const float> samples) {
  const std::size_t frames = envelope_frames(samples.size());
  return {onset_envelope(samples, frames, 512, OnsetMode::FullBand),
          onset_envelope(samples, frames, 1024, OnsetMode::Bass)};
}

struct OnsetEnvelopeStream::State {
  OnsetFrames flux{512, OnsetMode::FullBand};
  OnsetFrames bass{1024, OnsetMode::Bass};
  OnsetEnvelopes out;
  std::vector<float> kept;  // the samples from `base` on
  std::int64_t base = 0;
  std::uint64_t total = 0;

  // Every frame whose whole window has arrived.
  void advance(OnsetFrames& curve, std::vector<float>& values) {
    const auto known = static_cast<std::int64_t>(total);
    const std::size_t frames = envelope_frames(total);
    while (curve.done() < frames && curve.first_sample(curve.done()) + static_cast<std::int64_t>(curve.size()) <= known)
      values.push_back(curve.next(kept, base));
  }

  // Drops the samples no later frame reads, once they are at least half of
  // what is kept, so that the moves stay linear in the recording's length.
  void drop_read() {
    const std::int64_t needed =
        std::max<std::int64_t>(std::min(flux.first_sample(flux.done()), bass.first_sample(bass.done())), 0);
    const std::int64_t drop = needed - base;
    if (drop <= 0 || static_cast<std::size_t>(drop) * 2 < kept.size()) return;
    kept.erase(kept.begin(), kept.begin() + drop);
    base = needed;
  }
};

OnsetEnvelopeStream::OnsetEnvelopeStream() : state_(std::make_unique<State>()) {}
OnsetEnvelopeStream::~OnsetEnvelopeStream() = default;
OnsetEnvelopeStream::OnsetEnvelopeStream(OnsetEnvelopeStream&&) noexcept = default;
OnsetEnvelopeStream& OnsetEnvelopeStream::operator=(OnsetEnvelopeStream&&) noexcept = default;

void OnsetEnvelopeStream::add(std::span<const float> samples) {
  State& s = *state_;
  s.kept.insert(s.kept.end(), samples.begin(), samples.end());
  s.total += samples.size();
  s.advance(s.flux, s.out.flux);
  s.advance(s.bass, s.out.bass);
  s.drop_read();
}

std::uint64_t OnsetEnvelopeStream::samples() const { return state_->total; }

OnsetEnvelopes OnsetEnvelopeStream::finish() {
  State& s = *state_;
  // The last windows reach past the end, which counts as silence.
  const std::size_t frames = envelope_frames(s.total);
  while (s.flux.done() < frames) s.out.flux.push_back(s.flux.next(s.kept, s.base));
  while (s.bass.done() < frames) s.out.bass.push_back(s.bass.next(s.kept, s.base));
  OnsetEnvelopes result = std::move(s.out);
  state_ = std::make_unique<State>();
  return result;
}

std::optional<TempoEstimate> analyze_tempo(std::span<const float> samples) {
  return track_beats(compute_onset_envelopes(samples));
}

}  // namespace grouping
