#pragma once
// Stages of compute_pair_signals, visible to its tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "grouping/pairs.h"

namespace grouping::pairs_detail {

struct BestOffset {
  std::int64_t lag = 0;  // > 0: frame t + lag of A lines up with frame t of B
  float s_on = 0;
  float s_mel = 0;
};

// FFT cross-correlation of the band-onset curves, then both matrices checked
// at the 8 best lags whose overlap is at least min(0.8 x shorter, 215) frames.
BestOffset find_best_offset(const Features& a, const Features& b);

// Pooled correlation over `rows` rows of two row-major matrices with cols_a
// and cols_b columns, over n columns from start_a and start_b; 0 when either
// side has no variance. The caller keeps every row's span inside its matrix.
float aligned_similarity(std::span<const float> a, size_t cols_a, std::span<const float> b, size_t cols_b,
                         size_t rows, size_t start_a, size_t start_b, size_t n);

// Cross-recurrence of 4-block chroma windows under the two best key shifts,
// scored by local alignment: 0..1, 0 when either has fewer than 4 blocks.
// nullopt when the comparison would exceed kMaxHarmonicCells.
std::optional<float> harmonic_similarity(const Features& a, const Features& b);

// Whether harmonic_similarity of records with these block counts stays within
// kMaxHarmonicCells.
bool harmonic_fits(size_t nblocks_a, size_t nblocks_b);

// |log2(a / b)| folded at 1 and 2 octaves; 0.5 unless both tempi are > 0.
float tempo_distance(float bpm_a, float bpm_b);

// The value of rank `rank` (from 0, ascending) among the first `count` keys
// (total-order keys of distances, every NaN as INT32_MAX, giving NaN back);
// reorders them. rank < count.
float select_rank(std::int32_t* keys, size_t count, size_t rank);
// The same, given the smallest and largest of the keys.
float select_rank(std::int32_t* keys, size_t count, size_t rank, std::int32_t min_key, std::int32_t max_key);

// Whether the other evidence makes the harmonic comparison worth its cost
// (thresholds inclusive; NaN counts as false).
bool wants_harmonic(float tempo_d, float s_on, float s_mel);

}  // namespace grouping::pairs_detail
