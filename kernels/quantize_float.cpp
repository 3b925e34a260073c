// Single-precision floats to u8 and u16 codes.
#include <smmintrin.h>

#include <bit>
#include <cmath>
#include <type_traits>

#include "conversion_kernels.h"
#include "float16.h"
#include "kernels/sarn_vec.h"
#include "kernels/sse_forms.h"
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
      __m128 r = sarn::sse::trunc_ps(p);
      const __m128 f = _mm_sub_ps(p, r);
      r = _mm_add_ps(r, _mm_sub_ps(_mm_and_ps(_mm_cmpge_ps(f, vhalf), one), _mm_and_ps(_mm_cmple_ps(f, vmhalf), one)));
      const __m128 mid = _mm_and_ps(_mm_cmpgt_ps(r, vflo), _mm_cmplt_ps(r, vfhi));
      __m128i q = _mm_cvttps_epi32(_mm_and_ps(r, mid));
      q = sarn::sse::blendv_epi8(q, vlo, _mm_castps_si128(_mm_cmple_ps(r, vflo)));
      q = sarn::sse::blendv_epi8(q, vhi, _mm_castps_si128(_mm_cmpge_ps(r, vfhi)));
      const __m128i nan_code = sarn::sse::blendv_epi8(vhi, vlo, _mm_srai_epi32(_mm_castps_si128(p), 31));
      q = sarn::sse::blendv_epi8(q, nan_code, _mm_castps_si128(_mm_cmpunord_ps(p, p)));
      q = _mm_add_epi32(q, voff);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), sarn::sse::packus_epi32(q, q));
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

// The product-sum on double lanes: the product is exact, the sum rounds once.
// Its rounding to float is the one-rounding result unless the sum landed on
// a midpoint between two floats (low 29 bits 1 << 28), where the exact sum
// may lie on either side, or in the float subnormal range, where midpoints
// lie elsewhere: those groups take the scalar rule.
struct SumLanes {
  SumLanes(float r, float c)
      : r(_mm_set1_pd(r)), c(_mm_set1_pd(c)), low29(_mm_set_epi32(0, 0x1FFFFFFF, 0, 0x1FFFFFFF)),
        mid29(_mm_set_epi32(0, 0x10000000, 0, 0x10000000)),
        abs(_mm_castsi128_pd(_mm_set_epi32(0x7FFFFFFF, -1, 0x7FFFFFFF, -1))), min_normal(_mm_set1_pd(0x1p-126)) {}
  SARN_INLINE __m128d sum(__m128 x2) const { return _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(x2), r), c); }
  // Nonzero when a lane of s needs the scalar rule.
  SARN_INLINE int doubtful(__m128d s) const {
    const __m128i mid = _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(s), low29), mid29);
    const __m128d a = _mm_and_pd(s, abs);
    const __m128d sub = _mm_and_pd(_mm_cmplt_pd(a, min_normal), _mm_cmpneq_pd(a, _mm_setzero_pd()));
    return (_mm_movemask_ps(_mm_castsi128_ps(mid)) & 5) | _mm_movemask_pd(sub);
  }
  __m128d r, c;
  __m128i low29, mid29;
  __m128d abs, min_normal;
};

// Four floats t as codes in 32-bit lanes, before the code range (NaN and the
// low end give INT32_MIN, which every code range clamps to 0 as it does -1).
SARN_INLINE __m128i code_lanes(__m128 t) {
  const __m128i q = _mm_cvtps_epi32(t);  // nearest even, as rint in the default mode
  return sarn::sse::blendv_epi8(q, _mm_set1_epi32(INT32_MAX), _mm_castps_si128(_mm_cmpge_ps(t, _mm_set1_ps(2147483648.0f))));
}

// Eight values as two groups of four code lanes; false when a lane needs the
// scalar rule.
SARN_INLINE bool code_lanes8(const SumLanes& f, const float* in, __m128i& a, __m128i& b) {
  const __m128 x0 = _mm_loadu_ps(in), x1 = _mm_loadu_ps(in + 4);
  const __m128d s0 = f.sum(x0), s1 = f.sum(_mm_movehl_ps(x0, x0)), s2 = f.sum(x1), s3 = f.sum(_mm_movehl_ps(x1, x1));
  if (f.doubtful(s0) | f.doubtful(s1) | f.doubtful(s2) | f.doubtful(s3)) return false;
  a = code_lanes(_mm_movelh_ps(_mm_cvtpd_ps(s0), _mm_cvtpd_ps(s1)));
  b = code_lanes(_mm_movelh_ps(_mm_cvtpd_ps(s2), _mm_cvtpd_ps(s3)));
  return true;
}

