#include "grouping/pairs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "base/float_order.h"
#include "fft.h"
#include "lanes.h"
#include "pairs_detail.h"

namespace grouping {
namespace pairs_detail {
namespace {

using lanes::F4;
using lanes::load;
using lanes::splat;
using lanes::store;

// Frame counts a record's matrices really hold (0 for an inconsistent record).
size_t usable_frames(const Features& f) {
  return f.mel.size() >= kMelBands * f.nframes && f.band_onsets.size() >= kOnsetGroups * f.nframes ? f.nframes : 0;
}
size_t usable_blocks(const Features& f) {
  return f.chroma_seq.size() >= kPitchClasses * f.nblocks ? f.nblocks : 0;
}

// Descending by value, then ascending by key; NaN ranks last.
template <class K>
bool ranks_before(float va, K ka, float vb, K kb) {
  const bool na = std::isnan(va), nb = std::isnan(vb);
  if (na != nb) return nb;
  if (!na && va != vb) return va > vb;
  return ka < kb;
}

// The total order of floats, except that every NaN (negative ones too)
// goes above every number, as one key; selection on the keys avoids float
// compares.
std::int32_t distance_key(float v) {
  if (std::isnan(v)) return std::numeric_limits<std::int32_t>::max();
  return base::total_order_key(v);
}
float key_distance(std::int32_t k) {
  return k == std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<float>::quiet_NaN()
                                                       : base::from_total_order_key(k);
}

}  // namespace

// A histogram of 256 buckets over the keys' range finds the bucket that holds
// the rank, and only that bucket's keys go on; a few keys are left to
// nth_element. Any monotone bucketing gives the same value.
float select_rank(std::int32_t* keys, size_t count, size_t rank) {
  std::int32_t min_key = std::numeric_limits<std::int32_t>::max(), max_key = std::numeric_limits<std::int32_t>::min();
  for (size_t i = 0; i < count; ++i) {
    min_key = std::min(min_key, keys[i]);
    max_key = std::max(max_key, keys[i]);
  }
  return select_rank(keys, count, rank, min_key, max_key);
}

float select_rank(std::int32_t* keys, size_t count, size_t rank, std::int32_t min_key, std::int32_t max_key) {
  using lanes::I4;
  constexpr size_t kFew = 48;
  // Unsigned keys in the same order, so that bucket offsets cannot overflow;
  // a key's offset from the smallest is the same either way.
  const auto ordered = [](std::int32_t k) { return static_cast<std::uint32_t>(k) ^ 0x80000000u; };
  const auto key_of = [](std::uint32_t u) { return static_cast<std::int32_t>(u ^ 0x80000000u); };
  std::uint32_t lo = ordered(min_key), hi = ordered(max_key);
  while (count > kFew && lo != hi) {
    const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - 8);
    const auto offset = [base = static_cast<std::uint32_t>(key_of(lo)), shift](std::int32_t k) {
      return (static_cast<std::uint32_t>(k) - base) >> shift;
    };
    std::array<std::uint32_t, 256> hist{};
    for (size_t i = 0; i < count; ++i) ++hist[offset(keys[i])];
    size_t bucket = 0, below = 0;
    while (below + hist[bucket] <= rank) below += hist[bucket++];
    // The bucket's keys, found eight at a time (few of them hold one), up to
    // the last of them.
    const size_t in_bucket = hist[bucket];
    const std::uint32_t first = lo + (static_cast<std::uint32_t>(bucket) << shift);
    const std::uint32_t last = first + std::min(hi - first, (std::uint32_t{1} << shift) - 1);
    const I4 first4 = I4{} + key_of(first), last4 = I4{} + key_of(last);
    size_t kept = 0, i = 0;
    std::uint32_t new_lo = UINT32_MAX, new_hi = 0;
    const auto keep = [&](std::int32_t k) {
      if (k < key_of(first) || k > key_of(last)) return;
      keys[kept++] = k;  // kept <= the index read: nothing unread is overwritten
      new_lo = std::min(new_lo, ordered(k));
      new_hi = std::max(new_hi, ordered(k));
    };
    for (; kept < in_bucket && i + 8 <= count; i += 8) {
      I4 k0, k1;
      std::memcpy(&k0, keys + i, sizeof k0);
      std::memcpy(&k1, keys + i + 4, sizeof k1);
      const I4 hit = ((k0 >= first4) & (k0 <= last4)) | ((k1 >= first4) & (k1 <= last4));
      std::uint64_t any[2];
      std::memcpy(any, &hit, sizeof any);
      if ((any[0] | any[1]) == 0) continue;
      for (int l = 0; l < 4; ++l) keep(k0[l]);
      for (int l = 0; l < 4; ++l) keep(k1[l]);
    }
    while (kept < in_bucket) keep(keys[i++]);
    count = kept;
    rank -= below;
    lo = new_lo;
    hi = new_hi;
  }
  if (lo == hi) return key_distance(key_of(lo));
  std::nth_element(keys, keys + rank, keys + count);
  return key_distance(keys[rank]);
}

namespace {

struct RowSums {
  double x = 0, y = 0, xy = 0, xx = 0, yy = 0;
};

// A row's sums from its partial sums per position in a block of 8 frames
// (x, y, xy, xx, yy), lanes in order, then the frames past the last block.
RowSums finish_row(const float (&lanes)[5][8], const float* x, const float* y, size_t whole, size_t n) {
  RowSums s;
  double* to[5] = {&s.x, &s.y, &s.xy, &s.xx, &s.yy};
  for (int k = 0; k < 5; ++k)
    for (int l = 0; l < 8; ++l) *to[k] += lanes[k][l];
  for (size_t i = whole; i < n; ++i) {
    const double a = x[i], b = y[i];
    s.x += a;
    s.y += b;
    s.xy += a * b;
    s.xx += a * a;
    s.yy += b * b;
  }
  return s;
}

struct Pooled {
  double c = 0, va = 0, vb = 0;
};

void pool_row(Pooled& p, const RowSums& s, double dn) {
  p.c += s.xy - s.x * s.y / dn;
  const double ra = s.xx - s.x * s.x / dn;
  const double rb = s.yy - s.y * s.y / dn;
  p.va += ra > 0 ? ra : 0.0;  // also drops NaN
  p.vb += rb > 0 ? rb : 0.0;
}

// Eight float lanes: one AVX register in the AVX2 versions, two SSE registers
// in the others; the same IEEE operations either way.
typedef float F8 __attribute__((vector_size(32)));

// The pooled sums of `rows` rows of n frames (row d of each side at
// d * cols from its start), rows in order. Two versions with the same
// operations per lane: the AVX2 one sums two rows at once in eight-lane
// registers, so that ten sums are in flight.
Pooled pooled_rows_by4(const float* a, size_t cols_a, const float* b, size_t cols_b, size_t rows, size_t n) {
  const double dn = static_cast<double>(n);
  const size_t whole = n / 8 * 8;
  Pooled p;
  for (size_t d = 0; d < rows; ++d) {
    const float* x = a + d * cols_a;
    const float* y = b + d * cols_b;
    // Lanes 0-3 and 4-7 of each sum.
    F4 sx0{}, sx1{}, sy0{}, sy1{}, sxy0{}, sxy1{}, sxx0{}, sxx1{}, syy0{}, syy1{};
    for (size_t i = 0; i < whole; i += 8) {
      const F4 a0 = load(x + i), a1 = load(x + i + 4), b0 = load(y + i), b1 = load(y + i + 4);
      sx0 += a0;
      sx1 += a1;
      sy0 += b0;
      sy1 += b1;
      sxy0 += a0 * b0;
      sxy1 += a1 * b1;
      sxx0 += a0 * a0;
      sxx1 += a1 * a1;
      syy0 += b0 * b0;
      syy1 += b1 * b1;
    }
    float lanes[5][8];
    const F4 parts[5][2] = {{sx0, sx1}, {sy0, sy1}, {sxy0, sxy1}, {sxx0, sxx1}, {syy0, syy1}};
    for (int k = 0; k < 5; ++k) {
      store(lanes[k], parts[k][0]);
      store(lanes[k] + 4, parts[k][1]);
    }
    pool_row(p, finish_row(lanes, x, y, whole, n), dn);
  }
  return p;
}

__attribute__((target("avx2"))) Pooled pooled_rows_by8(const float* a, size_t cols_a, const float* b, size_t cols_b,
                                                      size_t rows, size_t n) {
  const double dn = static_cast<double>(n);
  const size_t whole = n / 8 * 8;
  Pooled p;
  for (size_t d = 0; d < rows; d += 2) {
    // An odd last row goes twice; its second sums are dropped.
    const size_t e = d + 1 < rows ? d + 1 : d;
    const float *x0 = a + d * cols_a, *y0 = b + d * cols_b, *x1 = a + e * cols_a, *y1 = b + e * cols_b;
    F8 sx0{}, sy0{}, sxy0{}, sxx0{}, syy0{}, sx1{}, sy1{}, sxy1{}, sxx1{}, syy1{};
    for (size_t i = 0; i < whole; i += 8) {
      // Loads written out in place: a helper taking eight lanes would not
      // be compiled for AVX2 with this function.
      F8 u0, v0, u1, v1;
      std::memcpy(&u0, x0 + i, sizeof u0);
      std::memcpy(&v0, y0 + i, sizeof v0);
      std::memcpy(&u1, x1 + i, sizeof u1);
      std::memcpy(&v1, y1 + i, sizeof v1);
      sx0 += u0;
      sy0 += v0;
      sxy0 += u0 * v0;
      sxx0 += u0 * u0;
      syy0 += v0 * v0;
      sx1 += u1;
      sy1 += v1;
      sxy1 += u1 * v1;
      sxx1 += u1 * u1;
      syy1 += v1 * v1;
    }
    float lanes[5][8];
    std::memcpy(lanes[0], &sx0, sizeof sx0);
    std::memcpy(lanes[1], &sy0, sizeof sy0);
    std::memcpy(lanes[2], &sxy0, sizeof sxy0);
    std::memcpy(lanes[3], &sxx0, sizeof sxx0);
    std::memcpy(lanes[4], &syy0, sizeof syy0);
    pool_row(p, finish_row(lanes, x0, y0, whole, n), dn);
    if (e == d) break;
    std::memcpy(lanes[0], &sx1, sizeof sx1);
    std::memcpy(lanes[1], &sy1, sizeof sy1);
    std::memcpy(lanes[2], &sxy1, sizeof sxy1);
    std::memcpy(lanes[3], &sxx1, sizeof sxx1);
    std::memcpy(lanes[4], &syy1, sizeof syy1);
    pool_row(p, finish_row(lanes, x1, y1, whole, n), dn);
  }
  return p;
}

Pooled pooled_rows(const float* a, size_t cols_a, const float* b, size_t cols_b, size_t rows, size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? pooled_rows_by8(a, cols_a, b, cols_b, rows, n) : pooled_rows_by4(a, cols_a, b, cols_b, rows, n);
}

// dot[j] = sum over t of coef[t] * base[offset[t] + j] for j < count (a
// multiple of 8), each lane adding its terms in order t. Cloned for AVX2,
// which changes the speed only: no fused multiply-adds either way. Six
// blocks of eight go together, sharing each term's coefficient and offset,
// so that six sums are in flight while each add waits for the one before.
__attribute__((target_clones("avx2", "default"))) void window_dots(const float* base, const float* coef,
                                                                   const size_t* offset, size_t terms,
                                                                   size_t count, float* dot) {
  // Loads written out in place: a helper would not be cloned with the function.
  size_t j = 0;
  for (; j + 48 <= count; j += 48) {
    F8 s0{}, s1{}, s2{}, s3{}, s4{}, s5{};
    for (size_t t = 0; t < terms; ++t) {
      const float* row = base + offset[t] + j;
      const float c = coef[t];
      const F8 cs = {c, c, c, c, c, c, c, c};
      F8 a0, a1, a2, a3, a4, a5;
      std::memcpy(&a0, row, sizeof a0);
      std::memcpy(&a1, row + 8, sizeof a1);
      std::memcpy(&a2, row + 16, sizeof a2);
      std::memcpy(&a3, row + 24, sizeof a3);
      std::memcpy(&a4, row + 32, sizeof a4);
      std::memcpy(&a5, row + 40, sizeof a5);
      s0 += cs * a0;
      s1 += cs * a1;
      s2 += cs * a2;
      s3 += cs * a3;
      s4 += cs * a4;
      s5 += cs * a5;
    }
    std::memcpy(dot + j, &s0, sizeof s0);
    std::memcpy(dot + j + 8, &s1, sizeof s1);
    std::memcpy(dot + j + 16, &s2, sizeof s2);
    std::memcpy(dot + j + 24, &s3, sizeof s3);
    std::memcpy(dot + j + 32, &s4, sizeof s4);
    std::memcpy(dot + j + 40, &s5, sizeof s5);
  }
  for (; j + 16 <= count; j += 16) {
    F8 lo{}, hi{};
    for (size_t t = 0; t < terms; ++t) {
      const float* row = base + offset[t] + j;
      const float c = coef[t];
      const F8 cs = {c, c, c, c, c, c, c, c};
      F8 a, b;
      std::memcpy(&a, row, sizeof a);
      std::memcpy(&b, row + 8, sizeof b);
      lo += cs * a;
      hi += cs * b;
    }
    std::memcpy(dot + j, &lo, sizeof lo);
    std::memcpy(dot + j + 8, &hi, sizeof hi);
  }
  for (; j < count; j += 8) {
    F8 acc{};
    for (size_t t = 0; t < terms; ++t) {
      const float c = coef[t];
      F8 a;
      std::memcpy(&a, base + offset[t] + j, sizeof a);
      acc += F8{c, c, c, c, c, c, c, c} * a;
    }
    std::memcpy(dot + j, &acc, sizeof acc);
  }
}

// Eight int lanes, as F8 for floats.
typedef std::int32_t I8 __attribute__((vector_size(32)));

// One row of distances, drow[j] = (eb[j] + ea) - (dot[j] + dot[j]) for
// j < wb, with their keys (distance_key) and the keys' range. Cloned for
// AVX2 like window_dots: the same operations on each lane either way.
__attribute__((target_clones("avx2", "default"))) void distance_row(const float* eb, float ea, const float* dot,
                                                                    size_t wb, float* drow, std::int32_t* keys,
                                                                    std::int32_t& lo, std::int32_t& hi) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const F8 ea8 = {ea, ea, ea, ea, ea, ea, ea, ea};
  I8 lo8 = I8{} + kMax, hi8 = I8{} + std::numeric_limits<std::int32_t>::min();
  size_t j = 0;
  for (; j + 8 <= wb; j += 8) {
    F8 e, d;
    std::memcpy(&e, eb + j, sizeof e);
    std::memcpy(&d, dot + j, sizeof d);
    const F8 v = (e + ea8) - (d + d);
    I8 b;
    std::memcpy(&b, &v, sizeof b);
    const I8 nan = (b & 0x7fffffff) > 0x7f800000;
    const I8 key = nan ? I8{} + kMax : b ^ ((b >> 31) & 0x7fffffff);
    lo8 = key < lo8 ? key : lo8;
    hi8 = key > hi8 ? key : hi8;
    std::memcpy(drow + j, &v, sizeof v);
    std::memcpy(keys + j, &key, sizeof key);
  }
  lo = kMax;
  hi = std::numeric_limits<std::int32_t>::min();
  for (int l = 0; l < 8; ++l) {
    lo = std::min(lo, lo8[l]);
    hi = std::max(hi, hi8[l]);
  }
  for (; j < wb; ++j) {
    drow[j] = (eb[j] + ea) - (dot[j] + dot[j]);
    keys[j] = distance_key(drow[j]);
    lo = std::min(lo, keys[j]);
    hi = std::max(hi, keys[j]);
  }
}

// The keys of the kColumnBlock columns from `dist` on, in a matrix of wa
// rows of wb, each column's wa keys one after another, and each column's
// range. The block lies inside the rows. Four rows at a time, turned in
// registers so that each column gets its four keys in one store. Cloned for
// AVX2 like window_dots.
constexpr size_t kColumnBlock = 16;
__attribute__((target_clones("avx2", "default"))) void column_block_keys(const float* dist, size_t wa, size_t wb,
                                                                         std::int32_t* column_keys,
                                                                         std::int32_t* lo, std::int32_t* hi) {
  using lanes::I4;
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr size_t kQuads = kColumnBlock / 4;
  const auto key_of = [](I4 b) { return (b & 0x7fffffff) > 0x7f800000 ? I4{} + kMax : b ^ ((b >> 31) & 0x7fffffff); };
  I4 lo4[kQuads], hi4[kQuads];
  for (size_t q = 0; q < kQuads; ++q) {
    lo4[q] = I4{} + kMax;
    hi4[q] = I4{} + std::numeric_limits<std::int32_t>::min();
  }
  size_t i = 0;
  for (; i + 4 <= wa; i += 4)
    for (size_t q = 0; q < kQuads; ++q) {
      I4 k[4];
      for (size_t r = 0; r < 4; ++r) {
        I4 b;
        std::memcpy(&b, dist + (i + r) * wb + 4 * q, sizeof b);
        k[r] = key_of(b);
        lo4[q] = k[r] < lo4[q] ? k[r] : lo4[q];
        hi4[q] = k[r] > hi4[q] ? k[r] : hi4[q];
      }
      // Rows r of columns c: pairs of rows side by side, then the pairs.
      const I4 low01 = __builtin_shufflevector(k[0], k[1], 0, 4, 1, 5);
      const I4 low23 = __builtin_shufflevector(k[2], k[3], 0, 4, 1, 5);
      const I4 high01 = __builtin_shufflevector(k[0], k[1], 2, 6, 3, 7);
      const I4 high23 = __builtin_shufflevector(k[2], k[3], 2, 6, 3, 7);
      const I4 columns[4] = {
          __builtin_shufflevector(low01, low23, 0, 1, 4, 5), __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
          __builtin_shufflevector(high01, high23, 0, 1, 4, 5), __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
      for (size_t c = 0; c < 4; ++c) std::memcpy(column_keys + (4 * q + c) * wa + i, &columns[c], sizeof columns[c]);
    }
  for (; i < wa; ++i)
    for (size_t q = 0; q < kQuads; ++q) {
      I4 b;
      std::memcpy(&b, dist + i * wb + 4 * q, sizeof b);
      const I4 k = key_of(b);
      lo4[q] = k < lo4[q] ? k : lo4[q];
      hi4[q] = k > hi4[q] ? k : hi4[q];
      for (size_t c = 0; c < 4; ++c) column_keys[(4 * q + c) * wa + i] = k[c];
    }
  for (size_t q = 0; q < kQuads; ++q)
    for (size_t c = 0; c < 4; ++c) {
      lo[4 * q + c] = lo4[q][c];
      hi[4 * q + c] = hi4[q][c];
    }
}

}  // namespace

float tempo_distance(float bpm_a, float bpm_b) {
  if (!(bpm_a > 0.0f) || !(bpm_b > 0.0f)) return 0.5f;
  const float x = std::fabs(std::log2(bpm_a / bpm_b));
  return std::min({x, std::fabs(x - 1.0f), std::fabs(x - 2.0f)});
}

bool harmonic_fits(size_t nblocks_a, size_t nblocks_b) {
  if (nblocks_a < 4 || nblocks_b < 4) return true;
  const std::uint64_t wa = nblocks_a - 3, wb = nblocks_b - 3;
  return wa <= kMaxHarmonicCells / wb;  // wa * wb <= cap, without overflow
}

bool wants_harmonic(float tempo_d, float s_on, float s_mel) {
  return tempo_d <= 0.06f || s_on >= 0.2f || s_mel >= 0.5f;
}

float aligned_similarity(std::span<const float> a, size_t cols_a, std::span<const float> b, size_t cols_b,
                         size_t rows, size_t start_a, size_t start_b, size_t n) {
  if (n == 0) return 0.0f;
  const Pooled p = pooled_rows(a.data() + start_a, cols_a, b.data() + start_b, cols_b, rows, n);
  const double v = p.va * p.vb;
  return v > 0 ? static_cast<float>(p.c / std::sqrt(v)) : 0.0f;
}

namespace {

// The onset curves' spectra of record A at transform size n. Those of the
// last record asked for are kept for this thread, by size (partners of other
// lengths need other sizes), with the curves they were made from: one record
// scored against many is transformed once per size. The curves are compared
// bit for bit, so another record never gets them, and the same plan on the
// same input gives the same spectra as a new transform would.
const std::vector<ComplexBuffer>& onset_spectra(const Features& a, size_t na, size_t n, const RealFft& fft) {
  struct Kept {
    std::vector<float> curves;
    std::map<size_t, std::vector<ComplexBuffer>> by_size;  // each holds every band
  };
  thread_local Kept kept;
  const float* curves = a.band_onsets.data();
  const size_t len = kOnsetGroups * na;
  if (kept.curves.size() != len || std::memcmp(curves, kept.curves.data(), len * sizeof(float)) != 0) {
    kept.by_size.clear();
    kept.curves.assign(curves, curves + len);
  } else if (auto it = kept.by_size.find(n); it != kept.by_size.end()) {
    return it->second;
  }
  std::vector<ComplexBuffer> spectra(kOnsetGroups);
  // The forward transform leaves its input as it was: the zeros past the
  // curve are written once.
  FloatBuffer in = alloc_floats(n);
  std::fill(in.get() + na, in.get() + n, 0.0f);
  for (size_t band = 0; band < kOnsetGroups; ++band) {
    std::copy_n(curves + band * na, na, in.get());
    spectra[band] = alloc_complex(fft.bins());
    fft.forward(in.get(), spectra[band].get());
  }
  return kept.by_size[n] = std::move(spectra);
}

}  // namespace

BestOffset find_best_offset(const Features& a, const Features& b) {
  const size_t na = usable_frames(a), nb = usable_frames(b);
  BestOffset best;
  if (na == 0 || nb == 0) return best;
  const size_t n = std::bit_ceil(na + nb);
  const RealFft& fft = real_fft(n);
  const size_t bins = n / 2 + 1;

  const std::vector<ComplexBuffer>& spectra_a = onset_spectra(a, na, n, fft);
  FloatBuffer in = alloc_floats(n);
  std::fill(in.get() + nb, in.get() + n, 0.0f);
  ComplexBuffer sb = alloc_complex(bins);
  std::vector<std::complex<float>> g(bins);
  for (size_t band = 0; band < kOnsetGroups; ++band) {
    std::copy_n(b.band_onsets.begin() + static_cast<std::ptrdiff_t>(band * nb), nb, in.get());
    fft.forward(in.get(), sb.get());
    const std::complex<float>* sa = spectra_a[band].get();
    for (size_t k = 0; k < bins; ++k) {
      const float ar = sa[k].real(), ai = sa[k].imag(), br = sb[k].real(), bi = sb[k].imag();
      g[k] = {g[k].real() + (ar * br + ai * bi), g[k].imag() + (ai * br - ar * bi)};  // SA * conj(SB)
    }
  }
  g[0].imag(0.0f);
  g[bins - 1].imag(0.0f);
  std::copy(g.begin(), g.end(), sb.get());
  FloatBuffer r = alloc_floats(n);
  fft.inverse(sb.get(), r.get());

  struct Candidate {
    float value;
    std::int64_t lag;
  };
  std::vector<Candidate> cands;
  cands.reserve(na + nb - 1);
  for (size_t lag = 0; lag < na; ++lag) cands.push_back({r[lag], static_cast<std::int64_t>(lag)});
  for (size_t back = 1; back < nb; ++back) cands.push_back({r[n - back], -static_cast<std::int64_t>(back)});
  const size_t keep = std::min<size_t>(8, cands.size());
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(),
                    [](const Candidate& x, const Candidate& y) { return ranks_before(x.value, x.lag, y.value, y.lag); });

