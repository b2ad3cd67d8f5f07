/*
 * Turns mono samples into the features used for grouping: a mel table with its means, band onsets,
 * tempo, a loudness percentile and chroma. extract_features drives it all. One pass of windowed
 * transforms fills the decibel table, the frame levels and the high chroma band; tempo is then
 * read from that table before its row means are removed and it is rounded. Decimated copies of the
 * signal supply the low and middle chroma bands, which add into the same raw chroma frames, so
 * normalising waits until all three are in. The filter bank and chroma maps are built once, on
 * first use, and then shared.
 */
#include "grouping/features.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "features_detail.h"
#include "base/float_order.h"
#include "fft.h"
#include "half.h"
#include "lanes.h"

namespace grouping {
namespace features_detail {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kSmallestNormal = 1.17549435e-38f;
constexpr size_t kPitch = kPitchClasses;

// Slaney mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27
constexpr double kMelAt1000 = 14.999999999999998;
constexpr double kMelOfNyquist = 49.91059448015905;

// Both branches meet at 1000 Hz, since 15 mels times 66.67 Hz is 1000. The top edge, 49.91 mels,
// comes out at about 11025 Hz, half the sample rate.
double mel_to_hz(double m) {
  return m < kMelAt1000 ? m * kLinearHzPerMel : 1000.0 * std::exp((m - kMelAt1000) * kLogStep);
}

// Power spectrum of the n-point frame of x starting at sample `start`
// (may be negative or run past the end: those samples are zero).
struct FramePower {
  // The buffers are allocated once and reused by each compute call, so power holds only the latest
  // frame and must be used before the next call.
  explicit FramePower(size_t n)
      : plan(prepare_stft(n)), frame(alloc_floats(n)), spec(alloc_complex(n / 2 + 1)), power(n / 2 + 1) {}

  void compute(std::span<const float> x, std::ptrdiff_t start) {
    const auto n = static_cast<std::ptrdiff_t>(plan.window.size());
    const auto len = static_cast<std::ptrdiff_t>(x.size());
    // Samples before the start and past the end count as zero.
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-start, 0, n);
    // The frame splits into zeros, samples from lo to hi, and zeros again. With n = 2048 and start
    // = -1024, lo is 1024, so the first half is silent. Clamping hi to at least lo leaves an empty
    // middle when the frame lies wholly outside the signal.
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(len - start, lo, n);
    std::fill(frame.get(), frame.get() + lo, 0.0f);
    if (hi > lo) apply_window(x.data() + (start + lo), plan.window.data() + lo, frame.get() + lo, static_cast<size_t>(hi - lo),
                                false);
    std::fill(frame.get() + hi, frame.get() + n, 0.0f);
    plan.fft->forward(frame.get(), spec.get());
    for (size_t k = 0; k < power.size(); ++k) {
      const float re = spec[k].real(), im = spec[k].imag();
      power[k] = re * re + im * im;
    }
  }

