#pragma once
// Audio features of one recording: log-mel matrix, band onsets, chroma,
// global tempo, level and duration.
//
// Input is mono float samples at 22050 Hz. Everything here is pure
// computation with no failure path; the two shared tables (mel filterbank,
// chroma maps) are built once per process on first use and are read-only
// afterwards, so any number of threads may call these at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace grouping {

inline constexpr size_t kSampleRate = 22050;
inline constexpr size_t kFrameSize = 2048;  // main transform
inline constexpr size_t kHop = 1024;        // one analysis frame, 46.44 ms
inline constexpr size_t kMelBands = 40;
inline constexpr size_t kOnsetGroups = 8;  // groups of five adjacent mel bands
inline constexpr size_t kPitchClasses = 12;
inline constexpr size_t kRawPerBlock = 5;  // raw chroma blocks of 2048 samples per chroma block
// Shorter inputs are padded with zeros to this many samples.
inline constexpr size_t kMinSamples = 22050;

struct Features {
  // Log-mel dB minus the band's mean, half-precision exact. Band-major:
  // band b, frame t at b * nframes + t.
  std::vector<float> mel;
  // Z-scored onset curve per group of five bands, group-major; derived from mel.
  std::vector<float> band_onsets;
  // Unit-length (or zero) 12-bin chroma per block of 5 x 2048 samples,
  // half-precision exact. Block-major: block j, pitch class c at j * 12 + c.
  std::vector<float> chroma_seq;
  size_t nframes = 0;
  std::array<float, kMelBands> mel_means{};  // dB
  size_t nblocks = 0;
  std::array<float, kPitchClasses> chroma_profile{};  // unit length, zero for silence
  float duration_s = 0;    // unpadded sample count / 22050
  float bpm = 0;           // global tempo
  float level_p95_db = 0;  // 95th percentile of frame power level; -100 is silence
};

// The features of a whole recording (any length, including 0). Non-finite
// samples count as zero.
Features extract_features(std::span<const float> samples);

// Z-scored half-wave-rectified onset curves of the 8 band groups from a
// band-major matrix of 40 x nframes log-mel values: 8 x nframes, group-major.
std::vector<float> compute_band_onsets(std::span<const float> mel, size_t nframes);

}  // namespace grouping
