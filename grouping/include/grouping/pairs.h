#pragma once
// Pair signals of two recordings and the probability that they are versions
// of one song.
//
// Pure computation; any thread. The lag search uses this thread's cached FFT
// plans, and keeps for this thread the onset spectra of the last first record
// (`a`) it was given, one set per transform size, so that one record scored
// against many is transformed once; a record is matched bit for bit, and the
// results are those of a new transform. Nothing is shared between threads.

#include <cstdint>
#include <optional>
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
// 4 bytes each (a float distance). Above this many cells it is skipped and
// q stays absent: 2^24 cells are 64 MiB, enough for two recordings of 30
// minutes each (two of 15 minutes need 3.7 million).
inline constexpr std::uint64_t kMaxHarmonicCells = std::uint64_t{1} << 24;

PairSignals compute_pair_signals(const Features& a, const Features& b);

// Logistic model over min(s_on, s_mel), max(s_on, s_mel), q (0 when absent)
// and tempo_d; non-finite inputs count as 0.
float pair_probability(const PairSignals& signals, const GroupingModel& model);

}  // namespace grouping
