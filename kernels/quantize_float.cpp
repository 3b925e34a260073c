// Single-precision floats to u8 and u16 codes.
#include <bit>
#include <cmath>
#include <smmintrin.h>

#include "conversion_kernels.h"
#include "float16.h"
#include "kernels/sarn_vec.h"
#include "zp/fmaf_inline.h"

namespace {

SARN_INLINE uint8_t u8_of(float x, float inv_step, int32_t offset) {
  const uint32_t u = std::bit_cast<uint32_t>(x * inv_step);
  // The product rounded to the half format's 11 significant bits, nearest
  // even, kept as a float. Half subnormals need no care: everything below
  // 2^-14 becomes 0 at the 64ths below.
  const uint32_t a = u & 0x7FFFFFFFu;
  const uint32_t h = (a + 0xFFFu + ((a >> 13) & 1u)) & 0xFFFFE000u;
  int32_t v;
  if (h >= 0x47000000u) {
    v = (u >> 31) != 0 ? -32768 : 32767;  // |h| of 32768 and more, infinities and NaN
  } else {
    // To 64ths, ties to even, then halves up: both steps are exact in floats.
    const float t = __builtin_nearbyintf(std::bit_cast<float>(h | (u & 0x80000000u)) * 64.0f);
    v = static_cast<int32_t>(__builtin_floorf((t + 32.0f) * (1.0f / 64)));
  }
  const int32_t z = static_cast<int16_t>(offset);
  const int32_t sum = v + z < -32768 ? -32768 : v + z > 32767 ? 32767 : v + z;
  return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
}

SARN_INLINE uint16_t u16_of(float x, float inv_step, int32_t offset) {
  const float p = x * inv_step;
  int64_t i;
  if (p != p) {
    i = (std::bit_cast<uint32_t>(p) >> 31) != 0 ? INT32_MIN : INT32_MAX;
  } else {
    // Halves away from zero, exactly: q + 0.5 in single precision would round
    // again for products of 2^23 and more and just below one half. The
    // fraction p - trunc(p) is exact.
    float r = __builtin_truncf(p);
    const float f = p - r;
    r += f >= 0.5f ? 1.0f : f <= -0.5f ? -1.0f : 0.0f;
    i = r >= 2147483648.0f ? INT32_MAX : r <= -2147483648.0f ? INT32_MIN : static_cast<int64_t>(r);
  }
  const int64_t sum = i + offset;
  const int64_t s32 = sum < INT32_MIN ? INT32_MIN : sum > INT32_MAX ? INT32_MAX : sum;
  return static_cast<uint16_t>(s32 < 0 ? 0 : s32 > 65535 ? 65535 : s32);
}

}  // namespace

namespace sarn {

uint8_t quantize_u8_element(float x, float inv_step, int32_t offset) { return u8_of(x, inv_step, offset); }
uint16_t quantize_u16_element(float x, float inv_step, int32_t offset) { return u16_of(x, inv_step, offset); }

}  // namespace sarn

ZP_API void quantize_sf_to_u8(uint8_t* out, float inv_step, int32_t offset, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = u8_of(in[i], inv_step, offset);
}

// The largest float at most v, and the smallest at least v.
float float_at_most(int32_t v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) > v ? std::nextafter(f, -INFINITY) : f;
}
float float_at_least(int32_t v) {
  const float f = static_cast<float>(v);
  return static_cast<double>(f) < v ? std::nextafter(f, INFINITY) : f;
}

ZP_API void quantize_sf_to_u16(uint16_t* out, float inv_step, int32_t offset, const float* in, int32_t n) {
  // u16_of on 32-bit lanes: the code is the rounded product clamped to
  // [lo, hi] (the 32-bit range intersected with the one that lands in
  // [0, 65535] after the offset), then offset; a NaN clamps by its sign.
  const int64_t lo64 = -int64_t{offset}, hi64 = 65535 - int64_t{offset};
  if (lo64 > INT32_MAX) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0;  // every sum is negative
    return;
  }
  const int32_t lo = static_cast<int32_t>(lo64), hi = static_cast<int32_t>(hi64 > INT32_MAX ? INT32_MAX : hi64);
  const float flo = float_at_most(lo), fhi = float_at_least(hi);
  int32_t i = 0;
  {
    const __m128 vinv = _mm_set1_ps(inv_step), vflo = _mm_set1_ps(flo), vfhi = _mm_set1_ps(fhi);
    const __m128 vhalf = _mm_set1_ps(0.5f), vmhalf = _mm_set1_ps(-0.5f), one = _mm_set1_ps(1.0f);
    const __m128i vlo = _mm_set1_epi32(lo), vhi = _mm_set1_epi32(hi), voff = _mm_set1_epi32(offset);
    for (; i + 4 <= n; i += 4) {
      const __m128 p = _mm_mul_ps(_mm_loadu_ps(in + i), vinv);
      __m128 r = _mm_round_ps(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m128 f = _mm_sub_ps(p, r);
      r = _mm_add_ps(r, _mm_sub_ps(_mm_and_ps(_mm_cmpge_ps(f, vhalf), one), _mm_and_ps(_mm_cmple_ps(f, vmhalf), one)));
      const __m128 mid = _mm_and_ps(_mm_cmpgt_ps(r, vflo), _mm_cmplt_ps(r, vfhi));
      __m128i q = _mm_cvttps_epi32(_mm_and_ps(r, mid));
      q = _mm_blendv_epi8(q, vlo, _mm_castps_si128(_mm_cmple_ps(r, vflo)));
      q = _mm_blendv_epi8(q, vhi, _mm_castps_si128(_mm_cmpge_ps(r, vfhi)));
      const __m128i nan_code = _mm_blendv_epi8(vhi, vlo, _mm_srai_epi32(_mm_castps_si128(p), 31));
      q = _mm_blendv_epi8(q, nan_code, _mm_castps_si128(_mm_cmpunord_ps(p, p)));
      q = _mm_add_epi32(q, voff);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi32(q, q));
    }
  }
  for (; i < n; ++i) {
    const float p = in[i] * inv_step;
    float r = __builtin_truncf(p);
    const float f = p - r;
    r += f >= 0.5f ? 1.0f : f <= -0.5f ? -1.0f : 0.0f;
    const int32_t neg = static_cast<int32_t>(std::bit_cast<uint32_t>(p)) >> 31;
    const int32_t nan_code = neg ? lo : hi;
    int32_t q = static_cast<int32_t>(r > flo && r < fhi ? r : 0.0f);
    q = r <= flo ? lo : q;
    q = r >= fhi ? hi : q;
    q = p != p ? nan_code : q;
    out[i] = static_cast<uint16_t>(q + offset);
  }
}

