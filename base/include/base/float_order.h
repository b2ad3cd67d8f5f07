#pragma once
// The IEEE 754 total order of 32-bit floats as a signed integer order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Sorting or selecting on
// the keys needs no float compares and is defined for every value.

#include <bit>
#include <cstdint>

namespace base {

constexpr std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// The float whose key is `key`: total_order_key's inverse.
constexpr float from_total_order_key(std::int32_t key) {
  return std::bit_cast<float>(key < 0 ? key ^ 0x7fffffff : key);
}

}  // namespace base