  const auto min_overlap =
      std::min<size_t>(static_cast<size_t>(std::floor(0.8f * static_cast<float>(std::min(na, nb)))), 215);
  for (size_t i = 0; i < keep; ++i) {
    const std::int64_t lag = cands[i].lag;
    const size_t start_a = lag > 0 ? static_cast<size_t>(lag) : 0;
    const size_t start_b = lag < 0 ? static_cast<size_t>(-lag) : 0;
    const size_t overlap = std::min(na - start_a, nb - start_b);
    if (overlap < min_overlap || overlap == 0) continue;
    const float on = aligned_similarity(a.band_onsets, na, b.band_onsets, nb, kOnsetGroups, start_a, start_b, overlap);
    const float mel = aligned_similarity(a.mel, na, b.mel, nb, kMelBands, start_a, start_b, overlap);
    if (on + mel > best.s_on + best.s_mel) best = {lag, on, mel};
  }
  return best;
}

namespace {

// The stages of harmonic_similarity: window energies, the two key shifts to
// try, and for each the distance matrix, the mutual nearest neighbours and
// the local alignment over them.

constexpr size_t kWindow = 4;  // chroma blocks per window
constexpr size_t kLanes = 8;
// The sums of squares of the kWindow x 12 values of each window of A.
std::vector<float> window_energies(const float* chroma, size_t windows) {
  std::vector<float> e(windows);
  for (size_t i = 0; i < windows; ++i) {
    float s = 0.0f;
    for (size_t v = 0; v < kWindow * kPitchClasses; ++v) s += chroma[i * kPitchClasses + v] * chroma[i * kPitchClasses + v];
    e[i] = s;
  }
  return e;
}

// The two key shifts whose profiles agree best (shift s moves B's pitch
// class k - s to k), best first; equal scores by the smaller shift.
std::array<size_t, 2> best_key_shifts(const Features& a, const Features& b) {
  constexpr size_t kPc = kPitchClasses;
  std::array<float, kPc> shift_score;
  for (size_t s = 0; s < kPc; ++s) {
    float sum = 0.0f;
    for (size_t k = 0; k < kPc; ++k) sum += a.chroma_profile[k] * b.chroma_profile[(k + kPc - s) % kPc];
    shift_score[s] = sum;
  }
  std::array<size_t, kPc> order;
  for (size_t s = 0; s < kPc; ++s) order[s] = s;
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return ranks_before(shift_score[x], x, shift_score[y], y); });
  return {order[0], order[1]};
}