// The product-sum on float lanes: p = x r and t = p + c, each rounded once.
// Where x r is exact (r a normal power of two) t is the one-rounding sum
// itself (a product that underflows is below every half step of c, and an
// overflow is infinite either way). Otherwise t lies within u (|p| + |t|) of
// the exact sum, and the one-rounding sum within u |t| of it (u = 2^-24): a
// lane whose t is farther than 2^-22 (|p| + |t|) from every half integer
// rounds to the one-rounding sum's integer, and the code range's top clamp on
// floats with the saturating packs keeps the scalar ends (a NaN takes the low
// end, as -1 does). Other groups take the double lanes.
struct FloatLanes {
  FloatLanes(float r, float c, float hi)
      : r(_mm_set1_ps(r)), c(_mm_set1_ps(c)), hi(_mm_set1_ps(hi)),
        abs(_mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))), half(_mm_set1_ps(0.5f)), u2(_mm_set1_ps(0x1p-22f)) {
    const uint32_t b = std::bit_cast<uint32_t>(r) & 0x7FFFFFFFu;
    exact = (b & 0x7FFFFFu) == 0 && b >= 0x00800000u && b < 0x7F800000u;
  }
  // Nonzero when a lane of t = p + c may round to another integer than the one-rounding sum.
  SARN_INLINE int doubtful(__m128 p, __m128 t) const {
    const __m128 m = _mm_mul_ps(_mm_add_ps(_mm_and_ps(p, abs), _mm_and_ps(t, abs)), u2);
    const __m128 dist = _mm_and_ps(_mm_sub_ps(t, sarn::sse::round_nearest_ps(t)), abs);
    return _mm_movemask_ps(_mm_cmple_ps(_mm_sub_ps(half, dist), m));
  }
  // The top clamp only: minps answers its second operand for a NaN, which
  // then converts (as does anything below -2^31) to INT32_MIN, and every code
  // range clamps that to 0, as it clamps -1 and all below.
  SARN_INLINE __m128i codes(__m128 t) const { return _mm_cvtps_epi32(_mm_min_ps(hi, t)); }
  __m128 r, c, hi, abs, half, u2;
  bool exact;
};

// Eight codes from their 32-bit lanes (the code range clamps).
SARN_INLINE void store_codes8(uint16_t* out, __m128i a, __m128i b) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), sarn::sse::packus_epi32(a, b));
}
SARN_INLINE void store_codes8(uint8_t* out, __m128i a, __m128i b) {
  const __m128i w = _mm_packs_epi32(a, b);  // signed: the byte pack reads words as signed
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
}

// A group of eight that the float lanes leave in doubt: the double lanes, or
// the scalar rule where those are in doubt too.
template <int32_t Hi, class E>
__attribute__((noinline)) void codes8_by_doubles(E* out, const float* in, float r, float c) {
  const SumLanes f(r, c);
  __m128i a, b;
  if (code_lanes8(f, in, a, b)) {
    store_codes8(out, a, b);
  } else {
    for (int j = 0; j < 8; ++j) out[j] = static_cast<E>(scale_offset_code<Hi>(in[j], r, c));
  }
}

// Sixteen 8-bit codes of the exact lanes: in[0..15] to out[0..15].
SARN_INLINE void codes16_u8(const FloatLanes& g, uint8_t* out, const float* in) {
  const __m128i a = g.codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in), g.r), g.c));
  const __m128i b = g.codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + 4), g.r), g.c));
  const __m128i x = g.codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + 8), g.r), g.c));
  const __m128i y = g.codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + 12), g.r), g.c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(x, y)));
}

