#pragma once
// Float16 conversions without branches, for lane loops the compiler can
// vectorize: the same bits as Float16 (common/include/float16.h) in both
// directions. Narrowing rounds to nearest even, overflows to infinity, keeps
// a NaN quiet with its sign and top nine payload bits; below the normal
// range the float addition of 0.5 rounds at the subnormal step 2^-24.
#include <bit>
#include <cstdint>

namespace trisk::ops_int::fp16_lanes {

inline float widen(uint16_t h) {
  uint32_t m = h & 0x7FFFu;
  m += m >= 0x7C00u ? 0x38000u : 0u;
  return std::bit_cast<float>((m | ((h & 0x8000u) << 3)) << 13) * 0x1p112f;
}

inline uint16_t narrow(float x) {
  const uint32_t f = std::bit_cast<uint32_t>(x);
  const uint32_t s = (f >> 16) & 0x8000u, u = f & 0x7FFFFFFFu;
  const uint32_t uc = u > 0x47800000u ? 0x47800000u : u;
  const uint32_t normal = ((uc + 0xFFFu + ((uc >> 13) & 1u)) >> 13) - 0x1C000u;
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(u) + 0.5f) - 0x3F000000u;
  const uint32_t nan = ((u >> 13) & 0x1FFu) + 0x7E00u;
  uint32_t r = u < 0x38800000u ? sub : normal;
  r = u > 0x7F800000u ? nan : r;
  return static_cast<uint16_t>(s | r);
}

// x rounded to float16 and back.
inline float round_trip(float x) { return widen(narrow(x)); }

}  // namespace trisk::ops_int::fp16_lanes
