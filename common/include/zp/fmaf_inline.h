#pragma once
// a * b + c with one rounding to float, inline: the image has no fused
// multiply-add instruction and std::fmaf is a library call. The product of
// two floats is exact in double; the sum is rounded to odd in double (the
// error term by TwoSum), and 53 >= 24 + 2 bits make the final rounding to
// float the one correct rounding. Equal to std::fmaf for every result that is
// not a NaN (a NaN result is a NaN, its payload aside).
#include <bit>
#include <cstdint>

namespace zp {

inline float fmaf_inline(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double cd = c;
  const double s = p + cd;
  const double bv = s - p;
  const double err = (p - (s - bv)) + (cd - bv);
  uint64_t bits = std::bit_cast<uint64_t>(s);
  // An inexact sum with an even last bit steps one unit toward the exact
  // value (s is never zero then; an infinite s has a NaN error term).
  const bool inexact = err != 0.0 && err == err;
  if (inexact && (bits & 1u) == 0) bits += (err > 0.0) == (s > 0.0) ? 1 : static_cast<uint64_t>(-1);
  return static_cast<float>(std::bit_cast<double>(bits));
}

}  // namespace zp
