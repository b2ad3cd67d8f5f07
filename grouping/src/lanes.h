#pragma once
// Four float lanes of plain IEEE arithmetic (GCC vector extension, native
// SSE registers; no contraction into fused multiply-adds), so each lane gives
// exactly the bits the scalar loop would. Eight-lane sums use two of them.

#include <cstddef>
#include <cstring>

namespace grouping::lanes {

typedef float F4 __attribute__((vector_size(16)));
// Two double lanes, for two running sums that always take the same steps.
typedef double D2 __attribute__((vector_size(16)));

inline F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }
inline F4 splat(float v) { return F4{v, v, v, v}; }

// The lanes' bits, for masks: a lane compare gives all ones or all zeros.
typedef int I4 __attribute__((vector_size(16)));
inline I4 bits(F4 v) {
  I4 b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline F4 from_bits(I4 b) {
  F4 v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

}  // namespace grouping::lanes
