#include "fft.h"

#include "lanes.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <vector>

namespace grouping {
namespace {

std::mutex& planner_lock() {
  static std::mutex m;  // FFTW's planner is not thread-safe; execution is
  return m;
}

}  // namespace

template <class T>
void FftwDeleter<T>::operator()(T* p) const {
  fftwf_free(p);
}
template struct FftwDeleter<float>;
template struct FftwDeleter<std::complex<float>>;

FloatBuffer alloc_floats(size_t n) {
  return FloatBuffer(static_cast<float*>(fftwf_malloc(sizeof(float) * (n ? n : 1))));
}
ComplexBuffer alloc_complex(size_t n) {
  return ComplexBuffer(static_cast<std::complex<float>*>(fftwf_malloc(sizeof(std::complex<float>) * (n ? n : 1))));
}

RealFft::RealFft(size_t n) : n_(n) {
  // Plans for buffers as alloc_floats and alloc_complex give them, which lets
  // FFTW use its SIMD code; they run later on other buffers of that alignment.
  FloatBuffer r = alloc_floats(n);
  ComplexBuffer c = alloc_complex(n / 2 + 1);
  std::lock_guard guard(planner_lock());
  forward_plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), r.get(), reinterpret_cast<fftwf_complex*>(c.get()),
                                        FFTW_ESTIMATE);
  inverse_plan_ = fftwf_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(c.get()), r.get(),
                                        FFTW_ESTIMATE);
}

RealFft::~RealFft() {
  std::lock_guard guard(planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
}

namespace {

bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

}  // namespace

void RealFft::forward(const float* in, std::complex<float>* out) const {
  if (aligned(in) && aligned(out)) {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan_), const_cast<float*>(in),
                          reinterpret_cast<fftwf_complex*>(out));
    return;
  }
  // Through aligned copies: the same plan, so the same result.
  FloatBuffer a = alloc_floats(n_);
  ComplexBuffer b = alloc_complex(bins());
  std::copy_n(in, n_, a.get());
  forward(a.get(), b.get());
  std::copy_n(b.get(), bins(), out);
}

void RealFft::inverse(std::complex<float>* in, float* out) const {
  if (aligned(in) && aligned(out)) {
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan_), reinterpret_cast<fftwf_complex*>(in), out);
    return;
  }
  ComplexBuffer a = alloc_complex(bins());
  FloatBuffer b = alloc_floats(n_);
  std::copy_n(in, bins(), a.get());
  inverse(a.get(), b.get());
  std::copy_n(b.get(), n_, out);
}

const RealFft& real_fft(size_t n) {
  // Plans live as long as the thread; they are few (one per size used).
  thread_local std::map<size_t, std::unique_ptr<RealFft>> cache;
  auto& slot = cache[n];
  if (!slot) slot = std::make_unique<RealFft>(n);
  return *slot;
}

StftPlan prepare_stft(size_t n) {
  StftPlan plan;
  plan.window.resize(n);
  for (size_t i = 0; i < n; ++i)
    plan.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                              static_cast<double>(n)));
  plan.fft = &real_fft(n);
  return plan;
}

void apply_window(const float* samples, const float* window, float* out, size_t n, bool zero_non_finite) {
  // Four at a time: the same products, with a mask where the scalar test would give 0.
  const lanes::I4 keep_all = zero_non_finite ? lanes::I4{0, 0, 0, 0} : lanes::I4{-1, -1, -1, -1};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const lanes::F4 s = lanes::load(samples + i);
    const lanes::I4 keep = ((lanes::bits(s) & 0x7fffffff) < 0x7f800000) | keep_all;
    lanes::store(out + i, lanes::from_bits(lanes::bits(s * lanes::load(window + i)) & keep));
  }
  for (; i < n; ++i)
    out[i] = !zero_non_finite || std::isfinite(samples[i]) ? samples[i] * window[i] : 0.0f;
}

}  // namespace grouping
