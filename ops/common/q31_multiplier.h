#pragma once
// The Q31 multiplier of a positive real factor r: a shift s and a multiplier
// q with r = q 2^(s - 31); an integer x scales to (x 2^s q + 2^30) >> 31.
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/include/sarn_conventions.h"

namespace trisk::ops_int {

struct Q31Multiplier {
  uint32_t q = 0;
  int32_t s = 0;
};

// The 32-bit saturation by the name the Q31 callers use.
inline int32_t sat32(int64_t v) { return sarn::saturate<int32_t>(v); }

// The shift alone: 0 up to 1, else the biased exponent of r minus 126, so
// that r / 2^s lies in [0.5, 1).
inline int32_t q31_shift(float r) {
  if (!(r > 1.0f)) return 0;
  return static_cast<int32_t>((std::bit_cast<uint32_t>(r) >> 23) & 0xFF) - 126;
}

// q = min(r 2^(31 - s) rounded half away from zero, 2^31 - 1). A factor that
// is not positive (or NaN) gives q = 0.
inline Q31Multiplier q31_encode(float r) {
  Q31Multiplier m;
  m.s = q31_shift(r);
  if (!(r > 0.0f)) return m;
  const double v = std::round(std::ldexp(static_cast<double>(r), 31 - m.s));  // exact before the rounding
  m.q = v >= 2147483647.0 ? 2147483647u : static_cast<uint32_t>(v);
  return m;
}

namespace q31_detail {
inline int64_t sat_shift_left(int64_t x, int n) {
  if (x == 0) return 0;
  if (n >= 63 || x > (INT64_MAX >> n) || x < (INT64_MIN >> n)) return x > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(static_cast<uint64_t>(x) << n);
}
}  // namespace q31_detail

// (x 2^s q + 2^30) >> 31 exactly (x 2^s not wrapped), saturated to the
// 64-bit range; q is a 32-bit multiplier, signed or not.
inline int64_t q31_scale_wide(int32_t x, int64_t q, int32_t s) {
  const int64_t p = int64_t{x} * q;  // below 2^63 in magnitude
  if (s <= 30) {
    const int sh = 31 - (s < 0 ? 0 : s);
    return (p + (int64_t{1} << (sh - 1))) >> sh;
  }
  // x 2^s q is a multiple of 2^31: the rounding term adds nothing.
  return q31_detail::sat_shift_left(p, s - 31);
}
inline int32_t q31_scale(int32_t x, int64_t q, int32_t s) { return sat32(q31_scale_wide(x, q, s)); }

// As q31_scale with x 2^s formed within 32 bits: the left shift wraps, as the
// vector shift does (prepared graphs rely on it); a shift of 32 or more
// leaves 0.
inline int32_t q31_scale_wrapped(int32_t x, int64_t q, int32_t s) {
  const uint32_t k = static_cast<uint32_t>(s < 0 ? 0 : s);
  const auto xs = static_cast<int32_t>(k >= 32 ? 0u : static_cast<uint32_t>(x) << k);
  return q31_scale(xs, q, 0);
}

// a + b saturated to int32, b already saturated to the 64-bit range.
inline int32_t sat32_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT32_MAX : INT32_MIN;
  return sat32(r);
}

// The 64-bit form: x' = x 2^s wrapping in 64 bits, then (x' q + 2^30) >> 31
// exactly as (hi' + b31) q 2 + ((lo' q + 2^30) >> 31), hi' and lo' the signed
// words of x' and b31 bit 31 of lo'; saturated to int32.
inline int32_t q31_scale_i64(int64_t x, uint32_t q, int32_t s) {
  const uint64_t xs = s >= 64 ? 0 : s <= 0 ? static_cast<uint64_t>(x) : static_cast<uint64_t>(x) << s;
  const int64_t hi = static_cast<int32_t>(static_cast<uint32_t>(xs >> 32));
  const int64_t lo = static_cast<int32_t>(static_cast<uint32_t>(xs));
  const int64_t b31 = (xs >> 31) & 1;
  const int64_t low = (lo * int64_t{q} + (int64_t{1} << 30)) >> 31;
  int64_t high;
  if (__builtin_mul_overflow(hi + b31, int64_t{q} * 2, &high)) return hi + b31 > 0 ? INT32_MAX : INT32_MIN;
  int64_t y;
  if (__builtin_add_overflow(high, low, &y)) return high > 0 ? INT32_MAX : INT32_MIN;
  return sat32(y);
}

}  // namespace trisk::ops_int
