/*
 * Checks the real-input FFT and the STFT windowing against results worked out independently.
 * Transforms are compared with an unscaled round trip and with direct sums in double precision,
 * where tolerances grow with the length n. Where the result should not depend on alignment or on
 * the vectorised path, the comparison is bit for bit instead. The inverse consumes its spectrum,
 * so a test that needs those bins afterwards copies them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "fft.h"

namespace {

TEST(RealFft, ForwardInverseIsUnscaledRoundTrip) {
  for (size_t n : {2u, 7u, 512u, 1000u, 2048u, 4096u}) {
    const auto& fft = grouping::real_fft(n);
    std::vector<float> x(n), back(n);
    for (size_t i = 0; i < n; ++i) x[i] = std::sin(0.1f * i) + 0.25f * (i % 3);
    std::vector<std::complex<float>> spec(fft.bins());
    fft.forward(x.data(), spec.data());
    double dc = 0;
    for (float v : x) dc += v;
    EXPECT_NEAR(spec[0].real(), dc, 1e-3 * n);
    fft.inverse(spec.data(), back.data());
    // The inverse does not divide by n, so each sample comes back n times as large: at n = 512 an
    // input of 0.25 returns about 128.
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], n * x[i], 1e-3 * n) << n << " " << i;
  }
}

// Both directions against the defining sums, computed in double: forward
// X[k] = sum x[j] e^(-2 pi i jk/n), inverse x[j] = sum over all n bins
// (the upper half conjugates the lower) of X[k] e^(2 pi i jk/n), unscaled.
TEST(RealFft, MatchesTheDirectTransform) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t n : {8u, 512u, 1024u, 2048u, 4096u}) {
    const auto& fft = grouping::real_fft(n);
    grouping::FloatBuffer x = grouping::alloc_floats(n);
    for (size_t i = 0; i < n; ++i) x[i] = u(rng);
    grouping::ComplexBuffer spec = grouping::alloc_complex(n / 2 + 1);
    fft.forward(x.get(), spec.get());
    std::vector<std::complex<double>> root(n);  // e^(2 pi i m/n)
    for (size_t m = 0; m < n; ++m)
      root[m] = std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n));
    const double tol = 1e-5 * static_cast<double>(n);
    for (size_t k = 0; k <= n / 2; ++k) {
      std::complex<double> sum = 0;
      // The roots repeat every n steps, so the index can be reduced modulo n: for n = 8, j = 3 and
      // k = 5 it is 15 % 8 = 7. The conjugate gives the forward transform its negative exponent.
      for (size_t j = 0; j < n; ++j) sum += static_cast<double>(x[j]) * std::conj(root[j * k % n]);
      ASSERT_NEAR(spec[k].real(), sum.real(), tol) << n << " " << k;
      ASSERT_NEAR(spec[k].imag(), sum.imag(), tol) << n << " " << k;
    }

    grouping::ComplexBuffer in = grouping::alloc_complex(n / 2 + 1);
    // Bins 0 and n/2 are their own mirror images, so they must be real for the output to be a real
    // signal.
    for (size_t k = 0; k <= n / 2; ++k) in[k] = {u(rng), (k == 0 || k == n / 2) ? 0.0f : u(rng)};
    std::vector<std::complex<double>> full(n);
    for (size_t k = 0; k <= n / 2; ++k) {
      full[k] = {in[k].real(), in[k].imag()};
      // For n = 8, bins 1 to 3 fill 7 to 5. Bin 0 is left out because its mirror index n would lie
      // past the end.
      if (k > 0 && k < n / 2) full[n - k] = std::conj(full[k]);
    }
    grouping::FloatBuffer out = grouping::alloc_floats(n);
    fft.inverse(in.get(), out.get());  // overwrites `in`
    for (size_t j = 0; j < n; ++j) {
      std::complex<double> sum = 0;
      for (size_t k = 0; k < n; ++k) sum += full[k] * root[j * k % n];
      ASSERT_NEAR(out[j], sum.real(), tol) << n << " " << j;
    }
  }
}

// Plans are made for aligned buffers; any other buffer goes through aligned
// copies, so where a caller's data lies never changes a bit of the result.
TEST(RealFft, UnalignedBuffersGiveTheAlignedResult) {
  for (size_t n : {512u, 2048u}) {
    const auto& fft = grouping::real_fft(n);
    grouping::FloatBuffer x = grouping::alloc_floats(n);
    for (size_t i = 0; i < n; ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
    grouping::ComplexBuffer spec = grouping::alloc_complex(n / 2 + 1);
    fft.forward(x.get(), spec.get());
    std::vector<float> shifted(n + 1);  // one float off any SIMD alignment
    std::copy_n(x.get(), n, shifted.data() + 1);
    std::vector<std::complex<float>> spec2(n / 2 + 2);
    fft.forward(shifted.data() + 1, spec2.data() + 1);
    EXPECT_EQ(std::memcmp(spec.get(), spec2.data() + 1, sizeof(std::complex<float>) * (n / 2 + 1)), 0) << n;

    grouping::FloatBuffer back = grouping::alloc_floats(n);
    std::vector<float> back2(n + 1);
    // Both inverses must start from the same bits, so this copy is taken before the first call
    // overwrites spec.
    std::copy_n(spec.get(), n / 2 + 1, spec2.data() + 1);
    fft.inverse(spec.get(), back.get());
    fft.inverse(spec2.data() + 1, back2.data() + 1);
    EXPECT_EQ(std::memcmp(back.get(), back2.data() + 1, sizeof(float) * n), 0) << n;
  }
}

TEST(RealFft, PlansAreCachedPerThreadAndUsableEverywhere) {
  const grouping::RealFft* here = &grouping::real_fft(256);
  EXPECT_EQ(here, &grouping::real_fft(256));
  const grouping::RealFft* there = nullptr;
  std::thread t([&] { there = &grouping::real_fft(256); });
  t.join();
  // This thread's plan still exists while the other thread makes its own, so the two addresses
  // must differ.
  EXPECT_NE(here, there);
}

TEST(Stft, PeriodicHannWindow) {
  // The periodic form divides by n, giving 0, 0.5, 1, 0.5; a symmetric window would divide by n -
  // 1 and give 0, 0.75, 0.75, 0.
  auto plan = grouping::prepare_stft(4);
  ASSERT_EQ(plan.window.size(), 4u);
  EXPECT_FLOAT_EQ(plan.window[0], 0.0f);
  EXPECT_FLOAT_EQ(plan.window[1], 0.5f);
  EXPECT_FLOAT_EQ(plan.window[2], 1.0f);
  EXPECT_FLOAT_EQ(plan.window[3], 0.5f);
}

}  // namespace

TEST(Stft, WindowingGivesTheScalarProductsAndZeroesNonFinite) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Non-finite values fall both in the groups of four and in the remainder. The negative zero and
  // the subnormal would show a lost sign or a flush to zero.
  const std::vector<float> x = {0.5f, -inf, 3e38f, nan, -0.0f, 1e-40f, inf, 7.0f, -nan, 2.0f, -1.5f};
  std::vector<float> w(x.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * static_cast<float>(i) + 0.05f;
  // Every length, so that both the four-at-a-time part and the rest are seen.
  for (size_t n = 0; n <= x.size(); ++n)
    for (bool zero_non_finite : {true, false}) {
      // No expected product equals -1, so an element left unwritten fails the comparison.
      std::vector<float> out(n, -1.0f);
      grouping::apply_window(x.data(), w.data(), out.data(), n, zero_non_finite);
      for (size_t i = 0; i < n; ++i) {
        const float want = zero_non_finite && !std::isfinite(x[i]) ? 0.0f : x[i] * w[i];
        uint32_t got_bits, want_bits;
        std::memcpy(&got_bits, &out[i], 4);
        std::memcpy(&want_bits, &want, 4);
        // NaN results need only be NaN, since their sign and payload bits are not part of what is
        // checked.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(out[i])) << n << " " << i;
        } else {
          EXPECT_EQ(got_bits, want_bits) << n << " " << i << " " << zero_non_finite;
        }
      }
    }
}
