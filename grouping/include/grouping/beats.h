#pragma once
// Tempo, first downbeat and tempo confidence of one recording, and the onset
// envelopes that the alignment of versions works on.
//
// Input is mono float samples at 22050 Hz. Everything here is pure
// computation: any number of threads may call these at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace grouping {

// Identifies this tempo analysis; stored beside every result so that a change
// makes every asset be analysed again.
inline constexpr std::uint32_t kTempoVersion = 1;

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

// compute_onset_envelopes of a recording that arrives in pieces: each piece
// is taken in as it comes and only the samples that later frames still need
// are kept, so the envelopes grow while the rest is decoded. The result is
// the same as compute_onset_envelopes of all pieces joined, value for value.
// One thread uses a stream, and the stream must not outlive it (it holds
// that thread's transform plans).
class OnsetEnvelopeStream {
 public:
  OnsetEnvelopeStream();
  ~OnsetEnvelopeStream();
  OnsetEnvelopeStream(OnsetEnvelopeStream&&) noexcept;
  OnsetEnvelopeStream& operator=(OnsetEnvelopeStream&&) noexcept;

  void add(std::span<const float> samples);
  // Samples taken in so far.
  std::uint64_t samples() const;
  // The envelopes of every sample added; the stream is empty afterwards.
  OnsetEnvelopes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The tempo found in compute_onset_envelopes(samples); nothing for fewer than
// 800 envelope frames (about 8 s), a flat flux, no periodic pulse, or a
// confidence below 0.3.
std::optional<TempoEstimate> analyze_tempo(std::span<const float> samples);

}  // namespace grouping
