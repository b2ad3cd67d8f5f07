#pragma once
// The core's real grouping engine, as far as song organisation's tests and
// benchmarks use it: a recording analysed and a pair scored as the core
// stores them, and the clustering a regroup pass is given.

#include <any>
#include <memory>
#include <span>

#include "vantry_songs/song_organisation.h"

namespace vantry_core {
class GroupingEngine;
}  // namespace vantry_core

namespace vantry_core_testing {

// What the engine keeps of one recording.
struct Analysis {
  float duration_s = 0;
  bool silent = false;
  std::shared_ptr<const std::any> features;  // the engine's own record
};

class RealEngine {
 public:
  RealEngine();  // over the default model

  Analysis analyse(std::span<const float> samples) const;
  // The pair's probability, as the core stores it in pair_scores.
  float score(const Analysis& a, const Analysis& b) const;
  const vantry_core::ClusteringEngine& clustering() const;

 private:
  std::shared_ptr<const vantry_core::GroupingEngine> engine_;
};

}  // namespace vantry_core_testing
