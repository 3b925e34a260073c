// SSE4.1/4.2 lane steps the kernels and ops use, with the same results in
// SSE2/SSSE3 steps for the thread-checking build (its instruction set stops
// at SSSE3). sarn::sse::<step> is the SSE4 instruction where the build has
// it, else the form in sarn::sse::portable, which is always defined (tests
// compare the two and a scalar model).
#pragma once

#include <emmintrin.h>
#include <tmmintrin.h>
#if defined(__SSE4_2__)
#include <nmmintrin.h>
#elif defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cmath>
#include <cstdint>

#include "kernels/sarn_vec.h"

namespace sarn::sse {

namespace portable {

// Signed 32-bit minimum.
SARN_INLINE __m128i min_epi32(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}

// Signed 32-bit maximum.
SARN_INLINE __m128i max_epi32(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

// Unsigned 16-bit maximum: a - b saturated at 0, plus b.
SARN_INLINE __m128i max_epu16(__m128i a, __m128i b) { return _mm_add_epi16(_mm_subs_epu16(a, b), b); }

// Bytes of b where the mask byte's top bit is set, else of a (only that bit
// counts, as for the SSE4.1 blend).
SARN_INLINE __m128i blendv_epi8(__m128i a, __m128i b, __m128i mask) {
  const __m128i m = _mm_cmpgt_epi8(_mm_setzero_si128(), mask);
  return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
}

// Halfword i from b where bit i of Imm is set, else from a.
template <int Imm>
SARN_INLINE __m128i blend_epi16(__m128i a, __m128i b) {
  const __m128i m = _mm_setr_epi16(Imm & 1 ? -1 : 0, Imm & 2 ? -1 : 0, Imm & 4 ? -1 : 0, Imm & 8 ? -1 : 0,
                                   Imm & 16 ? -1 : 0, Imm & 32 ? -1 : 0, Imm & 64 ? -1 : 0, Imm & 128 ? -1 : 0);
  return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
}

// Signed 32-bit lanes to unsigned 16 bits with saturation: clamped to
// [0, 65535], then moved by -32768 into the signed pack's range and back.
SARN_INLINE __m128i packus_epi32(__m128i a, __m128i b) {
  const __m128i top = _mm_set1_epi32(0xFFFF), bias32 = _mm_set1_epi32(0x8000), bias16 = _mm_set1_epi16(-0x8000);
  auto clamp = [&](__m128i x) {
    x = _mm_andnot_si128(_mm_srai_epi32(x, 31), x);
    const __m128i over = _mm_cmpgt_epi32(x, top);
    return _mm_sub_epi32(_mm_or_si128(_mm_andnot_si128(over, x), _mm_and_si128(over, top)), bias32);
  };
  return _mm_xor_si128(_mm_packs_epi32(clamp(a), clamp(b)), bias16);
}

// The low 8 bytes zero-extended to halfwords; the low 4 halfwords to words.
SARN_INLINE __m128i cvtepu8_epi16(__m128i a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
SARN_INLINE __m128i cvtepu16_epi32(__m128i a) { return _mm_unpacklo_epi16(a, _mm_setzero_si128()); }

// 32-bit lane I.
template <int I>
SARN_INLINE int32_t extract_epi32(__m128i a) {
  return _mm_cvtsi128_si32(_mm_shuffle_epi32(a, _MM_SHUFFLE(I, I, I, I)));
}

// a with 32-bit lane I set to x: its two halfwords put in one by one.
template <int I>
SARN_INLINE __m128i insert_epi32(__m128i a, int32_t x) {
  const __m128i lo = _mm_insert_epi16(a, x & 0xFFFF, 2 * I);
  return _mm_insert_epi16(lo, static_cast<int>(static_cast<uint32_t>(x) >> 16), 2 * I + 1);
}

// 1 where a & b has no bit set, else 0.
SARN_INLINE int testz_si128(__m128i a, __m128i b) {
  const __m128i zero = _mm_cmpeq_epi8(_mm_and_si128(a, b), _mm_setzero_si128());
  return _mm_movemask_epi8(zero) == 0xFFFF ? 1 : 0;
}

// Low 32 bits of the 32-bit lane products (the same for signed and
// unsigned lanes): even and odd lanes through the unsigned 32 x 32 multiply.
SARN_INLINE __m128i mullo_epi32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// The signed 64-bit products of the even 32-bit lanes: the unsigned product
// less 2^32 (a [b < 0] + b [a < 0]), modulo 2^64.
SARN_INLINE __m128i mul_epi32(__m128i a, __m128i b) {
  const __m128i fix = _mm_add_epi32(_mm_and_si128(_mm_srai_epi32(a, 31), b), _mm_and_si128(_mm_srai_epi32(b, 31), a));
  return _mm_sub_epi64(_mm_mul_epu32(a, b), _mm_slli_epi64(fix, 32));
}

// 64-bit lanes equal: both their words equal.
SARN_INLINE __m128i cmpeq_epi64(__m128i a, __m128i b) {
  const __m128i eq = _mm_cmpeq_epi32(a, b);
  return _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
}

// Signed 64-bit a > b: the high words compared signed, or equal and the low
// words compared unsigned (as signed words moved by 2^31), spread over the lane.
SARN_INLINE __m128i cmpgt_epi64(__m128i a, __m128i b) {
  const __m128i flip = _mm_set_epi32(0, INT32_MIN, 0, INT32_MIN);
  const __m128i gt = _mm_cmpgt_epi32(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip));
  const __m128i eq = _mm_cmpeq_epi32(a, b);
  return _mm_or_si128(_mm_shuffle_epi32(gt, _MM_SHUFFLE(3, 3, 1, 1)),
                      _mm_and_si128(_mm_shuffle_epi32(eq, _MM_SHUFFLE(3, 3, 1, 1)),
                                    _mm_shuffle_epi32(gt, _MM_SHUFFLE(2, 2, 0, 0))));
}

// Both double lanes rounded down, lane by lane (floor is exact).
SARN_INLINE __m128d floor_pd(__m128d a) {
  alignas(16) double v[2];
  _mm_store_pd(v, a);
  return _mm_set_pd(std::floor(v[1]), std::floor(v[0]));
}

// Unsigned 16-bit minimum: a less what a exceeds b by.
SARN_INLINE __m128i min_epu16(__m128i a, __m128i b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }

// The low four bytes zero-extended to 32 bits.
SARN_INLINE __m128i cvtepu8_epi32(__m128i a) {
  const __m128i z = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(a, z), z);
}

// Float lanes rounded toward zero (round_ps with _MM_FROUND_TO_ZERO): lanes of
// magnitude 2^23 or more (or NaN) are integers already and kept; the others
// through the truncating conversion, with their sign put back (-0.5 is -0).
SARN_INLINE __m128 trunc_ps(__m128 a) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, a), _mm_set1_ps(8388608.0f));
  const __m128 t = _mm_or_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(a)), _mm_and_ps(a, sign));
  return _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, a));
}

