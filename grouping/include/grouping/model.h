#pragma once
// Parameters of the pair probability and of the clustering.

#include <array>

namespace grouping {

struct GroupingModel {
  // One entry per model input, in order: min(s_on, s_mel), max(s_on, s_mel), q (0 when absent), tempo_d.
  std::array<float, 4> weights{1.5450351f, 1.0318204f, 2.3358636f, -1.1887401f};
  std::array<float, 4> means{0.1049919f, 0.3062224f, 0.07728603f, 0.21955512f};
  std::array<float, 4> scales{0.20990562f, 0.2485428f, 0.22477712f, 0.16530761f};
  float bias = -5.6707044f;
  // Read by the clustering only.
  float sure_level = 0.9f;
  float merge_threshold = 0.5f;
  float suggest_floor = 0.15f;
};

}  // namespace grouping