// One run of the code write, the lanes set up by the caller.
template <int32_t Hi, class E>
SARN_INLINE void codes_run(const FloatLanes& g, E* out, const float* in, int32_t n, float r, float c) {
  int32_t i = 0;
  if (g.exact) {
    if constexpr (sizeof(E) == 1) {
      for (; i + 16 <= n; i += 16) codes16_u8(g, reinterpret_cast<uint8_t*>(out + i), in + i);
    }
    for (; i + 8 <= n; i += 8) {
      const __m128i a = g.codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + i), g.r), g.c));
      const __m128i b = g.codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4), g.r), g.c));
      store_codes8(out + i, a, b);
    }
  } else {
    for (; i + 8 <= n; i += 8) {
      const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(in + i), g.r), p1 = _mm_mul_ps(_mm_loadu_ps(in + i + 4), g.r);
      const __m128 t0 = _mm_add_ps(p0, g.c), t1 = _mm_add_ps(p1, g.c);
      if (g.doubtful(p0, t0) | g.doubtful(p1, t1)) {
        codes8_by_doubles<Hi>(out + i, in + i, r, c);
      } else {
        store_codes8(out + i, g.codes(t0), g.codes(t1));
      }
    }
  }
  for (; i < n; ++i) out[i] = static_cast<E>(scale_offset_code<Hi>(in[i], r, c));
}

template <int32_t Hi, class E>
SARN_INLINE void scale_offset_codes(E* out, const float* in, int32_t n, float r, int32_t offset) {
  const float c = static_cast<float>(offset);
  const FloatLanes g(r, c, static_cast<float>(Hi) + 1.0f);
  codes_run<Hi>(g, out, in, n, r, c);
}

// Codes as values by the interface's rule, eight lanes: the code less the
// offset wrapped to 32 bits, to float, times the scale.
struct ValueLanes {
  ValueLanes(int32_t offset, float scale) : off(_mm_set1_epi32(offset)), s(_mm_set1_ps(scale)) {}
  SARN_INLINE __m128 of(__m128i q) const { return _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(q, off)), s); }
  SARN_INLINE void load8(const uint8_t* in, __m128& x0, __m128& x1) const {
    const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    x0 = of(sarn::sse::cvtepu8_epi32(q));
    x1 = of(sarn::sse::cvtepu8_epi32(_mm_srli_si128(q, 4)));
  }
  SARN_INLINE void load8(const uint16_t* in, __m128& x0, __m128& x1) const {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    x0 = of(sarn::sse::cvtepu16_epi32(q));
    x1 = of(sarn::sse::cvtepu16_epi32(_mm_srli_si128(q, 8)));
  }
  __m128i off;
  __m128 s;
};

// Codes of one quantization as codes of another in one pass: each value as
// the interface reads it, written by the scale-offset rule (the float lanes,
// the double lanes for groups in doubt).
// Whether x is a normal power of two, and its binary exponent.
inline bool power_of_two(float x, int32_t& e) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  e = int32_t(b >> 23) - 127;
  return (b & 0x807FFFFFu) == 0 && b >= 0x00800000u && b < 0x7F800000u;
}

// Where both steps of a recode are exact: the scale and the reciprocal
// normal powers of two whose product is 2^k with k from -7 to 8, and offsets
// of at most 2^20 and 2^16. The value (q - in_offset) 2^k + offset is then
// exact in floats for every code that is not saturated (for k < 0 its
// numerator m = q - in_offset + offset 2^-k stays below 2^24), so its rint is
// an integer shift, ties to even. k, or false.
inline bool exact_shift(int32_t in_offset, float in_scale, float r, int32_t offset, int32_t& k) {
  int32_t a, b;
  if (!power_of_two(in_scale, a) || !power_of_two(r, b) || a < -100 || a > 100) return false;
  k = a + b;
  return k >= -7 && k <= 8 && in_offset <= (1 << 20) && in_offset >= -(1 << 20) && offset <= (1 << 16) &&
         offset >= -(1 << 16);
}

// The exact shift on 32-bit lanes: m = q - in_offset + offset 2^-k shifted
// right by -k with ties to even, or (q - in_offset) 2^k + offset; the code
// range by the saturating packs.
struct Shift32Lanes {
  Shift32Lanes(int32_t in_offset, int32_t offset, int32_t k)
      : cnt(_mm_cvtsi32_si128(k < 0 ? -k : k)), one(_mm_set1_epi32(1)),
        add(_mm_set1_epi32(k < 0 ? offset * (1 << -k) - in_offset : -in_offset)),
        after(_mm_set1_epi32(k < 0 ? 0 : offset)), half_less_one(_mm_set1_epi32(k < 0 ? (1 << (-k - 1)) - 1 : 0)),
        right(k < 0) {}
  SARN_INLINE __m128i codes(__m128i q) const {
    const __m128i m = _mm_add_epi32(q, add);
    if (right) {
      const __m128i odd = _mm_and_si128(_mm_sra_epi32(m, cnt), one);
      return _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(m, half_less_one), odd), cnt);
    }
    return _mm_add_epi32(_mm_sll_epi32(m, cnt), after);
  }
  __m128i cnt, one, add, after, half_less_one;
  bool right;
};

