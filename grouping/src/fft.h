#pragma once
// Real FFTs of any size over FFTW single precision.
//
// Transforms are unscaled: inverse(forward(x)) == n * x. Plans are cached per
// thread by size; planning itself is serialised process-wide, so any thread
// may call these at any time.

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace grouping {

// A buffer aligned for SIMD, as FFTW prefers.
template <class T>
struct FftwDeleter {
  void operator()(T* p) const;
};
using FloatBuffer = std::unique_ptr<float[], FftwDeleter<float>>;
using ComplexBuffer = std::unique_ptr<std::complex<float>[], FftwDeleter<std::complex<float>>>;
FloatBuffer alloc_floats(size_t n);
ComplexBuffer alloc_complex(size_t n);

// Forward real-to-complex transform of n points: `out` gets n/2+1 bins.
class RealFft {
 public:
  explicit RealFft(size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  size_t size() const { return n_; }
  size_t bins() const { return n_ / 2 + 1; }
  // in: n floats (not modified); out: n/2+1 complex values. Buffers from
  // alloc_floats and alloc_complex run directly; others are copied through
  // such buffers, with the same result.
  void forward(const float* in, std::complex<float>* out) const;
  // Inverse complex-to-real transform of n points. Overwrites `in`.
  void inverse(std::complex<float>* in, float* out) const;

 private:
  size_t n_;
  void* forward_plan_;
  void* inverse_plan_;
};

// This thread's cached plans for size n (made on first use).
const RealFft& real_fft(size_t n);

// The periodic Hann window w[i] = 0.5 - 0.5 cos(2 pi i / N), computed in
// double and stored as float, with the forward plan of size N.
struct StftPlan {
  std::vector<float> window;
  const RealFft* fft;
};
StftPlan prepare_stft(size_t n);

// out[i] = samples[i] * window[i] for i < n; with `zero_non_finite`, 0 where
// the sample is not finite.
void apply_window(const float* samples, const float* window, float* out, size_t n, bool zero_non_finite);

}  // namespace grouping