  StftPlan plan;
  FloatBuffer frame;
  ComplexBuffer spec;
  std::vector<float> power;
};

// Each band's weighted sum of the power, in bin order. Four bands run side
// by side over the bins all four have (four running sums, each taking the
// steps it would alone), then each finishes alone.
std::array<float, kMelBands> band_energies(const std::array<MelFilter, kMelBands>& bank, const std::vector<float>& power) {
  static_assert(kMelBands % 4 == 0);
  std::array<float, kMelBands> out;
  for (size_t b0 = 0; b0 < kMelBands; b0 += 4) {
    const float* w[4];
    const float* p[4];
    size_t len[4];
    size_t common = bank[b0].weights.size();
    for (size_t l = 0; l < 4; ++l) {
      const MelFilter& row = bank[b0 + l];
      w[l] = row.weights.data();
      p[l] = power.data() + row.first;
      len[l] = row.weights.size();
      common = std::min(common, len[l]);
    }
    // Negative zero is the exact identity for addition: adding it changes no value, not even the
    // sign of a zero.
    float e0 = -0.0f, e1 = -0.0f, e2 = -0.0f, e3 = -0.0f;
    for (size_t i = 0; i < common; ++i) {
      e0 += w[0][i] * p[0][i];
      e1 += w[1][i] * p[1][i];
      e2 += w[2][i] * p[2][i];
      e3 += w[3][i] * p[3][i];
    }
    float e[4] = {e0, e1, e2, e3};
    for (size_t l = 0; l < 4; ++l) {
      for (size_t i = common; i < len[l]; ++i) e[l] += w[l][i] * p[l][i];
      out[b0 + l] = e[l];
    }
  }
  return out;
}

using RawChroma = std::vector<std::array<float, kPitch>>;

// Uses magnitude, not power, and adds to what raw already holds, which lets the three chroma bands
// share one frame.
void add_chroma(const ChromaMap& map, const std::vector<float>& power, std::array<float, kPitch>& raw) {
  for (const ChromaMapEntry& e : map.entries) raw[e.pitch_class] += std::sqrt(power[e.bin]) * e.weight;
}

// Low or middle chroma band: frames of the decimated signal centred on the
// input samples 2048 * j.
void add_decimated_chroma(const ChromaMap& map, std::span<const float> x, RawChroma& raw) {
  FramePower fp(map.size);
  const size_t hop = kFrameSize / map.decimation;
  const size_t last = x.size() / hop;
  // Decimation rounds its length up, so the last frame here can lie past raw. For example, 4095
  // samples halve to 2048; with a hop of 1024 last is 2, while raw has only 4095 / 2048 + 1 = 2
  // entries, 0 and 1.
  for (size_t j = 0; j <= last && j < raw.size(); ++j) {
    fp.compute(x, static_cast<std::ptrdiff_t>(j * hop) - static_cast<std::ptrdiff_t>(map.size / 2));
    add_chroma(map, fp.power, raw[j]);
  }
}

// Tempo from a tempogram of the log-mel onset curve. `db` is band-major.
float global_tempo(const std::vector<float>& db, size_t nframes) {
  constexpr size_t kWin = 172, kRamp = 86, kFft = 512;
  std::vector<float> onset(nframes, 0.0f);
  for (size_t t = 2; t < nframes; ++t) {
    float sum = -0.0f;
    for (size_t b = 0; b < kMelBands; ++b) {
      const float diff = db[b * nframes + t - 1] - db[b * nframes + t - 2];
      // Only rises count, so a decaying note adds nothing; a NaN difference also becomes zero.
      sum += diff > 0.0f ? diff : 0.0f;
    }
    onset[t] = sum / 40.0f;
  }
  // Ramps to and from zero at both ends.
  std::vector<float> ext(nframes + 2 * kRamp);
  for (size_t i = 0; i < kRamp; ++i) ext[i] = (static_cast<float>(i) * onset[0]) / 86.0f;
  std::copy(onset.begin(), onset.end(), ext.begin() + kRamp);
  const float tail = onset[nframes - 1];
  // Continues the curve from 85/86 of the last onset down to exactly zero. With 86 extra values on
  // each side, the 172-value window starting at ext[t] is centred on onset[t] and never runs past
  // the end.
  for (size_t i = 0; i < kRamp; ++i)
    ext[kRamp + nframes + i] = (static_cast<float>(kRamp - 1 - i) * tail) / 86.0f;

  std::array<float, kWin> win;
  for (size_t i = 0; i < kWin; ++i)
    win[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(kWin)));

  const RealFft& fft = real_fft(kFft);
  FloatBuffer buf = alloc_floats(kFft);
  FloatBuffer ac = alloc_floats(kFft);
  ComplexBuffer spec = alloc_complex(kFft / 2 + 1);
  std::array<double, kWin> gram{};
  for (size_t t = 0; t < nframes; ++t) {
    std::fill(buf.get(), buf.get() + kFft, 0.0f);
    for (size_t i = 0; i < kWin; ++i) buf[i] = ext[t + i] * win[i];
    fft.forward(buf.get(), spec.get());
    for (size_t k = 0; k <= kFft / 2; ++k) {
      const float re = spec[k].real(), im = spec[k].imag();
      // The inverse transform of the power spectrum is the autocorrelation. It is circular, but
      // 172 values padded to 512 cannot wrap into lags below 172, as that needs only 343 points.
      spec[k] = {re * re + im * im, 0.0f};
    }
    fft.inverse(spec.get(), ac.get());
    float mx = 0.0f;
    for (size_t i = 0; i < kWin; ++i) {
      const float a = std::fabs(ac[i]);
      if (a > mx) mx = a;  // NaN never wins
    }
    // Dividing by the peak gives loud and quiet windows equal weight and cancels any constant
    // scale in the inverse transform. Silent windows are skipped, which avoids dividing by zero.
    if (mx > kSmallestNormal)
      for (size_t i = 0; i < kWin; ++i) gram[i] += static_cast<double>(ac[i] / mx);
  }