// The exact shift on 32-bit lanes, eight codes at a time. Returns how many.
template <class E, class S>
SARN_INLINE int32_t recode_by_shifts32(E* out, const S* in, int32_t n, int32_t in_offset, int32_t offset,
                                       int32_t k) {
  const Shift32Lanes f(in_offset, offset, k);
  auto codes = [&](__m128i q) { return f.codes(q); };
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i q0, q1;
    if constexpr (sizeof(S) == 1) {
      const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
      q0 = sarn::sse::cvtepu8_epi32(x);
      q1 = sarn::sse::cvtepu8_epi32(_mm_srli_si128(x, 4));
    } else {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      q0 = sarn::sse::cvtepu16_epi32(x);
      q1 = sarn::sse::cvtepu16_epi32(_mm_srli_si128(x, 8));
    }
    store_codes8(out + i, codes(q0), codes(q1));
  }
  return i;
}

// The shift recode's loop: 16 codes, then 8, at a time; returns how many.
template <class S, class Codes>
SARN_INLINE int32_t recode_shift_loop(uint8_t* out, const S* in, int32_t n, Codes codes) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i q0, q1;
    if constexpr (sizeof(S) == 1) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      q0 = sarn::sse::cvtepu8_epi16(x);
      q1 = sarn::sse::cvtepu8_epi16(_mm_srli_si128(x, 8));
    } else {
      q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(codes(q0), codes(q1)));
  }
  for (; i + 8 <= n; i += 8) {
    __m128i q;
    if constexpr (sizeof(S) == 1) {
      q = sarn::sse::cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    } else {
      q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    }
    const __m128i w = codes(q);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w, w));
  }
  return i;
}

// The 16-bit lanes of the shift into 8-bit codes: m = q + add (or q - sub,
// saturating) shifted right by sh, ties to even, at most 255.
struct Shift16Lanes {
  // Whether it applies (the exact shift with k < 0).
  static bool applies(int32_t in_offset, float in_scale, float r, int32_t offset, int32_t& sh) {
    return exact_shift(in_offset, in_scale, r, offset, sh) && sh < 0;
  }
  Shift16Lanes(int32_t in_offset, int32_t offset, int32_t sh) {
    int32_t k = offset * (1 << sh) - in_offset;
    k = k > 65535 ? 65535 : k < -65535 ? -65535 : k;
    lower = k < 0;
    add = _mm_set1_epi16(static_cast<int16_t>(k > 0 ? k : 0));
    sub = _mm_set1_epi16(static_cast<int16_t>(k < 0 ? -k : 0));
    half_less_one = _mm_set1_epi16(static_cast<int16_t>((1 << (sh - 1)) - 1));
    one = _mm_set1_epi16(1);
    top = _mm_set1_epi16(255);
    cnt = _mm_cvtsi32_si128(sh);
  }
  template <bool Lower>
  SARN_INLINE __m128i codes(__m128i q) const {
    const __m128i m = Lower ? _mm_subs_epu16(q, sub) : _mm_adds_epu16(q, add);
    const __m128i odd = _mm_and_si128(_mm_srl_epi16(m, cnt), one);
    return sarn::sse::min_epu16(_mm_srl_epi16(_mm_adds_epu16(_mm_adds_epu16(m, half_less_one), odd), cnt), top);
  }
  __m128i add, sub, half_less_one, one, top, cnt;
  bool lower;
};

// Codes to 8-bit codes where both steps are exact: the scale and the
// reciprocal powers of two whose product is 2^-s (s from 1 to 7) and offsets
// of at most 2^20 and 2^16. The value (q - in_offset) 2^-s + offset is then
// exact in floats (its numerator m = q - in_offset + offset 2^s stays below
// 2^24), and its rint is m shifted right by s, ties to even. On unsigned
// 16-bit lanes: a sum past 65535 or below 0 saturates, as its code does (255,
// 0). Returns the codes written (a multiple of 8), or 0 where it does not
// apply.
template <class S>
SARN_INLINE int32_t recode_by_shifts(uint8_t* out, const S* in, int32_t n, int32_t in_offset, float in_scale,
                                     float r, int32_t offset) {
  int32_t sh;
  if (!Shift16Lanes::applies(in_offset, in_scale, r, offset, sh)) return 0;
  const Shift16Lanes f(in_offset, offset, -sh);
  if (f.lower) return recode_shift_loop(out, in, n, [&](__m128i q) { return f.codes<true>(q); });
  return recode_shift_loop(out, in, n, [&](__m128i q) { return f.codes<false>(q); });
}