namespace {

// The scalar rule: the one-rounding product-sum, rint with the 32-bit ends
// (a NaN is -1), then the code range.
template <int32_t Hi>
SARN_INLINE int32_t scale_offset_code(float x, float r, float c) {
  const float t = zp::fmaf_inline(x, r, c);
  int32_t q;
  if (t != t) q = -1;
  else if (t >= 2147483648.0f) q = INT32_MAX;
  else if (t <= -2147483648.0f) q = INT32_MIN;
  else q = static_cast<int32_t>(__builtin_rintf(t));
  return q < 0 ? 0 : q > Hi ? Hi : q;
}

// fmaf_inline on two double lanes: the exact product, the rounded sum, its
// TwoSum error and the step to odd of an inexact sum with an even last bit.
struct FmaLanes {
  FmaLanes(float r, float c) : r(_mm_set1_pd(r)), c(_mm_set1_pd(c)) {}
  SARN_INLINE __m128d operator()(__m128d a) const {
    const __m128d zero = _mm_setzero_pd();
    const __m128i one = _mm_set1_epi64x(1), minus_one = _mm_set1_epi64x(-1);
    const __m128d p = _mm_mul_pd(a, r), s = _mm_add_pd(p, c), bv = _mm_sub_pd(s, p);
    const __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bv)), _mm_sub_pd(c, bv));
    const __m128i bits = _mm_castpd_si128(s);
    const __m128i inexact = _mm_castpd_si128(_mm_and_pd(_mm_cmpneq_pd(err, zero), _mm_cmpord_pd(err, err)));
    const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128());
    const __m128i same = _mm_cmpeq_epi64(_mm_castpd_si128(_mm_cmpgt_pd(err, zero)), _mm_castpd_si128(_mm_cmpgt_pd(s, zero)));
    const __m128i step = _mm_blendv_epi8(minus_one, one, same);
    return _mm_castsi128_pd(_mm_add_epi64(bits, _mm_and_si128(_mm_and_si128(inexact, even), step)));
  }
  __m128d r, c;
};

// Four codes as 32-bit lanes, before the code range (NaN and the low end
// give INT32_MIN, which every code range clamps to 0 as it does -1).
SARN_INLINE __m128i scale_offset_lanes(const FmaLanes& f, __m128 x) {
  const __m128 lo = _mm_cvtpd_ps(f(_mm_cvtps_pd(x)));
  const __m128 hi = _mm_cvtpd_ps(f(_mm_cvtps_pd(_mm_movehl_ps(x, x))));
  const __m128 t = _mm_movelh_ps(lo, hi);
  const __m128i q = _mm_cvtps_epi32(t);  // nearest even, as rint in the default mode
  return _mm_blendv_epi8(q, _mm_set1_epi32(INT32_MAX), _mm_castps_si128(_mm_cmpge_ps(t, _mm_set1_ps(2147483648.0f))));
}

}  // namespace

ZP_API void scale_offset_codes_u16(uint16_t* out, const float* in, int32_t n, float r, int32_t offset) {
  const float c = static_cast<float>(offset);
  const FmaLanes f(r, c);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = scale_offset_lanes(f, _mm_loadu_ps(in + i)), b = scale_offset_lanes(f, _mm_loadu_ps(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi32(a, b));
  }
  for (; i < n; ++i) out[i] = static_cast<uint16_t>(scale_offset_code<65535>(in[i], r, c));
}

ZP_API void scale_offset_codes_u8(uint8_t* out, const float* in, int32_t n, float r, int32_t offset) {
  const float c = static_cast<float>(offset);
  const FmaLanes f(r, c);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = scale_offset_lanes(f, _mm_loadu_ps(in + i)), b = scale_offset_lanes(f, _mm_loadu_ps(in + i + 4));
    const __m128i w = _mm_packs_epi32(a, b);  // signed: the byte pack reads words as signed
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w, w));
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(scale_offset_code<255>(in[i], r, c));
}