// The rank of the ~10 % nearest neighbour among w windows.
size_t neighbour_rank(size_t w) {
  const auto k = static_cast<std::int64_t>(std::floor(0.1f * static_cast<float>(w))) - 1;
  return static_cast<size_t>(std::max<std::int64_t>(k, 0));
}

// Alignment rows start after this many cells that stand for the columns
// before the first: score 0, no recurrence.
constexpr size_t kFront = 2;

// Buffers of one comparison, allocated once and reused for both shifts.
struct HarmonicScratch {
  HarmonicScratch(size_t wa, size_t wb)
      : padded_wb((wb + kLanes - 1) / kLanes * kLanes),
        row_len(padded_wb + kWindow + kLanes),
        rot(kPitchClasses * row_len),
        eb(wb),
        dot(padded_wb),
        dist(std::make_unique_for_overwrite<float[]>(wa * wb)),
        keys(wb),
        column_keys(kColumnBlock * wa),
        row_thr(wa),
        col_thr(wb),
        q0(kFront + wb),
        q1(kFront + wb),
        q2(kFront + wb),
        g0(kFront + wb),
        g1(kFront + wb),
        g2(kFront + wb) {}

  // Rows padded so that eight-lane loads past the last window read zeros.
  size_t padded_wb;
  size_t row_len;
  std::vector<float> rot;  // B rotated by the shift, pitch-class-major
  std::vector<float> eb;   // window energies of the rotated B
  std::vector<float> dot;
  std::unique_ptr<float[]> dist;  // wa x wb squared distances, each written before it is read
  std::vector<std::int32_t> keys;         // one row's
  std::vector<std::int32_t> column_keys;  // kColumnBlock columns', one after another
  std::vector<float> row_thr, col_thr;
  // Alignment scores and gap penalties of rows i - 2, i - 1 and i.
  std::vector<float> q0, q1, q2;
  std::vector<float> g0, g1, g2;
};

