#pragma once
// Float16 <-> single-precision conversions of one lane without branches, so
// that loops over rows of lanes vectorize into compares and blends. Both give
// the bits of the scalar conversions of common/include/float16.h: widening is
// exact, narrowing rounds to nearest even, overflows to infinity and keeps a
// NaN quiet with its sign and top nine payload bits. They assume the default
// rounding mode without flush-to-zero (the subnormal steps round through an
// addition).
#include <bit>
#include <cstdint>

namespace trisk::ops_int::fp16_lanes {

// Below 2^-14 the half subnormal is |x| + 0.5 rounded to the 2^-24 grid of
// that sum; the rest rounds the dropped 13 bits to even and rebiases.
inline uint16_t narrow(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t ua = x & 0x7FFFFFFFu;
  const int32_t a = static_cast<int32_t>(ua);
  const uint32_t norm = ((ua + 0xFFFu + ((ua >> 13) & 1u)) >> 13) - 0x1C000u;
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(ua) + 0.5f) - 0x3F000000u;
  uint32_t r = a < 0x38800000 ? sub : norm;
  r = a > 0x47800000 ? 0x7C00u : r;
  r = a > 0x7F800000 ? (0x7E00u | ((ua >> 13) & 0x1FFu)) : r;
  return static_cast<uint16_t>(r | ((x >> 16) & 0x8000u));
}

// Exact: subnormal halves as (2^-1 + m 2^-24) - 2^-1; a NaN keeps its sign and
// payload (returned through the i386 x87 register, a signaling one comes back
// quiet, which no narrowing tells apart).
inline float widen(uint16_t h) {
  const uint32_t m = h & 0x7FFFu;
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t r = (m << 13) + 0x38000000u;
  r = m >= 0x7C00u ? r + 0x38000000u : r;
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(0x3F000000u + m) - 0.5f);
  r = m < 0x400u ? sub : r;
  return std::bit_cast<float>(r | sign);
}

}  // namespace trisk::ops_int::fp16_lanes
