#pragma once
// The float-multiplier split and words the fixed-point kernels and ops read
// (pooling, normalization, reductions, division, power, scatter, ceil and
// floor, hard swish): one encoder for all of them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace trisk {

// |f| rounded half up to `width` significant bits (bits + 2^(23 - width)):
// m carries the leading one at bit width - 1, e is the biased exponent of
// the rounded value less 126, so that |f| ~ m * 2^(e - width).
struct MantissaSplit {
  int32_t m;
  int32_t e;
};
constexpr MantissaSplit split_mantissa_bits(uint32_t bits, int width = 15) {
  bits += 1u << (23 - width);
  const uint32_t lead = 1u << (width - 1);
  return {static_cast<int32_t>(((bits >> (24 - width)) & (lead - 1)) | lead),
          static_cast<int32_t>((bits >> 23) & 0xFF) - 126};
}
inline MantissaSplit split_mantissa(float f, int width = 15) {
  return split_mantissa_bits(std::bit_cast<uint32_t>(f), width);
}

// The 15-bit split with its shifts: m * 2^(l - r - 15). From 0.5 up the
// pre-shift l is the exponent; below it l is e - base clamped to
// [0, l_limit] and r makes up the rest.
struct MultiplierShifts {
  int32_t m, l, r;
};
inline MultiplierShifts multiplier_shifts(float f, int l_limit, int base) {
  const MantissaSplit s = split_mantissa(f);
  const int e = s.e + 126;
  int l = 0, r = 0;
  if (e > 126) {
    l = e - 126;
  } else if (e < 126) {
    l = std::min(std::max(e - base, 0), l_limit);
    r = (l + 126 - e) & 0xFF;
  }
  return {s.m, l, r};
}

// Word for multiplier m: M (bits 0-14, leading one included), right shift R
// (bits 16-23), pre-shift L (bits 24-31); it stands for M * 2^(L - R - 15).
inline uint32_t encode_multiplier_word(float m, int l_limit, int base) {
  const MultiplierShifts s = multiplier_shifts(m, l_limit, base);
  return static_cast<uint32_t>(s.m) | static_cast<uint32_t>(s.r) << 16 | static_cast<uint32_t>(s.l) << 24;
}

// The signed form: the shifts from the exponent of the 15-bit split, each
// clamped on its own (l to [0, l_max], r to [0, r_max]), and the mantissa
// v * 2^(15 + r - l) rounded half away from zero and saturated to 16 bits,
// packed (l << 24) | (r << 16) | (m & 0xFFFF).
inline uint32_t encode_signed_q15_word(float v, int l_max, int r_max) {
  const int e = split_mantissa(v).e + 126;
  const int L = std::min(std::max(e - 126, 0), l_max), R = std::min(std::max(126 - e, 0), r_max);
  const double m = std::round(std::ldexp(static_cast<double>(v), 15 + R - L));
  const int32_t ms = std::isnan(m) ? 0 : static_cast<int32_t>(std::clamp(m, -32768.0, 32767.0));
  return static_cast<uint32_t>(L) << 24 | static_cast<uint32_t>(R) << 16 | (static_cast<uint32_t>(ms) & 0xFFFF);
}

}  // namespace trisk
