// Float16 crouton elementwise kernels. Sums and products of two halves are
// exact in double precision, so each result is that exact value rounded once.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "float16.h"
#include "fp16_elementwise.h"
#include "kernels/sarn_vec.h"

using namespace sarn;

namespace {

constexpr uint32_t kBlockHalves = kBlockBytes / 2;
constexpr uint16_t kMinusOne = 0xBC00, kSixth = 0x3155, kThree = 0x4200, kSix = 0x4600;

SARN_INLINE bool is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }
SARN_INLINE double widen(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
SARN_INLINE float widen_f(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }

// The exact value x (finite or infinite, not NaN) rounded to half, nearest
// even, on the bits of the double.
SARN_INLINE uint16_t narrow(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  const uint16_t sign = static_cast<uint16_t>((b >> 48) & 0x8000);
  const int32_t e = static_cast<int32_t>((b >> 52) & 0x7FF);
  const uint64_t mant = b & ((uint64_t{1} << 52) - 1);
  if (e >= 1023 + 16) return sign | 0x7C00;  // 65536 and above, infinity
  if (e < 1023 - 25) return sign;            // below 2^-25: rounds to zero
  uint32_t h, shift;
  uint64_t m;
  if (e >= 1023 - 14) {  // normal: keep 10 of the 52 fraction bits
    m = mant;
    shift = 42;
    h = static_cast<uint32_t>(e - 1023 + 15) << 10;
  } else {  // subnormal: units of 2^-24
    m = mant | (uint64_t{1} << 52);
    shift = static_cast<uint32_t>(1051 - e);
    h = 0;
  }
  h += static_cast<uint32_t>(m >> shift);
  const uint64_t rem = m & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (h & 1))) ++h;  // a carry may reach the exponent, or infinity
  return static_cast<uint16_t>(sign | h);
}

SARN_INLINE uint16_t nan_of(uint16_t a, uint16_t b) {
  return is_nan(a) ? (a | 0x0200) : is_nan(b) ? (b | 0x0200) : 0x7E00;
}

SARN_INLINE uint16_t add_h(uint16_t a, uint16_t b) {
  const double r = widen(a) + widen(b);
  return std::isnan(r) ? nan_of(a, b) : narrow(r);
}
SARN_INLINE uint16_t sub_h(uint16_t a, uint16_t b) {
  const double r = widen(a) - widen(b);
  return std::isnan(r) ? nan_of(a, b) : narrow(r);
}
SARN_INLINE uint16_t mul_h(uint16_t a, uint16_t b) {
  const double r = widen(a) * widen(b);
  return std::isnan(r) ? nan_of(a, b) : narrow(r);
}
// max and min by comparison: the first operand only where it compares beyond.
SARN_INLINE uint16_t max_h(uint16_t a, uint16_t b) { return widen_f(a) > widen_f(b) ? a : b; }
SARN_INLINE uint16_t min_h(uint16_t a, uint16_t b) { return widen_f(a) < widen_f(b) ? a : b; }

template <typename F>
SARN_INLINE void each_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks, F f) {
  for (int32_t b = 0; b < nblocks; ++b) {
    const uint16_t* s = in[b];
    uint16_t* d = out[b];
    for (uint32_t e = 0; e < kBlockHalves; ++e) d[e] = f(s[e]);
  }
}
template <typename F>
SARN_INLINE void each_block2(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b, int32_t nblocks,
                             F f) {
  for (int32_t i = 0; i < nblocks; ++i) {
    const uint16_t* sa = a[i];
    const uint16_t* sb = b[i];
    uint16_t* d = out[i];
    for (uint32_t e = 0; e < kBlockHalves; ++e) d[e] = f(sa[e], sb[e]);
  }
}

}  // namespace

ZP_API void addsub_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                int32_t nblocks, uint32_t k) {
  if ((k & 0xFFFF) == kMinusOne)
    each_block2(out, a, b, nblocks, add_h);
  else
    each_block2(out, a, b, nblocks, sub_h);
}

ZP_API void addsub_relu_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                     int32_t nblocks, uint32_t k) {
  const float kf = widen_f(static_cast<uint16_t>(k));
  each_block2(out, a, b, nblocks, [kf](uint16_t x, uint16_t y) {
    const float d = widen_f(x) * 1.0f - widen_f(y) * kf;
    return d > 0.0f ? Float16(d).bits() : uint16_t{0};
  });
}

ZP_API void addsub_relu_fp16_crouton_v81(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                         int32_t nblocks, uint32_t k) {
  if ((k & 0xFFFF) == kMinusOne)
    each_block2(out, a, b, nblocks, [](uint16_t x, uint16_t y) { return max_h(add_h(x, y), 0); });
  else
    each_block2(out, a, b, nblocks, [](uint16_t x, uint16_t y) { return max_h(sub_h(x, y), 0); });
}

ZP_API void mul_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                             int32_t nblocks) {
  each_block2(out, a, b, nblocks, mul_h);
}

ZP_API void hard_swish_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks) {
  each_block(out, in, nblocks, [](uint16_t x) {
    const uint16_t gate = min_h(max_h(add_h(x, kThree), 0), kSix);
    return mul_h(mul_h(x, kSixth), gate);
  });
}

ZP_API void prelu_crouton_scalar_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks,
                                            uint32_t alpha) {
  const uint16_t al = static_cast<uint16_t>(alpha);
  each_block(out, in, nblocks, [al](uint16_t x) { return widen_f(x) > 0.0f ? x : mul_h(x, al); });
}

ZP_API void prelu_crouton_d(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint16_t* slopes) {
  const auto* otab = reinterpret_cast<uint16_t* const*>(static_cast<uintptr_t>(out->blocks));
  const auto* itab = reinterpret_cast<const uint16_t* const*>(static_cast<uintptr_t>(in->blocks));
  const uint32_t rblocks = (in->height + 7) / 8, cblocks = (in->width + 3) / 4, chunks = (in->depth + 31) / 32;
  for (uint32_t ch = 0; ch < chunks; ++ch) {
    // Each slope repeated for the two width positions of a vector.
    uint16_t al[64];
    for (uint32_t k = 0; k < 32; ++k) al[2 * k] = al[2 * k + 1] = 32 * ch + k < in->depth ? slopes[32 * ch + k] : 0;
    for (uint32_t rb = 0; rb < rblocks; ++rb)
      for (uint32_t cb = 0; cb < cblocks; ++cb) {
        const uint16_t* s = itab[rb * in->row_blocks + cb * in->depth_blocks + ch];
        uint16_t* d = otab[rb * out->row_blocks + cb * out->depth_blocks + ch];
        for (uint32_t e = 0; e < kBlockHalves; ++e) {
          const uint16_t x = s[e];
          d[e] = widen_f(x) > 0.0f ? x : mul_h(x, al[e % 64]);
        }
      }
  }
}

ZP_API void relu_minmax_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks,
                                   uint32_t bounds) {
  const uint16_t lo = static_cast<uint16_t>(bounds), hi = static_cast<uint16_t>(bounds >> 16);
  each_block(out, in, nblocks, [lo, hi](uint16_t x) { return min_h(max_h(x, lo), hi); });
}