// B's nb blocks of chroma rotated by `shift`, with the energies of its windows.
void rotate(const Features& b, size_t shift, size_t nb, size_t wb, HarmonicScratch& h) {
  constexpr size_t kPc = kPitchClasses;
  std::fill(h.rot.begin(), h.rot.end(), 0.0f);
  for (size_t k = 0; k < kPc; ++k)
    for (size_t t = 0; t < nb; ++t) h.rot[k * h.row_len + t] = b.chroma_seq[t * kPc + (k + kPc - shift) % kPc];
  for (size_t j = 0; j < wb; ++j) {
    float e = 0.0f;
    for (size_t u = 0; u < kWindow; ++u)
      for (size_t k = 0; k < kPc; ++k) e += h.rot[k * h.row_len + j + u] * h.rot[k * h.row_len + j + u];
    h.eb[j] = e;
  }
}

// Squared distances between the windows, a row at a time, and each row's
// threshold: its kb-th nearest distance. Each lane keeps its own dot product
// in the order u outer, k inner, skipping zeros of A.
void window_distances(const float* ca, std::span<const float> ea, size_t wb, size_t kb, HarmonicScratch& h) {
  std::array<float, kWindow * kPitchClasses> coef;
  std::array<size_t, kWindow * kPitchClasses> offset;
  for (size_t i = 0; i < ea.size(); ++i) {
    size_t terms = 0;
    for (size_t u = 0; u < kWindow; ++u)
      for (size_t k = 0; k < kPitchClasses; ++k) {
        const float av = ca[(i + u) * kPitchClasses + k];
        if (av == 0.0f) continue;
        coef[terms] = av;
        offset[terms++] = k * h.row_len + u;
      }
    window_dots(h.rot.data(), coef.data(), offset.data(), terms, h.padded_wb, h.dot.data());
    std::int32_t lo, hi;  // the keys' range, for the selection
    distance_row(h.eb.data(), ea[i], h.dot.data(), wb, h.dist.get() + i * wb, h.keys.data(), lo, hi);
    h.row_thr[i] = select_rank(h.keys.data(), wb, kb, lo, hi);
  }
}