  constexpr double kFramesPerMinute = 1291.9921875;  // 60 * 22050 / 1024
  constexpr double kLog2Of120 = 6.906890595608519;
  // Ties keep the smaller lag; a NaN score never wins.
  size_t best_lag = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (size_t lag = 1; lag < kWin; ++lag) {
    const double bpm = kFramesPerMinute / static_cast<double>(lag);
    // Lag 4 would be 323 BPM and is rejected, so the search starts at lag 5, about 258 BPM.
    if (!(bpm < 320.0)) continue;
    // The prior is the distance from 120 BPM in octaves: 60 and 240 each lose 0.5 from their
    // score.
    const double prior = std::log2(bpm) - kLog2Of120;
    const double score =
        std::log(1.0 + gram[lag] / static_cast<double>(nframes) * 1000000.0) - 0.5 * prior * prior;
    // Falls back to the first allowed lag if no score ever wins, so the final division never sees
    // zero.
    if (best_lag == 0) best_lag = lag;
    if (score > best) {
      best_lag = lag;
      best = score;
    }
  }
  return static_cast<float>(kFramesPerMinute / static_cast<double>(best_lag));
}

// Interpolates between the two sorted values around the 95% position: with 11 values p is 9.5,
// halfway between the last two. Takes a copy because it sorts, and must not be given an empty
// vector. The total order keeps the sort well defined even with NaN, where a plain less-than would
// not.
float level_percentile(std::vector<float> level) {
  std::sort(level.begin(), level.end(),
            [](float a, float b) { return base::total_order_key(a) < base::total_order_key(b); });
  const double p = 0.95 * static_cast<double>(level.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(p));
  const auto hi = static_cast<size_t>(std::ceil(p));
  return level[lo] + (level[hi] - level[lo]) * static_cast<float>(p - static_cast<double>(lo));
}

std::vector<float> decimator_taps(size_t d) {
  const size_t n = 32 * d + 1;
  const double fc = 0.45 / static_cast<double>(d);
  std::vector<double> taps(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) - static_cast<double>(16 * d);
    const double arg = 2.0 * kPi * fc * u;
    const double s = u == 0 ? 1.0 : std::sin(arg) / arg;
    taps[i] = 2.0 * fc * s * (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i + 1) / static_cast<double>(n + 1)));
    sum += taps[i];
  }
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(taps[i] / sum);
  return out;
}

}  // namespace

