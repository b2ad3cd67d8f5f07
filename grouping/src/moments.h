#pragma once
// Population mean and standard deviation of a curve, accumulated in double.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace grouping {

struct Moments {
  double mean = 0;
  double sd = 0;
};

// Over max(size, 1) values, so an empty curve has mean 0 and sd 0.
inline Moments moments(std::span<const float> x) {
  const double count = static_cast<double>(std::max<std::size_t>(x.size(), 1));
  double sum = 0;
  for (float v : x) sum += v;
  const double mean = sum / count;
  double sq = 0;
  for (float v : x) sq += (v - mean) * (v - mean);
  return {mean, std::sqrt(sq / count)};
}

}  // namespace grouping