// The columns' thresholds of the mutual nearest neighbours: the ka-th
// nearest distance of each. Columns a cache line's width at a time, so the
// matrix is read row-wise; the last few one at a time.
void column_thresholds(size_t wa, size_t wb, size_t ka, HarmonicScratch& h) {
  for (size_t j0 = 0; j0 < wb; j0 += kColumnBlock) {
    const size_t n = std::min(kColumnBlock, wb - j0);
    std::array<std::int32_t, kColumnBlock> lo, hi;
    if (n == kColumnBlock) {
      column_block_keys(h.dist.get() + j0, wa, wb, h.column_keys.data(), lo.data(), hi.data());
    } else {
      lo.fill(std::numeric_limits<std::int32_t>::max());
      hi.fill(std::numeric_limits<std::int32_t>::min());
      for (size_t i = 0; i < wa; ++i)
        for (size_t c = 0; c < n; ++c) {
          const std::int32_t k = distance_key(h.dist[i * wb + j0 + c]);
          lo[c] = std::min(lo[c], k);
          hi[c] = std::max(hi[c], k);
          h.column_keys[c * wa + i] = k;
        }
    }
    for (size_t c = 0; c < n; ++c)
      h.col_thr[j0 + c] = select_rank(h.column_keys.data() + c * wa, wa, ka, lo[c], hi[c]);
  }
}