// 8-bit codes to 16-bit codes by the exact right shift (k from -7 to -1) on
// unsigned 16-bit lanes, sixteen codes to a load: with s = -k, m = q -
// in_offset + offset 2^s and E = offset less its lowest bit, the lanes hold
// m - E 2^s + 2^15 + (2^(s-1) - 1), which keeps m's parity above the shift;
// the shift with ties to even then gives rint(m / 2^s) - E + 2^(15-s), and
// the saturating add of E - 2^(15-s) the code range. Applies where every
// lane stays in [0, 65535]; returns the codes written (a multiple of 16).
template <int Sh, bool Lower>
SARN_INLINE int32_t recode_u8_shift16_loop(uint16_t* out, const uint8_t* in, int32_t n, __m128i bias, __m128i c) {
  auto codes = [&](__m128i q) {
    const __m128i m = _mm_add_epi16(q, bias);
    const __m128i t = _mm_add_epi16(m, _mm_and_si128(_mm_srli_epi16(m, Sh), _mm_set1_epi16(1)));
    const __m128i v = _mm_srli_epi16(t, Sh);
    return Lower ? _mm_subs_epu16(v, c) : _mm_adds_epu16(v, c);
  };
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), codes(sarn::sse::cvtepu8_epi16(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), codes(_mm_unpackhi_epi8(x, _mm_setzero_si128())));
  }
  return i;
}

SARN_INLINE int32_t recode_u8_by_shifts16(uint16_t* out, const uint8_t* in, int32_t n, int32_t in_offset,
                                          float in_scale, float r, int32_t offset) {
  int32_t k;
  if (!exact_shift(in_offset, in_scale, r, offset, k) || k >= 0) return 0;
  const int32_t s = -k, odd = offset & 1;
  const int32_t bias = (1 << 15) - in_offset + ((1 << (s - 1)) - 1) + odd * (1 << s);
  if (bias < 0 || bias + 256 > 65535) return 0;
  const int32_t c = (offset - odd) - (1 << (15 - s));
  const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(bias));
  const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c < -65535 ? 65535 : c < 0 ? -c : c > 65535 ? 65535 : c));
  auto run = [&](auto lower) {
    constexpr bool L = decltype(lower)::value;
    switch (s) {
      case 1: return recode_u8_shift16_loop<1, L>(out, in, n, vb, vc);
      case 2: return recode_u8_shift16_loop<2, L>(out, in, n, vb, vc);
      case 3: return recode_u8_shift16_loop<3, L>(out, in, n, vb, vc);
      case 4: return recode_u8_shift16_loop<4, L>(out, in, n, vb, vc);
      case 5: return recode_u8_shift16_loop<5, L>(out, in, n, vb, vc);
      case 6: return recode_u8_shift16_loop<6, L>(out, in, n, vb, vc);
      default: return recode_u8_shift16_loop<7, L>(out, in, n, vb, vc);
    }
  };
  return c < 0 ? run(std::true_type{}) : run(std::false_type{});
}

