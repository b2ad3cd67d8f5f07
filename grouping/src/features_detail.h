#pragma once
// Stages and tables of the feature extraction, visible to its tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grouping/features.h"

namespace grouping::features_detail {

// Low-pass filtered and decimated by d: ceil(len / d) samples, output i centred
// on input sample i * d. Empty for empty input.
std::vector<float> decimate(std::span<const float> samples, size_t d);

// One row of the mel filterbank: weights from bin `first` on (nonzero span only).
struct MelFilter {
  size_t first = 0;
  std::vector<float> weights;
};

// The 40 Slaney-scale, area-normalised filters over the 1025 bins of a
// 2048-point transform at 22050 Hz. Built once; shared read-only.
const std::array<MelFilter, kMelBands>& init_mel_filterbank();

struct ChromaMapEntry {
  std::uint32_t bin = 0;
  std::uint32_t pitch_class = 0;  // MIDI note mod 12, 0 = C
  float weight = 0;
};

struct ChromaMap {
  size_t decimation = 1;
  size_t size = 0;  // transform size
  std::vector<ChromaMapEntry> entries;  // ascending bin order
};

// The bins k = 1..n/2 of an n-point transform of the signal decimated by d
// whose nearest MIDI note lies in [first_note, end_note), each weighted by
// d / (bins of its note). Nothing unless d >= 1, n >= 1 and
// 0 <= first_note <= end_note <= kMidiNotes.
inline constexpr int kMidiNotes = 128;
std::optional<ChromaMap> build_chroma_map(size_t d, size_t n, int first_note, int end_note);

// The low (d 8, notes 24..47), middle (d 2, notes 48..71) and high
// (d 1, notes 72..107) maps. Built once; shared read-only.
const std::array<ChromaMap, 3>& init_chroma_maps();

}  // namespace grouping::features_detail