// The best local alignment score over the recurrence, with steps (1,1),
// (2,1) and (1,2): +1 on a recurring cell, otherwise 5 to open a gap and 0.5
// to extend one. A cell recurs when its distance is within both its row's
// and its column's threshold. A cell reads only the two rows before its own,
// so a row goes four cells at a time; the scores are halves of small whole
// numbers, exact and never NaN, so the lanes give the scalar maxima.
float best_alignment(size_t wa, size_t wb, HarmonicScratch& h) {
  using lanes::I4;
  std::fill(h.q0.begin(), h.q0.end(), 0.0f);
  std::fill(h.q1.begin(), h.q1.end(), 0.0f);
  // Rows before the first, and columns before the first, recur nowhere.
  for (auto* g : {&h.g0, &h.g1, &h.g2}) std::fill(g->begin(), g->end(), 0.5f);
  const auto max4 = [](F4 x, F4 y) { return x > y ? x : y; };
  const F4 open = splat(5.0f), extend = splat(0.5f), one = splat(1.0f), zero{};
  F4 qmax4{};
  float qmax = 0.0f;
  for (size_t i = 0; i < wa; ++i) {
    const float* drow = h.dist.get() + i * wb;
    const float row_thr = h.row_thr[i];
    // Column j at [kFront + j]: the previous rows' scores and gaps, and this row's.
    const float* q0 = h.q0.data() + kFront;  // row i - 2
    const float* q1 = h.q1.data() + kFront;  // row i - 1
    float* q2 = h.q2.data() + kFront;
    const float* g0 = h.g0.data() + kFront;
    const float* g1 = h.g1.data() + kFront;
    float* g2 = h.g2.data() + kFront;
    size_t j = 0;
    for (; j + 4 <= wb; j += 4) {
      const F4 d = load(drow + j);
      const I4 recurs = (d <= splat(row_thr)) & (d <= load(h.col_thr.data() + j));
      store(g2 + j, recurs ? open : extend);
      const F4 d11 = load(q1 + j - 1), d21 = load(q0 + j - 1), d12 = load(q1 + j - 2);
      const F4 hit = max4(max4(d11, d21), d12) + one;
      const F4 miss = max4(max4(max4(zero, d11 - load(g1 + j - 1)), d21 - load(g0 + j - 1)), d12 - load(g1 + j - 2));
      const F4 q = recurs ? hit : miss;
      store(q2 + j, q);
      qmax4 = max4(qmax4, q);
    }
    for (; j < wb; ++j) {
      const bool recurs = drow[j] <= row_thr && drow[j] <= h.col_thr[j];
      g2[j] = recurs ? 5.0f : 0.5f;
      // Signed steps back: column 0 reads the front cells.
      const auto at = [j](const float* row, std::ptrdiff_t back) { return row[static_cast<std::ptrdiff_t>(j) - back]; };
      const float d11 = at(q1, 1), d21 = at(q0, 1), d12 = at(q1, 2);
      const float q = recurs ? std::max(std::max(d11, d21), d12) + 1.0f
                             : std::max({0.0f, d11 - at(g1, 1), d21 - at(g0, 1), d12 - at(g1, 2)});
      qmax = std::max(qmax, q2[j] = q);
    }
    std::swap(h.q0, h.q1);
    std::swap(h.q1, h.q2);
    std::swap(h.g0, h.g1);
    std::swap(h.g1, h.g2);
  }
  for (int l = 0; l < 4; ++l) qmax = std::max(qmax, qmax4[l]);
  return qmax;
}

}  // namespace

