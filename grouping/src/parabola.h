#pragma once
// Sub-step peak position from three equally spaced values.

#include <algorithm>
#include <cmath>

namespace grouping {

// Offset of the parabola's vertex through (-1, before), (0, at), (1, after),
// at most half a step either way; 0 when the three are nearly collinear.
inline double vertex_offset(double before, double at, double after) {
  const double curvature = before - 2.0 * at + after;
  if (std::abs(curvature) < 1e-12) return 0.0;
  return std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5);
}

}  // namespace grouping
