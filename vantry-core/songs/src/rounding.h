#pragma once
// Shown numbers rounded to n decimals: scaled by 10^n, rounded half away
// from zero, scaled back, in 64-bit floats.

#include <cmath>

namespace vantry_core {

inline double round_to(double value, int decimals) {
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  return std::round(value * scale) / scale;
}

}  // namespace vantry_core