template <int32_t Hi, class E, class S>
SARN_INLINE void recode(E* out, const S* in, int32_t n, int32_t in_offset, float in_scale, float r,
                        int32_t offset) {
  const float c = static_cast<float>(offset);
  const ValueLanes val(in_offset, in_scale);
  const FloatLanes g(r, c, static_cast<float>(Hi) + 1.0f);
  int32_t i = 0;
  if constexpr (sizeof(E) == 1) i = recode_by_shifts(out, in, n, in_offset, in_scale, r, offset);
  if constexpr (sizeof(E) == 2 && sizeof(S) == 1) i = recode_u8_by_shifts16(out, in, n, in_offset, in_scale, r, offset);
  if (int32_t k; i == 0 && exact_shift(in_offset, in_scale, r, offset, k))
    i = recode_by_shifts32(out, in, n, in_offset, offset, k);
  if (i == 0) {
    if (g.exact) {
      for (; i + 8 <= n; i += 8) {
        __m128 x0, x1;
        val.load8(in + i, x0, x1);
        store_codes8(out + i, g.codes(_mm_add_ps(_mm_mul_ps(x0, g.r), g.c)),
                     g.codes(_mm_add_ps(_mm_mul_ps(x1, g.r), g.c)));
      }
    } else {
      for (; i + 8 <= n; i += 8) {
        __m128 x0, x1;
        val.load8(in + i, x0, x1);
        const __m128 p0 = _mm_mul_ps(x0, g.r), p1 = _mm_mul_ps(x1, g.r);
        const __m128 t0 = _mm_add_ps(p0, g.c), t1 = _mm_add_ps(p1, g.c);
        if (g.doubtful(p0, t0) | g.doubtful(p1, t1)) {
          alignas(16) float x[8];
          _mm_store_ps(x, x0);
          _mm_store_ps(x + 4, x1);
          codes8_by_doubles<Hi>(out + i, x, r, c);
        } else {
          store_codes8(out + i, g.codes(t0), g.codes(t1));
        }
      }
    }
  }
  for (; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(in[i]) - static_cast<uint32_t>(in_offset));
    out[i] = static_cast<E>(scale_offset_code<Hi>(static_cast<float>(d) * in_scale, r, c));
  }
}

// Sixteen 16-bit codes as sixteen 8-bit codes in order, by the recode's lane
// forms: the 16-bit shift, the 32-bit shift, the float lanes where r is a
// power of two, and the float lanes with the groups in doubt through the
// double lanes.
// The 16-bit shift with its count fixed (an immediate, and one register
// fewer on this 8-register image), without the clamp to 255: the words stay
// below 2^15 after a shift by 1 or more, and the byte pack saturates them as
// the clamp does.
template <bool Lower, int Sh>
struct Pairs16Shift16 {
  explicit Pairs16Shift16(const Shift16Lanes& f) : k(Lower ? f.sub : f.add), half_less_one(f.half_less_one) {}
  SARN_INLINE __m128i codes(__m128i q) const {
    const __m128i m = Lower ? _mm_subs_epu16(q, k) : _mm_adds_epu16(q, k);
    const __m128i odd = _mm_and_si128(_mm_srli_epi16(m, Sh), _mm_set1_epi16(1));
    const __m128i t = Sh > 1 ? _mm_adds_epu16(m, half_less_one) : m;
    return _mm_srli_epi16(_mm_adds_epu16(t, odd), Sh);
  }
  SARN_INLINE __m128i operator()(const uint16_t* in) const {
    return _mm_packus_epi16(codes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                            codes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8))));
  }
  __m128i k, half_less_one;
};
struct Pairs16Shift32 {
  const Shift32Lanes& f;
  SARN_INLINE __m128i operator()(const uint16_t* in) const {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
    const __m128i a = f.codes(sarn::sse::cvtepu16_epi32(x)), b = f.codes(sarn::sse::cvtepu16_epi32(_mm_srli_si128(x, 8)));
    const __m128i c = f.codes(sarn::sse::cvtepu16_epi32(y)), d = f.codes(sarn::sse::cvtepu16_epi32(_mm_srli_si128(y, 8)));
    // Signed word packs first, as store_codes8 does.
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }
};
template <bool Exact>
struct Pairs16Floats {
  const ValueLanes& val;
  const FloatLanes& g;
  float r, c;
  SARN_INLINE __m128i operator()(const uint16_t* in) const {
    __m128 x[4];
    val.load8(in, x[0], x[1]);
    val.load8(in + 8, x[2], x[3]);
    __m128 t[4];
    int doubt = 0;
    for (int j = 0; j < 4; ++j) {
      const __m128 p = _mm_mul_ps(x[j], g.r);
      t[j] = _mm_add_ps(p, g.c);
      if constexpr (!Exact) doubt |= g.doubtful(p, t[j]) << (4 * j);
    }
    const __m128i v = _mm_packus_epi16(_mm_packs_epi32(g.codes(t[0]), g.codes(t[1])),
                                       _mm_packs_epi32(g.codes(t[2]), g.codes(t[3])));
    if (Exact || doubt == 0) [[likely]] return v;
    // A group of eight in doubt: its codes by the double lanes.
    alignas(16) uint8_t codes[16];
    alignas(16) float xs[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(codes), v);
    for (int j = 0; j < 4; ++j) _mm_store_ps(xs + 4 * j, x[j]);
    if ((doubt & 0xFF) != 0) codes8_by_doubles<255>(codes, xs, r, c);
    if ((doubt & 0xFF00) != 0) codes8_by_doubles<255>(codes + 8, xs + 8, r, c);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(codes));
  }
};

