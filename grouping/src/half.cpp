/*
 * Converts between float and 16-bit half values, singly, in bulk or as a round trip in place. The
 * public calls go through one table of function pointers, filled on first use with the F16C loops
 * if the processor reports AVX and F16C, and with the software loops otherwise. The software pair
 * works on the bit patterns in integer arithmetic alone. That table is the only shared state and
 * is constant once built, so no call order is needed.
 */
#include "half.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define GROUPING_HAVE_F16C_PATH 1
#endif

namespace grouping {

std::uint16_t float_to_half_soft(float v) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(v);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t a = x & 0x7fffffffu;
  // Must precede the next test, which NaN bits would also pass. Without the quiet bit in 0x7e00,
  // 0x7f800001 would lose its whole payload and become infinity.
  if (a > 0x7f800000u)  // NaN: keep the top payload bits, force quiet
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
  if (a >= 0x477ff000u)  // at or past the midpoint 65520 (ties go to the even infinity)
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (a >= 0x38800000u) {  // normal half: 2^-14 and up
    // 112 is the difference of the exponent biases, 127 - 15: 1.0f has exponent field 127, which
    // gives 15 << 10 = 0x3c00.
    std::uint32_t h = ((a >> 23) - 112u) << 10 | ((a >> 13) & 0x3ffu);
    const std::uint32_t rem = a & 0x1fffu;
    // Just below 2.0, 0x3fffffff gives h = 0x3fff and rounds up to 0x4000, exactly 2.0.
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // a carry moves into the exponent correctly
    return static_cast<std::uint16_t>(sign | h);
  }
  if (a <= 0x33000000u) return sign;  // at most 2^-25: half-way to the smallest subnormal rounds to zero
  // Subnormal half: units of 2^-24.
  const std::uint32_t e = a >> 23;
  const std::uint32_t m = (a & 0x7fffffu) | 0x800000u;
  // The value is m * 2^(e - 150), so m >> (126 - e) counts units of 2^-24. For 2^-24 itself e is
  // 103, the shift 23 and h 1.
  const std::uint32_t shift = 126u - e;  // 14..24
  std::uint32_t h = m >> shift;
  const std::uint32_t rem = m & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1u);
  // Rounding 0x3ff up gives 0x400, which is already the smallest normal half.
  if (rem > halfway || (rem == halfway && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

float half_to_float_soft(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1fu;
  std::uint32_t m = h & 0x3ffu;
  if (e == 0x1fu)  // infinity, or NaN made quiet
    return std::bit_cast<float>(sign | 0x7f800000u | (m << 13) | (m ? 0x400000u : 0u));
  if (e != 0) return std::bit_cast<float>(sign | (e + 112u) << 23 | m << 13);
  if (m == 0) return std::bit_cast<float>(sign);
  // Subnormal half: normalise into a float exponent.
  std::uint32_t fe = 113;
  // Ends because m is nonzero here. For h = 1, ten shifts bring fe from 113 to 103, the exponent
  // field of 2^-24.
  while (!(m & 0x400u)) {
    m <<= 1;
    --fe;
  }
  return std::bit_cast<float>(sign | fe << 23 | (m & 0x3ffu) << 13);
}

namespace {

void narrow_soft(const float* in, std::uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = float_to_half_soft(in[i]);
}
void widen_soft(const std::uint16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = half_to_float_soft(in[i]);
}

#ifdef GROUPING_HAVE_F16C_PATH
// Compiled for AVX and F16C whatever the build's baseline, so it may be called only after
// converters() has found both.
__attribute__((target("avx,f16c"))) void narrow_f16c(const float* in, std::uint16_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  // The last n % 8 values go singly, with the same explicit rounding mode as the blocks.
  for (; i < n; ++i) out[i] = static_cast<std::uint16_t>(_cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("avx,f16c"))) void widen_f16c(const std::uint16_t* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}
#endif

struct Converters {
  void (*narrow)(const float*, std::uint16_t*, size_t) = narrow_soft;
  void (*widen)(const std::uint16_t*, float*, size_t) = widen_soft;
  bool hardware = false;
};

// Chosen once per process from what the processor reports.
const Converters& converters() {
  static const Converters c = [] {
    Converters r;
#ifdef GROUPING_HAVE_F16C_PATH
    __builtin_cpu_init();
    // clang's __builtin_cpu_supports knows no "f16c": read its cpuid bit.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
    if (__builtin_cpu_supports("avx") && f16c) {
      r.narrow = narrow_f16c;
      r.widen = widen_f16c;
      r.hardware = true;
    }
#endif
    return r;
  }();
  return c;
}

}  // namespace

std::uint16_t float_to_half(float v) {
  std::uint16_t h;
  converters().narrow(&v, &h, 1);
  return h;
}

float half_to_float(std::uint16_t h) {
  float v;
  converters().widen(&h, &v, 1);
  return v;
}

float round_to_half(float v) { return half_to_float(float_to_half(v)); }

void floats_to_halves(std::span<const float> in, std::uint16_t* out) {
  converters().narrow(in.data(), out, in.size());
}

void halves_to_floats(std::span<const std::uint16_t> in, float* out) {
  converters().widen(in.data(), out, in.size());
}

// Each chunk is fully narrowed into buf before it is widened back over itself; 600 values go as
// 256, 256 and 88.
void round_to_half(std::span<float> values) {
  const Converters& c = converters();
  std::uint16_t buf[256];
  for (size_t i = 0; i < values.size(); i += 256) {
    const size_t n = std::min<size_t>(256, values.size() - i);
    c.narrow(values.data() + i, buf, n);
    c.widen(buf, values.data() + i, n);
  }
}

bool half_instructions_in_use() { return converters().hardware; }

}  // namespace grouping
