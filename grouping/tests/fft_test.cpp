#include <gtest/gtest.h>

#include <cmath>
#include <thread>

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
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], n * x[i], 1e-3 * n) << n << " " << i;
  }
}

TEST(RealFft, PlansAreCachedPerThreadAndUsableEverywhere) {
  const grouping::RealFft* here = &grouping::real_fft(256);
  EXPECT_EQ(here, &grouping::real_fft(256));
  const grouping::RealFft* there = nullptr;
  std::thread t([&] { there = &grouping::real_fft(256); });
  t.join();
  EXPECT_NE(here, there);
}

TEST(Stft, PeriodicHannWindow) {
  auto plan = grouping::prepare_stft(4);
  ASSERT_EQ(plan.window.size(), 4u);
  EXPECT_FLOAT_EQ(plan.window[0], 0.0f);
  EXPECT_FLOAT_EQ(plan.window[1], 0.5f);
  EXPECT_FLOAT_EQ(plan.window[2], 1.0f);
  EXPECT_FLOAT_EQ(plan.window[3], 0.5f);
}

}  // namespace