// The column pairs of 16-bit crouton rows into the columns of 8-bit crouton
// rows: 16 codes (8 depth values of both columns) recoded on the lanes, then
// split into the two columns' runs; depth tails by the scalar rule.
template <class Codes16>
SARN_INLINE void pairs_to_columns(uint8_t* out, int32_t out_row, const uint16_t* in, int32_t in_row, int32_t rows,
                                  int32_t pairs, int32_t n, const Codes16& codes16, int32_t in_offset,
                                  float in_scale, float r, float c) {
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  auto thirty_two = [&](uint8_t* a, const uint16_t* p) {
    const __m128i s0 = _mm_shuffle_epi8(codes16(p), split);
    const __m128i s1 = _mm_shuffle_epi8(codes16(p + 16), split);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_unpacklo_epi64(s0, s1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 32), _mm_unpackhi_epi64(s0, s1));
  };
  if (n == 32) {
    // Whole chunks: both halves of every pair, the loops fixed.
    for (int32_t i = 0; i < rows; ++i) {
      for (int32_t j = 0; j < pairs; ++j) {
        const uint16_t* p = in + i * in_row + 64 * j;
        uint8_t* a = out + i * out_row + 64 * j;
        thirty_two(a, p);
        thirty_two(a + 16, p + 32);
      }
    }
    return;
  }
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < pairs; ++j) {
      const uint16_t* p = in + i * in_row + 64 * j;
      uint8_t* a = out + i * out_row + 64 * j;
      uint8_t* b = a + 32;
      int32_t k = 0;
      for (; k + 16 <= n; k += 16) thirty_two(a + k, p + 2 * k);
      for (; k + 8 <= n; k += 8) {
        const __m128i s0 = _mm_shuffle_epi8(codes16(p + 2 * k), split);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a + k), s0);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(b + k), _mm_srli_si128(s0, 8));
      }
      for (; k < n; ++k) {
        for (int32_t e = 0; e < 2; ++e) {
          const uint32_t q = p[2 * k + e];
          const int32_t d = static_cast<int32_t>(q - static_cast<uint32_t>(in_offset));
          (e == 0 ? a : b)[k] = static_cast<uint8_t>(scale_offset_code<255>(static_cast<float>(d) * in_scale, r, c));
        }
      }
    }
  }
}

template <class S>
SARN_INLINE void code_values(float* out, const S* in, int32_t n, int32_t offset, float scale) {
  const ValueLanes val(offset, scale);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128 x0, x1;
    val.load8(in + i, x0, x1);
    _mm_storeu_ps(out + i, x0);
    _mm_storeu_ps(out + i + 4, x1);
  }
  for (; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(in[i]) - static_cast<uint32_t>(offset));
    out[i] = static_cast<float>(d) * scale;
  }
}

}  // namespace

ZP_API void scale_offset_values_u8(float* out, const uint8_t* in, int32_t n, int32_t offset, float scale) {
  code_values(out, in, n, offset, scale);
}

ZP_API void scale_offset_values_u16(float* out, const uint16_t* in, int32_t n, int32_t offset, float scale) {
  code_values(out, in, n, offset, scale);
}

ZP_API void scale_offset_codes_u16(uint16_t* out, const float* in, int32_t n, float r, int32_t offset) {
  scale_offset_codes<65535>(out, in, n, r, offset);
}

ZP_API void scale_offset_codes_u8(uint8_t* out, const float* in, int32_t n, float r, int32_t offset) {
  scale_offset_codes<255>(out, in, n, r, offset);
}

ZP_API void scale_offset_recode_u8_u8(uint8_t* out, const uint8_t* in, int32_t n, int32_t in_offset, float in_scale,
                                      float r, int32_t offset) {
  recode<255>(out, in, n, in_offset, in_scale, r, offset);
}
ZP_API void scale_offset_recode_u16_u8(uint8_t* out, const uint16_t* in, int32_t n, int32_t in_offset,
                                       float in_scale, float r, int32_t offset) {
  recode<255>(out, in, n, in_offset, in_scale, r, offset);
}
ZP_API void scale_offset_recode_u8_u16(uint16_t* out, const uint8_t* in, int32_t n, int32_t in_offset,
                                       float in_scale, float r, int32_t offset) {
  recode<65535>(out, in, n, in_offset, in_scale, r, offset);
}
ZP_API void scale_offset_recode_u16_u16(uint16_t* out, const uint16_t* in, int32_t n, int32_t in_offset,
                                        float in_scale, float r, int32_t offset) {
  recode<65535>(out, in, n, in_offset, in_scale, r, offset);
}

