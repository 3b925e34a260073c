#pragma once
// The float16 arithmetic of the ops, which every float16 and bfloat16 op
// follows, and the vector unit's qf32 word.
//
// The vector unit's intermediate formats: qf32 (a 24-bit two's-complement
// mantissa over an 8-bit exponent) and qf16, whose layout is not known here.
// They are stood in for as the float16 kernels do it:
// - a qf32 product of two halves, or of a half and a float16 constant, is
//   exact (22 mantissa bits), and is held in single precision;
// - a qf32 sum or difference of such values, and each qf16 step, is its exact
//   result rounded once to float16, nearest even. Single precision serves for
//   the sum of two halves: 24 bits >= 2 x 11 + 2, so rounding the single-
//   precision sum to half gives the half of the exact sum.
// Steps keep the order the op states; a chain of qf32 steps runs in single
// precision and is rounded to float16 once, at the end.
//
// NaN and maxima are those of the float16 kernels (fp16_elementwise.h), so a
// block path and a tile path of one op agree lane for lane: an operation with
// a NaN operand gives the first such operand with its quiet bit set, an
// invalid one (inf - inf) 0x7E00; max(x, y) keeps y unless x compares above
// it, so the ReLU of a NaN or of -0.0 is +0.0.
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/include/float16.h"

namespace trisk::ops_int {

inline uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float bits_float(uint32_t b) { return std::bit_cast<float>(b); }

// The value of a qf32 word, whatever its encoding.
inline float qf32_decode(uint32_t w) {
  const int32_t m = static_cast<int32_t>(w) >> 8;
  const int e = static_cast<int>(w & 0xFFu) - 149;
  return std::ldexp(static_cast<float>(m), e);
}

// The normalized qf32 word of a float: |m| in [2^22, 2^23), the float's last
// mantissa bit rounded half to even; subnormals keep exponent 0, 0 is the
// zero word, infinities and NaN become the largest magnitude of their sign.
inline uint32_t qf32_encode(float f) {
  const uint32_t b = float_bits(f);
  const bool neg = (b >> 31) != 0;
  const uint32_t be = (b >> 23) & 0xFFu, frac = b & 0x7FFFFFu;
  uint32_t mag, e;
  if (be == 0xFFu) {
    mag = 0x7FFFFFu;
    e = 0xFFu;
  } else if (be == 0) {
    mag = frac;  // exact: frac * 2^-149
    e = 0;
  } else {
    const uint32_t full = 0x800000u | frac;  // value full * 2^(be - 150) = (full / 2) * 2^(be - 149)
    mag = full >> 1;
    if ((full & 1u) != 0 && (mag & 1u) != 0) ++mag;  // a tie: to even
    e = be;
    if (mag == 0x800000u) {
      mag = 0x400000u;
      ++e;
    }
    if (e > 0xFFu) {
      mag = 0x7FFFFFu;
      e = 0xFFu;
    }
  }
  const int32_t m = neg ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
  return (static_cast<uint32_t>(m) << 8) | e;
}

namespace fp16 {

constexpr uint16_t kOne = 0x3C00, kMinusOne = 0xBC00, kQuietBit = 0x0200, kInvalid = 0x7E00;

constexpr bool is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }
inline float value(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
// A single-precision result narrowed once.
inline uint16_t narrow(float f) { return Float16(f).bits(); }

// The NaN of an operation on a and b: the first NaN operand made quiet, else
// the invalid-operation NaN.
constexpr uint16_t nan_of(uint16_t a, uint16_t b) {
  return is_nan(a) ? uint16_t(a | kQuietBit) : is_nan(b) ? uint16_t(b | kQuietBit) : kInvalid;
}

// a x 1.0 - b x k: the two exact qf32 products, their difference, one
// rounding. k = -1.0 adds, k = +1.0 subtracts.
inline uint16_t scaled_difference(uint16_t a, uint16_t b, float k) {
  const float r = value(a) * 1.0f - value(b) * k;
  return std::isnan(r) ? nan_of(a, b) : narrow(r);
}
// r = a x (+1.0) - b x (-1.0) and r = a x (+1.0) + b x (-1.0).
inline uint16_t add(uint16_t a, uint16_t b) { return scaled_difference(a, b, -1.0f); }
inline uint16_t sub(uint16_t a, uint16_t b) { return scaled_difference(a, b, 1.0f); }

// The exact qf32 product (22 bits, held in single precision), one rounding;
// 0 x inf is invalid.
inline uint16_t mul(uint16_t a, uint16_t b) {
  const float r = value(a) * value(b);
  return std::isnan(r) ? nan_of(a, b) : narrow(r);
}

// The float16 maximum: y unless x compares above it; the minimum: y unless x
// compares below it.
inline uint16_t max(uint16_t x, uint16_t y) { return value(x) > value(y) ? x : y; }
inline uint16_t min(uint16_t x, uint16_t y) { return value(x) < value(y) ? x : y; }
inline uint16_t relu(uint16_t x) { return max(x, 0); }

}  // namespace fp16

}  // namespace trisk::ops_int