// Float lanes rounded to the nearest integer, ties to even
// (_MM_FROUND_TO_NEAREST_INT): below 2^23 in magnitude, adding and taking
// away 2^23 rounds in the default mode; the sign is put back; larger lanes
// and NaN are kept.
SARN_INLINE __m128 round_nearest_ps(__m128 a) {
  const __m128 sign = _mm_set1_ps(-0.0f), two23 = _mm_set1_ps(8388608.0f);
  const __m128 mag = _mm_andnot_ps(sign, a);
  const __m128 small = _mm_cmplt_ps(mag, two23);
  const __m128 r = _mm_or_ps(_mm_sub_ps(_mm_add_ps(mag, two23), two23), _mm_and_ps(a, sign));
  return _mm_or_ps(_mm_and_ps(small, r), _mm_andnot_ps(small, a));
}

}  // namespace portable

#if defined(__SSE4_2__)
SARN_INLINE __m128i cmpgt_epi64(__m128i a, __m128i b) { return _mm_cmpgt_epi64(a, b); }
#else
using portable::cmpgt_epi64;
#endif

#if defined(__SSE4_1__)
SARN_INLINE __m128i min_epi32(__m128i a, __m128i b) { return _mm_min_epi32(a, b); }
SARN_INLINE __m128i max_epi32(__m128i a, __m128i b) { return _mm_max_epi32(a, b); }
SARN_INLINE __m128i max_epu16(__m128i a, __m128i b) { return _mm_max_epu16(a, b); }
SARN_INLINE __m128i blendv_epi8(__m128i a, __m128i b, __m128i mask) { return _mm_blendv_epi8(a, b, mask); }
template <int Imm>
SARN_INLINE __m128i blend_epi16(__m128i a, __m128i b) {
  return _mm_blend_epi16(a, b, Imm);
}
SARN_INLINE __m128i packus_epi32(__m128i a, __m128i b) { return _mm_packus_epi32(a, b); }
SARN_INLINE __m128i cvtepu8_epi16(__m128i a) { return _mm_cvtepu8_epi16(a); }
SARN_INLINE __m128i cvtepu16_epi32(__m128i a) { return _mm_cvtepu16_epi32(a); }
template <int I>
SARN_INLINE int32_t extract_epi32(__m128i a) {
  return _mm_extract_epi32(a, I);
}
template <int I>
SARN_INLINE __m128i insert_epi32(__m128i a, int32_t x) {
  return _mm_insert_epi32(a, x, I);
}
SARN_INLINE int testz_si128(__m128i a, __m128i b) { return _mm_testz_si128(a, b); }
SARN_INLINE __m128i mullo_epi32(__m128i a, __m128i b) { return _mm_mullo_epi32(a, b); }
SARN_INLINE __m128d floor_pd(__m128d a) { return _mm_floor_pd(a); }
SARN_INLINE __m128i mul_epi32(__m128i a, __m128i b) { return _mm_mul_epi32(a, b); }
SARN_INLINE __m128i cmpeq_epi64(__m128i a, __m128i b) { return _mm_cmpeq_epi64(a, b); }
SARN_INLINE __m128i min_epu16(__m128i a, __m128i b) { return _mm_min_epu16(a, b); }
SARN_INLINE __m128i cvtepu8_epi32(__m128i a) { return _mm_cvtepu8_epi32(a); }
SARN_INLINE __m128 trunc_ps(__m128 a) { return _mm_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
SARN_INLINE __m128 round_nearest_ps(__m128 a) { return _mm_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
#else
using portable::blend_epi16;
using portable::blendv_epi8;
using portable::cmpeq_epi64;
using portable::cvtepu16_epi32;
using portable::cvtepu8_epi16;
using portable::extract_epi32;
using portable::floor_pd;
using portable::insert_epi32;
using portable::max_epi32;
using portable::max_epu16;
using portable::min_epi32;
using portable::mul_epi32;
using portable::mullo_epi32;
using portable::packus_epi32;
using portable::testz_si128;
using portable::min_epu16;
using portable::cvtepu8_epi32;
using portable::trunc_ps;
using portable::round_nearest_ps;
#endif

}  // namespace sarn::sse