const std::array<MelFilter, kMelBands>& init_mel_filterbank() {
  static const std::array<MelFilter, kMelBands> bank = [] {
    constexpr size_t kBins = kFrameSize / 2 + 1;
    std::array<double, kMelBands + 2> hz;
    for (size_t i = 0; i < hz.size(); ++i) hz[i] = mel_to_hz(static_cast<double>(i) * kMelOfNyquist / 41.0);
    std::array<MelFilter, kMelBands> rows;
    std::vector<float> w(kBins);
    for (size_t b = 0; b < kMelBands; ++b) {
      // Makes each triangle's area one, so wide high bands do not outweigh narrow low ones.
      const double norm = 2.0 / (hz[b + 2] - hz[b]);
      for (size_t k = 0; k < kBins; ++k) {
        const double f = static_cast<double>(k) * 11025.0 * (1.0 / 1024.0);
        const double rise = (f - hz[b]) / (hz[b + 1] - hz[b]);
        const double fall = (hz[b + 2] - f) / (hz[b + 2] - hz[b + 1]);
        w[k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
      }
      size_t first = 0;
      while (first < kBins && !(w[first] > 0.0f)) ++first;
      size_t end = kBins;
      while (end > first && !(w[end - 1] > 0.0f)) --end;
      // Only the span between the outermost positive weights is kept. Band 0 runs from 0 to about
      // 162 Hz with bins 10.77 Hz apart, so it starts at bin 1 and holds 15 weights. A band
      // without positive weights gets an empty row at bin 0, which keeps the pointer formed in
      // band_energies within the power array.
      rows[b].first = first < kBins ? first : 0;
      rows[b].weights.assign(w.begin() + static_cast<std::ptrdiff_t>(first), w.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return rows;
  }();
  return bank;
}

// Assigns each transform bin to its nearest note in the half-open range from first_note to
// end_note, then folds notes into 12 pitch classes. Bin 0 is left out because its logarithm is not
// finite. Bins are counted per note first, since the weights need the totals.
std::optional<ChromaMap> build_chroma_map(size_t d, size_t n, int first_note, int end_note) {
  // The note counts are indexed by note number.
  if (d == 0 || n == 0 || first_note < 0 || first_note > end_note || end_note > kMidiNotes) return std::nullopt;
  ChromaMap map;
  map.decimation = d;
  map.size = n;
  const double rate = static_cast<double>(kSampleRate) / static_cast<double>(d);
  std::vector<int> note_of;
  std::vector<uint32_t> bins;
  std::vector<size_t> count(static_cast<size_t>(end_note), 0);
  for (size_t k = 1; k <= n / 2; ++k) {
    const double note = std::log2(static_cast<double>(k) * rate / static_cast<double>(n) / 440.0) * 12.0 + 69.0;
    const double nearest = std::round(note);  // halves away from zero
    if (nearest < first_note || nearest >= end_note) continue;
    const int m = static_cast<int>(nearest);
    bins.push_back(static_cast<uint32_t>(k));
    note_of.push_back(m);
    ++count[static_cast<size_t>(m)];
  }
  map.entries.reserve(bins.size());
  for (size_t i = 0; i < bins.size(); ++i) {
    const int m = note_of[i];
    // A note's bins share a total weight of d, so notes covering many bins do not dominate. With d
    // = 8 and n = 4096, note 24 (32.7 Hz) takes bins 48 to 50, each weighing 8/3.
    map.entries.push_back({bins[i], static_cast<uint32_t>(m % 12),
                           static_cast<float>(d) / static_cast<float>(count[static_cast<size_t>(m)])});
  }
  return map;
}

const std::array<ChromaMap, 3>& init_chroma_maps() {
  // The ranges adjoin without overlap, so each note comes from one map. The results are
  // dereferenced unchecked, so the arguments must stay within what build_chroma_map accepts.
  // extract_features pairs the maps by index with the signals decimated by 8, 2 and 1.
  static const std::array<ChromaMap, 3> maps = {
      *build_chroma_map(8, 4096, 24, 48),
      *build_chroma_map(2, 4096, 48, 72),
      *build_chroma_map(1, 2048, 72, 108),
  };
  return maps;
}

// Low-pass filters and keeps every d-th sample, giving ceil(size / d) outputs. The centre tap of
// output i falls on x[i * d], so there is no delay and chroma frames of all bands stay aligned in
// time.
std::vector<float> decimate(std::span<const float> x, size_t d) {
  if (x.empty() || d == 0) return {};
  const std::vector<float> taps = decimator_taps(d);
  const size_t reach = 32 * d, half = 16 * d;  // taps - 1, and the centre tap
  const auto len = static_cast<std::ptrdiff_t>(x.size());
  std::vector<float> out((x.size() + d - 1) / d);
  // Polyphase over blocks of outputs: with padded[m] = x[m - 16d],
  // output i = sum over j of taps[reach - j] * padded[i*d + j], and
  // padded[(i0 + q)*d + j] = phase[j % d][q + j / d] within a block from i0.
  // Each tap then runs over contiguous lanes of the block.
  constexpr size_t kBlock = 256;
  // The highest index read is 255 + 32 = 287, within the 292 slots for each phase. kBlock must
  // stay a multiple of four for the lane loop.
  const size_t span = kBlock + reach / d + 4;
  std::vector<float> phase(d * span);
  alignas(16) float acc[kBlock];
  for (size_t i0 = 0; i0 < out.size(); i0 += kBlock) {
    for (size_t p = 0; p < d; ++p)
      for (size_t q = 0; q < span; ++q) {
        const auto at = static_cast<std::ptrdiff_t>((i0 + q) * d + p) - static_cast<std::ptrdiff_t>(half);
        phase[p * span + q] = at >= 0 && at < len ? x[static_cast<size_t>(at)] : 0.0f;
      }
    std::fill(acc, acc + kBlock, 0.0f);
    for (size_t j = 0; j <= reach; ++j) {
      const lanes::F4 t = lanes::splat(taps[reach - j]);
      // For d = 2, output 3 and tap step 5 need padded[11], found in phase row 1 at position 3 + 2
      // = 5. The offset j / d is often not a multiple of four, so these loads are unaligned.
      const float* src = phase.data() + (j % d) * span + j / d;
      for (size_t i = 0; i < kBlock; i += 4) lanes::store(acc + i, lanes::load(acc + i) + t * lanes::load(src + i));
    }
    std::copy_n(acc, std::min(kBlock, out.size() - i0), out.begin() + static_cast<std::ptrdiff_t>(i0));
  }
  return out;
}

}  // namespace features_detail

using namespace features_detail;

// Averages each group of five bands, keeps only the rises between frames, and scales each group to
// zero mean and unit deviation. Averages 1, 3, 2, 5 give rises 0, 2, 0, 3 with mean 1.25, and so
// about -0.96, 0.58, -0.96, 1.35. Too short an input returns zeros.
std::vector<float> compute_band_onsets(std::span<const float> mel, size_t nframes) {
  std::vector<float> out(kOnsetGroups * nframes, 0.0f);
  if (nframes == 0 || mel.size() < kMelBands * nframes) return out;
  std::vector<float> s(nframes), d(nframes);
  for (size_t g = 0; g < kOnsetGroups; ++g) {
    for (size_t t = 0; t < nframes; ++t) {
      float sum = 0.0f;
      for (size_t b = 5 * g; b < 5 * g + 5; ++b) sum += mel[b * nframes + t];
      s[t] = sum / 5.0f;
    }
    d[0] = 0.0f;
    for (size_t t = 1; t < nframes; ++t) d[t] = std::max(0.0f, s[t] - s[t - 1]);
    double sum = -0.0;
    for (float v : d) sum += v;
    const double mean = sum / static_cast<double>(nframes);
    double var = 0.0;
    for (float v : d) var += (v - mean) * (v - mean);
    // The small term keeps a group that never rises at zero instead of dividing zero by zero.
    const double sd = std::sqrt(var / static_cast<double>(nframes)) + 1e-6;
    for (size_t t = 0; t < nframes; ++t) out[g * nframes + t] = static_cast<float>((d[t] - mean) / sd);
  }
  return out;
}

Features extract_features(std::span<const float> samples) {
  const std::array<MelFilter, kMelBands>& bank = init_mel_filterbank();
  const std::array<ChromaMap, 3>& maps = init_chroma_maps();

  Features f;
  // Taken from the original length, so padding does not lengthen the reported duration.
  f.duration_s = static_cast<float>(samples.size()) / 22050.0f;
  // The input itself when it is long enough and all finite; else a padded, cleaned copy.
  const size_t n = std::max(samples.size(), kMinSamples);
  std::vector<float> copy;
  std::span<const float> clean = samples;
  const bool all_finite = std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
  if (n != samples.size() || !all_finite) {
    copy.assign(n, 0.0f);
    for (size_t i = 0; i < samples.size(); ++i) copy[i] = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    clean = copy;
  }

  const size_t nframes = n / kHop + 1;
  const size_t nraw = n / kFrameSize + 1;
  f.nframes = nframes;
  std::vector<float> db(kMelBands * nframes);
  std::vector<float> level(nframes);
  RawChroma raw(nraw, std::array<float, kPitch>{});

  // One transform per frame feeds the mel bands, the frame level and the high chroma band.
  {
    FramePower fp(kFrameSize);
    for (size_t m = 0; m < nframes; ++m) {
      // Starting one hop early centres frame m on sample m * kHop. Even frames therefore share
      // their centres with the raw chroma frames, which are two hops apart.
      fp.compute(clean, static_cast<std::ptrdiff_t>(m * kHop) - static_cast<std::ptrdiff_t>(kHop));
      const std::array<float, kMelBands> energy = band_energies(bank, fp.power);
      double total = 0.0;
      for (size_t b = 0; b < kMelBands; ++b) {
        const float e = energy[b];
        // The added 1e-10 limits silence to -100 dB instead of minus infinity.
        db[b * nframes + m] = 10.0f * std::log10(e + 1e-10f);
        total += e;
      }
      level[m] = static_cast<float>(10.0 * std::log10(total + 1e-10));
      if (m % 2 == 0 && m / 2 < nraw) add_chroma(maps[2], fp.power, raw[m / 2]);
    }
  }

  f.level_p95_db = level_percentile(std::move(level));
  // Must run before the loop below, which changes db in place, and before db is moved into f.mel.
  f.bpm = global_tempo(db, nframes);

  for (size_t b = 0; b < kMelBands; ++b) {
    float* row = db.data() + b * nframes;
    double sum = -0.0;
    for (size_t t = 0; t < nframes; ++t) sum += row[t];
    const auto mean = static_cast<float>(sum / static_cast<double>(nframes));
    f.mel_means[b] = mean;
    for (size_t t = 0; t < nframes; ++t) row[t] -= mean;
  }
  // Rounding before the onsets are computed ties them to the precision the feature cache stores.
  round_to_half(db);
  f.mel = std::move(db);
  f.band_onsets = compute_band_onsets(f.mel, nframes);

  {
    const std::vector<float> x2 = decimate(clean, 2);
    // Decimating the halved signal by 4 gives the total factor of 8 that maps[0] expects.
    const std::vector<float> x8 = decimate(x2, 4);
    add_decimated_chroma(maps[0], x8, raw);
    add_decimated_chroma(maps[1], x2, raw);
  }

  for (auto& block : raw) {
    float mx = 0.0f;
    for (float v : block)
      if (v > mx) mx = v;
    // Scaling each frame to a peak of one stops loud passages from dominating the averages; silent
    // frames stay as they are.
    if (mx > kSmallestNormal)
      for (float& v : block) v /= mx;
  }

  std::array<double, kPitch> mean{};
  for (size_t c = 0; c < kPitch; ++c) {
    double sum = 0.0;
    for (const auto& block : raw) sum += block[c];
    mean[c] = sum / static_cast<double>(nraw);
  }
  double sq = 0.0;
  for (double v : mean) sq += v * v;
  const double norm = std::sqrt(sq) + 1e-9;
  for (size_t c = 0; c < kPitch; ++c) f.chroma_profile[c] = static_cast<float>(mean[c] / norm);

  // Leftover raw frames are dropped here, though the profile above counts them: 13 raw frames give
  // two blocks and leave out the last three.
  f.nblocks = nraw / kRawPerBlock;
  f.chroma_seq.assign(f.nblocks * kPitch, 0.0f);
  for (size_t j = 0; j < f.nblocks; ++j) {
    float* out = f.chroma_seq.data() + j * kPitch;
    for (size_t c = 0; c < kPitch; ++c) {
      float v = 0.0f;
      for (size_t r = 0; r < kRawPerBlock; ++r) v += raw[kRawPerBlock * j + r][c] / 5.0f;
      out[c] = v;
    }
    float s = 0.0f;
    for (size_t c = 0; c < kPitch; ++c) s += out[c] * out[c];
    // The small term keeps a silent block at zero instead of NaN.
    const float len = std::sqrt(s) + 1e-9f;
    for (size_t c = 0; c < kPitch; ++c) out[c] /= len;
  }
  round_to_half(f.chroma_seq);
  return f;
}

}  // namespace grouping
