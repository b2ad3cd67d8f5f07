#pragma once
// Pair signals of two recordings and the probability that they are versions
// of one song.
//
// Pure computation; any thread. The lag search uses this thread's cached FFT
// plans (grouping/fft.h); nothing else is shared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "grouping/features.h"
#include "grouping/model.h"

namespace grouping {

struct PairSignals {
  std::optional<float> q;  // key-invariant harmonic similarity; absent when not computed
  float s_on = 0;          // band-onset similarity at the best offset, -1..1
  float s_mel = 0;         // log-mel similarity at the same offset, -1..1
  float tempo_d = 0;       // octaves, folded at 1 and 2; 0.5 when a tempo is missing
};

// The harmonic comparison needs (windows of A) x (windows of B) cells of
// 5 bytes each (a float distance and a flag). Above this many cells it is
// skipped and q stays absent: 2^24 cells are 80 MiB, enough for two
// recordings of 30 minutes each (two of 15 minutes need 3.7 million).
inline constexpr std::uint64_t kMaxHarmonicCells = std::uint64_t{1} << 24;

PairSignals compute_pair_signals(const Features& a, const Features& b);

// Logistic model over min(s_on, s_mel), max(s_on, s_mel), q (0 when absent)
// and tempo_d; non-finite inputs count as 0.
float pair_probability(const PairSignals& signals, const GroupingModel& model);

// The stored form: {"nidMel":..,"nidOn":..,"q":..,"tempoD":..}, each value
// widened to double, non-finite (and an absent q) as null.
std::string pair_signals_json(const PairSignals& signals);

// The parts of compute_pair_signals, exposed for testing.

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

// Whether the other evidence makes the harmonic comparison worth its cost
// (thresholds inclusive; NaN counts as false).
bool wants_harmonic(float tempo_d, float s_on, float s_mel);

}  // namespace grouping
