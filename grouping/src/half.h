#pragma once
// IEEE 754 binary16 conversion, nearest-even rounding.
//
// Narrowing gives the nearest half (ties to even, overflow to infinity, NaN
// stays NaN with its payload truncated and the quiet bit set); widening is
// exact. Results are those of the processor's F16C instructions, which are
// used when the processor has them; otherwise an identical software path runs.

#include <cstdint>
#include <span>

namespace grouping {

std::uint16_t float_to_half(float v);
float half_to_float(std::uint16_t h);
// The value after a round trip through half precision.
float round_to_half(float v);

// Bulk forms; `out` holds at least in.size() values.
void floats_to_halves(std::span<const float> in, std::uint16_t* out);
void halves_to_floats(std::span<const std::uint16_t> in, float* out);
// Replaces every value by its round trip through half precision.
void round_to_half(std::span<float> values);

// Whether this processor's conversion instructions are in use.
bool half_instructions_in_use();

// The software conversion, always available; same results as the above.
std::uint16_t float_to_half_soft(float v);
float half_to_float_soft(std::uint16_t h);

}  // namespace grouping
