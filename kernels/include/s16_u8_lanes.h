#pragma once
// Signed 16-bit codes to unsigned 8-bit ones with one Q15 multiplier m, an
// offset term T and a rounding right shift s, on eight 16-bit lanes:
// p = sat16((2 x m + 2^15) >> 16), v = sat16(p + T), y = sat8u((v + 2^(s-1)) >> s).
// pmulhrsw is (a b + 2^14) >> 15, that is both the Q15 product and, with
// b = 2^(15-s), the rounding shift by s (|v 2^(15-s)| < 2^30: no overflow);
// a shift of 16 or more leaves 0 for every 16-bit v, which b = 0 gives.
// pmulhrsw wraps the one product 2^15 (x = m = -32768) to -2^15: m = -32768
// takes the fix-up step, any other m never meets it.
#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstdint>

#include "kernels/sarn_vec.h"

namespace sarn {

// m and T within 16 bits (fits()); the callers keep other values on their
// scalar form.
template <bool Fix, bool Shift>
class S16ToU8Lanes {
 public:
  S16ToU8Lanes(int32_t m, uint32_t s, int32_t T)
      : m_(_mm_set1_epi16(static_cast<int16_t>(m))),
        t_(_mm_set1_epi16(static_cast<int16_t>(T))),
        r_(_mm_set1_epi16(static_cast<int16_t>(s == 0 || s > 15 ? 0 : 1 << (15 - s)))) {}

  // Sixteen codes to sixteen bytes, in lane order.
  SARN_INLINE __m128i operator()(__m128i lo, __m128i hi) const { return _mm_packus_epi16(lane(lo), lane(hi)); }

 private:
  SARN_INLINE __m128i lane(__m128i x) const {
    __m128i p = _mm_mulhrs_epi16(x, m_);
    if constexpr (Fix) p = _mm_xor_si128(p, _mm_cmpeq_epi16(p, _mm_set1_epi16(-0x8000)));
    const __m128i v = _mm_adds_epi16(p, t_);
    if constexpr (Shift) return _mm_mulhrs_epi16(v, r_);
    return v;
  }
  __m128i m_, t_, r_;
};

constexpr bool s16_to_u8_lanes_fit(int32_t m, int32_t T) {
  return m >= -32768 && m <= 32767 && T >= -32768 && T <= 32767;
}

// f called with the lane step for these parameters.
template <class F>
SARN_INLINE void with_s16_to_u8_lanes(int32_t m, uint32_t s, int32_t T, F&& f) {
  if (m == -32768) {
    if (s != 0)
      f(S16ToU8Lanes<true, true>(m, s, T));
    else
      f(S16ToU8Lanes<true, false>(m, s, T));
  } else if (s != 0) {
    f(S16ToU8Lanes<false, true>(m, s, T));
  } else {
    f(S16ToU8Lanes<false, false>(m, s, T));
  }
}

}  // namespace sarn
