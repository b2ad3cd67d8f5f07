#pragma once
// Tempo, first downbeat and tempo confidence of one recording, and the onset
// envelopes that the alignment of versions works on.
//
// Input is mono float samples at 22050 Hz. Everything here is pure
// computation: any number of threads may call these at once.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace grouping {

// Identifies this tempo analysis; stored beside every result so that a change
// makes every asset be analysed again.
inline constexpr std::uint32_t TEMPO_VERSION = 1;

// Two onset curves at 100 frames per second, both with
// F = floor(n * 100 / 22050) + 1 frames for n samples; frame t is centred on
// sample round(t * 220.5). Frame 0 is always 0.
struct OnsetEnvelopes {
  std::vector<float> flux;  // full-band spectral flux (512-point transforms)
  std::vector<float> bass;  // rise of the 21.5-129.2 Hz magnitude (1024-point transforms)
};

struct TempoEstimate {
  float bpm = 0;         // a whole number of hundredths of a BPM
  float downbeat_s = 0;  // first downbeat, within the first bar, whole milliseconds
  float tempo_conf = 0;  // 0.3 to 1
};

// Non-finite samples count as silence.
OnsetEnvelopes compute_onset_envelopes(std::span<const float> samples);

// Tempo of the envelopes; nothing for fewer than 800 frames (about 8 s), a flat
// flux, no periodic pulse, or a confidence below 0.3.
std::optional<TempoEstimate> track_beats(const OnsetEnvelopes& envelopes);

// track_beats(compute_onset_envelopes(samples)).
std::optional<TempoEstimate> analyze_tempo(std::span<const float> samples);

// Gaussian smoothing with width `sigma` frames (kernel radius ceil(3 sigma));
// at the ends the kernel is renormalised over the values that exist. A sigma
// that is not positive returns the curve unchanged.
std::vector<float> gaussian_smooth(std::span<const float> x, float sigma);

}  // namespace grouping