ZP_API void scale_offset_recode_u16_pairs_u8(uint8_t* out, int32_t out_row, const uint16_t* in, int32_t in_row,
                                             int32_t rows, int32_t pairs, int32_t n, int32_t in_offset,
                                             float in_scale, float r, int32_t offset) {
  if (n > 32) n = 32;
  const float c = static_cast<float>(offset);
  auto run = [&](auto const& codes16) {
    pairs_to_columns(out, out_row, in, in_row, rows, pairs, n, codes16, in_offset, in_scale, r, c);
  };
  // The form the run recode takes for these quantizations (each gives the same codes).
  if (int32_t sh; Shift16Lanes::applies(in_offset, in_scale, r, offset, sh)) {
    const Shift16Lanes f(in_offset, offset, -sh);
    auto with = [&](auto lower) {
      switch (-sh) {
        case 1: run(Pairs16Shift16<decltype(lower)::value, 1>(f)); break;
        case 2: run(Pairs16Shift16<decltype(lower)::value, 2>(f)); break;
        case 3: run(Pairs16Shift16<decltype(lower)::value, 3>(f)); break;
        case 4: run(Pairs16Shift16<decltype(lower)::value, 4>(f)); break;
        case 5: run(Pairs16Shift16<decltype(lower)::value, 5>(f)); break;
        case 6: run(Pairs16Shift16<decltype(lower)::value, 6>(f)); break;
        default: run(Pairs16Shift16<decltype(lower)::value, 7>(f)); break;
      }
    };
    if (f.lower) {
      with(std::true_type{});
    } else {
      with(std::false_type{});
    }
  } else if (int32_t k; exact_shift(in_offset, in_scale, r, offset, k)) {
    const Shift32Lanes f(in_offset, offset, k);
    run(Pairs16Shift32{f});
  } else {
    const ValueLanes val(in_offset, in_scale);
    const FloatLanes g(r, c, 256.0f);
    if (g.exact) {
      run(Pairs16Floats<true>{val, g, r, c});
    } else {
      run(Pairs16Floats<false>{val, g, r, c});
    }
  }
}

ZP_API void scale_offset_codes_u8_runs(uint8_t* out, int32_t out_run, const float* in, int32_t in_run, int32_t runs,
                                       int32_t n, float r, int32_t offset) {
  const float c = static_cast<float>(offset);
  const FloatLanes g(r, c, 256.0f);
  for (int32_t j = 0; j < runs; ++j) codes_run<255>(g, out + j * out_run, in + j * in_run, n, r, c);
}

ZP_API void scale_offset_codes_u8_chunks(void* const* chunks, int32_t at, int32_t first, const float* in,
                                         int32_t in_run, int32_t cols, int32_t n, float r, int32_t offset) {
  const float c = static_cast<float>(offset);
  const FloatLanes g(r, c, 256.0f);
  // 32 codes of each column into one chunk, the loop fixed (the exact lanes as codes_run takes them).
  auto whole = [&](uint8_t* o, const float* p) {
    if (g.exact) {
      for (int32_t j = 0; j < cols; ++j, o += 32, p += in_run) {
        codes16_u8(g, o, p);
        codes16_u8(g, o + 16, p + 16);
      }
    } else {
      for (int32_t j = 0; j < cols; ++j, o += 32, p += in_run) codes_run<255>(g, o, p, 32, r, c);
    }
  };
  // The depth by chunks: up to the first chunk's end, then 32 at a time.
  int32_t k = 0;
  for (int32_t q = 0; k < n; ++q) {
    const int32_t start = q == 0 ? first : 0, m = n - k < 32 - start ? n - k : 32 - start;
    uint8_t* o = static_cast<uint8_t*>(chunks[q]) + at + start;
    if (m == 32) {
      whole(o, in + k);
    } else {
      const float* p = in + k;
      for (int32_t j = 0; j < cols; ++j, o += 32, p += in_run) codes_run<255>(g, o, p, m, r, c);
    }
    k += m;
  }
}