std::optional<float> harmonic_similarity(const Features& a, const Features& b) {
  const size_t na = usable_blocks(a), nb = usable_blocks(b);
  if (na < kWindow || nb < kWindow) return 0.0f;
  const size_t wa = na - 3, wb = nb - 3;
  if (!harmonic_fits(na, nb)) return std::nullopt;

  const std::vector<float> ea = window_energies(a.chroma_seq.data(), wa);
  const size_t kb = neighbour_rank(wb), ka = neighbour_rank(wa);
  const float denom = static_cast<float>(std::min(wa, wb)) + 30.0f;
  HarmonicScratch scratch(wa, wb);
  float result = 0.0f;
  for (size_t shift : best_key_shifts(a, b)) {
    rotate(b, shift, nb, wb, scratch);
    window_distances(a.chroma_seq.data(), ea, wb, kb, scratch);
    column_thresholds(wa, wb, ka, scratch);
    result = std::max(result, best_alignment(wa, wb, scratch) / denom);
  }
  return result;
}

}  // namespace pairs_detail

using namespace pairs_detail;

PairSignals compute_pair_signals(const Features& a, const Features& b) {
  PairSignals s;
  const BestOffset best = find_best_offset(a, b);
  s.s_on = best.s_on;
  s.s_mel = best.s_mel;
  s.tempo_d = tempo_distance(a.bpm, b.bpm);
  if (wants_harmonic(s.tempo_d, s.s_on, s.s_mel)) s.q = harmonic_similarity(a, b);
  return s;
}

float pair_probability(const PairSignals& s, const GroupingModel& model) {
  float lo = std::min(s.s_on, s.s_mel), hi = std::max(s.s_on, s.s_mel);
  if (std::isnan(s.s_on)) lo = hi = s.s_mel;
  if (std::isnan(s.s_mel)) lo = hi = s.s_on;
  std::array<float, 4> x{lo, hi, s.q.value_or(0.0f), s.tempo_d};
  double logit = model.bias;
  for (size_t k = 0; k < 4; ++k) {
    const float v = std::isfinite(x[k]) ? x[k] : 0.0f;
    logit += static_cast<double>(v - model.means[k]) / model.scales[k] * model.weights[k];
  }
  return static_cast<float>(1.0 / (1.0 + std::exp(-logit)));
}

}  // namespace grouping
