// Float16 crouton elementwise kernels. Each step's result is its exact value
// rounded once to half.
#include <cstdint>

#include "fp16_elementwise.h"
#include "kernels/sarn_vec.h"
#include "kernels/sse_forms.h"

using namespace sarn;

namespace {

constexpr uint32_t kBlockHalves = kBlockBytes / 2;
constexpr uint16_t kMinusOne = 0xBC00, kSixth = 0x3155, kThree = 0x4200, kSix = 0x4600;

// Eight halves at a time. The sum or difference of two halves rounded once to
// single precision, then to half, is the exactly rounded half (24 >= 2 x 11 + 1
// bits, and a sum below 2^-14 is a multiple of 2^-24 that single precision holds
// exactly), so the lanes widen by integer steps, add in single precision and
// narrow.
namespace lanes {

SARN_INLINE __m128i splat(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }

SARN_INLINE __m128i max_epi32(__m128i a, __m128i b) {
#if defined(__SSE4_1__)
  return _mm_max_epi32(a, b);
#else
  const __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
#endif
}

// Any lane of a0, a1, b0 or b1 of exponent 30 or 31: below that, finite halves
// of magnitude at most 32752 whose sums stay within 65504.
SARN_INLINE bool any_exponent_30(__m128i a0, __m128i a1, __m128i b0, __m128i b1) {
  const __m128i mag = splat(0x7FFF);
  const __m128i m = _mm_max_epi16(_mm_max_epi16(_mm_and_si128(a0, mag), _mm_and_si128(b0, mag)),
                                  _mm_max_epi16(_mm_and_si128(a1, mag), _mm_and_si128(b1, mag)));
  return _mm_movemask_epi8(_mm_cmpgt_epi16(m, splat(0x77FF))) != 0;
}

// Finite halves as singles of 2^-112 times their value: the sign, exponent and
// fraction moved up 13 bits, subnormals becoming subnormal singles.
SARN_INLINE void widen_scaled(__m128i h, __m128& lo, __m128& hi) {
  const __m128i top = _mm_and_si128(_mm_srai_epi16(h, 3), splat(0x8FFF)), bot = _mm_slli_epi16(h, 13);
  lo = _mm_castsi128_ps(_mm_unpacklo_epi16(bot, top));
  hi = _mm_castsi128_ps(_mm_unpackhi_epi16(bot, top));
}

// The scaled sum's bits rounded to a multiple of 2^13, nearest even: 0xFFF
// added, and one more where bit 13 (the half's last place) is set (the
// compare's -1 taken away, which spares a shift).
SARN_INLINE __m128i round_scaled(__m128i y) {
  const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(y, _mm_set1_epi32(0x2000)), _mm_set1_epi32(0x2000));
  return _mm_sub_epi32(_mm_add_epi32(y, _mm_set1_epi32(0xFFF)), odd);
}

// The scaled sum back to half bits, nearest even on the bits: the exponent is
// already the half's, a subnormal single's units are 2^13 subnormal half
// units, and a carry may reach the exponent (not beyond 0x7BFF: no lane
// overflows). The sign bit takes no carry and lands at bit 18, which the
// multiply-add moves to bit 15 beside the magnitude.
SARN_INLINE __m128i narrow_scaled_bits(__m128 r) {
  const __m128i n = _mm_srli_epi32(round_scaled(_mm_castps_si128(r)), 13);
  return _mm_madd_epi16(n, _mm_set1_epi32(0x20000001));
}
SARN_INLINE __m128i narrow_scaled(__m128 lo, __m128 hi) {
  return sse::packus_epi32(narrow_scaled_bits(lo), narrow_scaled_bits(hi));
}

// Every pattern: the exponent rebiased in the upper halfword (by 112, 224 for
// exponent 31); exponent 0 reads as 2^-14 + m 2^-24, from which 2^-14 is taken
// exactly; the sign put on last so that -0 stays -0.
SARN_INLINE void widen_any(__m128i h, __m128& lo, __m128& hi) {
  const __m128i e = _mm_and_si128(h, splat(0x7C00));
  const __m128i inf = _mm_cmpeq_epi16(e, splat(0x7C00)), sub = _mm_cmpeq_epi16(e, _mm_setzero_si128());
  const __m128i bias = _mm_or_si128(_mm_and_si128(inf, splat(0x3800)), _mm_and_si128(sub, splat(0x0080)));
  const __m128i top =
      _mm_add_epi16(_mm_and_si128(_mm_srli_epi16(h, 3), splat(0x0FFF)), _mm_add_epi16(bias, splat(0x3800)));
  const __m128i bot = _mm_slli_epi16(h, 13), z = _mm_setzero_si128();
  const __m128i c = _mm_and_si128(sub, splat(0x3880)), sign = _mm_and_si128(h, splat(0x8000));
  lo = _mm_sub_ps(_mm_castsi128_ps(_mm_unpacklo_epi16(bot, top)), _mm_castsi128_ps(_mm_unpacklo_epi16(z, c)));
  hi = _mm_sub_ps(_mm_castsi128_ps(_mm_unpackhi_epi16(bot, top)), _mm_castsi128_ps(_mm_unpackhi_epi16(z, c)));
  lo = _mm_or_ps(lo, _mm_castsi128_ps(_mm_unpacklo_epi16(z, sign)));
  hi = _mm_or_ps(hi, _mm_castsi128_ps(_mm_unpackhi_epi16(z, sign)));
}

// |r| to half bits in 32-bit lanes, nearest even. Adding c = 2^(e + 13), e the
// exponent of |r| but at least -14, leaves a sum whose last place is the
// half's last place at e, so the one rounding of the add is the half's; the
// sum's fraction bits less c's are then the half's 1 + fraction (or its
// subnormal units), up to 2048 where the rounding carries into the exponent.
// 2^16 and above give at least 0x8000 (the caller clamps to infinity), with e
// held at 16 for the larger ones and infinity.
SARN_INLINE __m128i narrow_abs(__m128 r) {
  const __m128i a = _mm_and_si128(_mm_castps_si128(r), _mm_set1_epi32(0x7FFFFFFF));
  __m128i e = max_epi32(_mm_and_si128(a, _mm_set1_epi32(0x7F800000)), _mm_set1_epi32(0x38800000));
  e = sse::min_epi32(e, _mm_set1_epi32(0x47800000));
  const __m128i c = _mm_add_epi32(e, _mm_set1_epi32(13 << 23));
  const __m128i m = _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(c))), c);
  return _mm_add_epi32(m, _mm_srli_epi32(_mm_sub_epi32(e, _mm_set1_epi32(0x38800000)), 13));
}

// Two vectors of non-NaN floats to eight halves: overflow to infinity by the
// saturating pack and a clamp at 0x7C00, the sign from each float's top bit.
SARN_INLINE __m128i narrow(__m128 lo, __m128 hi) {
  const __m128i m = _mm_min_epi16(_mm_packs_epi32(narrow_abs(lo), narrow_abs(hi)), splat(0x7C00));
  const __m128i sign =
      _mm_packs_epi32(_mm_srai_epi32(_mm_castps_si128(lo), 16), _mm_srai_epi32(_mm_castps_si128(hi), 16));
  return _mm_or_si128(m, _mm_and_si128(sign, splat(0x8000)));
}

// NaN lanes of the float results take nan_of(a, b).
SARN_INLINE __m128i with_nans(__m128i out, __m128 lo, __m128 hi, __m128i a, __m128i b) {
  const __m128i nan =
      _mm_packs_epi32(_mm_castps_si128(_mm_cmpunord_ps(lo, lo)), _mm_castps_si128(_mm_cmpunord_ps(hi, hi)));
  if (_mm_movemask_epi8(nan) == 0) return out;
  const __m128i na = _mm_cmpgt_epi16(_mm_and_si128(a, splat(0x7FFF)), splat(0x7C00));
  const __m128i nb = _mm_cmpgt_epi16(_mm_and_si128(b, splat(0x7FFF)), splat(0x7C00));
  __m128i v = sse::blendv_epi8(splat(0x7E00), _mm_or_si128(b, splat(0x0200)), nb);
  v = sse::blendv_epi8(v, _mm_or_si128(a, splat(0x0200)), na);
  return sse::blendv_epi8(out, v, nan);
}

template <bool Add>
SARN_INLINE __m128 op(__m128 x, __m128 y) {
  return Add ? _mm_add_ps(x, y) : _mm_sub_ps(x, y);
}

// max(x, 0) on half bits: x where it is above zero (not -0, not NaN), else +0.
SARN_INLINE __m128i relu(__m128i x) {
  return _mm_and_si128(x, _mm_and_si128(_mm_cmpgt_epi16(x, _mm_setzero_si128()), _mm_cmpgt_epi16(splat(0x7C01), x)));
}

// Every pattern, in the unscaled form that forms no subnormal single, NaN
// lanes by the first-NaN rule; 16 halves.
template <bool Add, bool Relu>
__attribute__((noinline)) void addsub_any(uint8_t* d, const uint8_t* sa, const uint8_t* sb) {
  for (uint32_t k = 0; k < 32; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + k));
    __m128 a0, a1, b0, b1;
    widen_any(a, a0, a1);
    widen_any(b, b0, b1);
    const __m128 r0 = op<Add>(a0, b0), r1 = op<Add>(a1, b1);
    const __m128i r = with_nans(narrow(r0, r1), r0, r1, a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), Relu ? relu(r) : r);
  }
}

// The scaled sum of two halves below exponent 30 to half bits by the split
// c - (c - r), c = r (2^13 + 1): r's significand cut to its top 11 bits,
// nearest even, which is round_scaled's result with the unit in its default
// rounding (every such sum; one in the subnormal range is already a half).
// One step fewer than round_scaled.
SARN_INLINE __m128i narrow_split_bits(__m128 r) {
  const __m128 c = _mm_mul_ps(r, _mm_set1_ps(8193.0f));
  const __m128i n = _mm_srli_epi32(_mm_castps_si128(_mm_sub_ps(c, _mm_sub_ps(c, r))), 13);
  return _mm_madd_epi16(n, _mm_set1_epi32(0x20000001));
}
SARN_INLINE __m128i narrow_split(__m128 lo, __m128 hi) {
  return sse::packus_epi32(narrow_split_bits(lo), narrow_split_bits(hi));
}

// Halves below 32768, scaled: subnormal singles in and out, exact where the
// unit keeps them (no flush to zero, no denormals read as zero). Split: the
// unit rounds to nearest, and the sums are narrowed by the split.
template <bool Add, bool Relu, bool Split>
SARN_INLINE __m128i addsub_scaled(__m128i a, __m128i b) {
  __m128 a0, a1, b0, b1;
  widen_scaled(a, a0, a1);
  widen_scaled(b, b0, b1);
  const __m128 s0 = op<Add>(a0, b0), s1 = op<Add>(a1, b1);
  const __m128i r = Split ? narrow_split(s0, s1) : narrow_scaled(s0, s1);
  return Relu ? relu(r) : r;
}

// The scaled sum of any halves to half bits: magnitudes from 65520 on (the
// rounded bits reach exponent 31 or beyond) clamp to infinity. Exponent-31
// operands read as finite here; the caller replaces those lanes. Finite
// operands stay below 2^17, so the shifted bits hold the magnitude in their
// low halfword (clamped there, unsigned) and the sign alone above it.
SARN_INLINE __m128i narrow_scaled_clamped_bits(__m128 r) {
  const __m128i n = _mm_srli_epi32(round_scaled(_mm_castps_si128(r)), 13);
  return _mm_madd_epi16(sse::min_epu16(n, _mm_set1_epi32(int(0xFFFF7C00))), _mm_set1_epi32(0x20000001));
}

// Lanes with an infinite or NaN operand: the first NaN quieted, else
// infinities of opposite signs give 0x7E00 and one infinity gives itself.
template <bool Add>
SARN_INLINE __m128i with_specials(__m128i r, __m128i a, __m128i b) {
  const __m128i ma = _mm_and_si128(a, splat(0x7FFF)), mb = _mm_and_si128(b, splat(0x7FFF));
  const __m128i a31 = _mm_cmpgt_epi16(ma, splat(0x7BFF)), b31 = _mm_cmpgt_epi16(mb, splat(0x7BFF));
  if (_mm_movemask_epi8(_mm_or_si128(a31, b31)) == 0) return r;
  const __m128i bs = Add ? b : _mm_xor_si128(b, splat(0x8000));
  r = sse::blendv_epi8(r, bs, b31);
  r = sse::blendv_epi8(r, a, a31);
  r = sse::blendv_epi8(r, splat(0x7E00), _mm_andnot_si128(_mm_cmpeq_epi16(a, bs), _mm_and_si128(a31, b31)));
  r = sse::blendv_epi8(r, _mm_or_si128(b, splat(0x0200)), _mm_cmpgt_epi16(mb, splat(0x7C00)));
  return sse::blendv_epi8(r, _mm_or_si128(a, splat(0x0200)), _mm_cmpgt_epi16(ma, splat(0x7C00)));
}

// 16 halves of any pattern in the scaled form (unit without flush or
// denormals-as-zero): the sums clamped, then the exponent-31 lanes replaced.
template <bool Add, bool Relu>
__attribute__((noinline)) void addsub_wide(uint8_t* d, const uint8_t* sa, const uint8_t* sb) {
  for (uint32_t k = 0; k < 32; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + k));
    __m128 a0, a1, b0, b1;
    widen_scaled(a, a0, a1);
    widen_scaled(b, b0, b1);
    const __m128i n =
        sse::packus_epi32(narrow_scaled_clamped_bits(op<Add>(a0, b0)), narrow_scaled_clamped_bits(op<Add>(a1, b1)));
    const __m128i r = with_specials<Add>(n, a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), Relu ? relu(r) : r);
  }
}

// n bytes, a multiple of 32. Scaled: 32 bytes whose halves all lie below
// exponent 30 (no NaN and no overflow can arise) take the plain scaled form,
// others the wide one.
template <bool Add, bool Relu, bool Scaled, bool Split = false>
SARN_INLINE void addsub_run(uint8_t* d, const uint8_t* sa, const uint8_t* sb, uint32_t n) {
  if (!Scaled) {
    for (uint32_t e = 0; e < n; e += 32) addsub_any<Add, Relu>(d + e, sa + e, sb + e);
    return;
  }
  for (uint32_t e = 0; e < n; e += 32) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + e));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + e + 16));
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + e));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + e + 16));
    if (any_exponent_30(x0, x1, y0, y1)) {
      addsub_wide<Add, Relu>(d + e, sa + e, sb + e);
      continue;
    }
    const __m128i r0 = addsub_scaled<Add, Relu, Split>(x0, y0), r1 = addsub_scaled<Add, Relu, Split>(x1, y1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e + 16), r1);
  }
}

template <bool Add, bool Relu, bool Scaled, bool Split>
void addsub_blocks(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b, int32_t nblocks) {
  for (int32_t i = 0; i < nblocks; ++i)
    addsub_run<Add, Relu, Scaled, Split>(reinterpret_cast<uint8_t*>(out[i]), reinterpret_cast<const uint8_t*>(a[i]),
                                         reinterpret_cast<const uint8_t*>(b[i]), kBlockBytes);
}

constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040, kRoundingMode = 0x6000;

// The forms the unit's modes allow: without flushes the scaled one, by the
// split where it rounds to nearest.
enum class Form { kAny, kScaled, kSplit };
inline Form form_of(unsigned csr) {
  if (csr & (kFlushToZero | kDenormalsAreZero)) return Form::kAny;
  return (csr & kRoundingMode) != 0 ? Form::kScaled : Form::kSplit;
}

template <bool Add, bool Relu>
void addsub_blocks(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b, int32_t nblocks) {
  switch (form_of(_mm_getcsr())) {
    case Form::kAny:
      return addsub_blocks<Add, Relu, false, false>(out, a, b, nblocks);
    case Form::kScaled:
      return addsub_blocks<Add, Relu, true, false>(out, a, b, nblocks);
    case Form::kSplit:
      return addsub_blocks<Add, Relu, true, true>(out, a, b, nblocks);
  }
}

template <bool Add, bool Relu>
void addsub_lanes_run(uint8_t* d, const uint8_t* sa, const uint8_t* sb, uint32_t n) {
  switch (form_of(_mm_getcsr())) {
    case Form::kAny:
      return addsub_run<Add, Relu, false>(d, sa, sb, n);
    case Form::kScaled:
      return addsub_run<Add, Relu, true>(d, sa, sb, n);
    case Form::kSplit:
      return addsub_run<Add, Relu, true, true>(d, sa, sb, n);
  }
}

template <bool Relu>
void addsub_lanes(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t k) {
  auto* d = reinterpret_cast<uint8_t*>(out);
  const auto* sa = reinterpret_cast<const uint8_t*>(a);
  const auto* sb = reinterpret_cast<const uint8_t*>(b);
  if ((k & 0xFFFF) == kMinusOne)
    addsub_lanes_run<true, Relu>(d, sa, sb, 2 * n);
  else
    addsub_lanes_run<false, Relu>(d, sa, sb, 2 * n);
}

// b's halves in the scaled form, made once for a tile the walk holds (bit
// moves only, so any unit mode); true when one of them has exponent 30 or 31.
bool widen_held(uint32_t* wide, const uint16_t* b, uint32_t n) {
  __m128i big = _mm_setzero_si128();
  for (uint32_t e = 0; e < n; e += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + e));
    big = _mm_or_si128(big, _mm_cmpgt_epi16(_mm_and_si128(h, splat(0x7FFF)), splat(0x77FF)));
    __m128 lo, hi;
    widen_scaled(h, lo, hi);
    _mm_storeu_ps(reinterpret_cast<float*>(wide + e), lo);
    _mm_storeu_ps(reinterpret_cast<float*>(wide + e + 4), hi);
  }
  return _mm_movemask_epi8(big) != 0;
}

template <bool Aligned>
SARN_INLINE __m128 load_wide(const float* w) {
  return Aligned ? _mm_load_ps(w) : _mm_loadu_ps(w);
}

// addsub_wide for a's 16 halves x0, x1 with b widened and below exponent 30:
// only a can be infinite or NaN, and such a lane gives a, a NaN quieted.
template <bool Add, bool Relu, bool Aligned>
__attribute__((noinline)) void addsub_held_wide(uint8_t* d, __m128i x0, __m128i x1, const float* w) {
  for (uint32_t k = 0; k < 2; ++k, w += 8) {
    const __m128i x = k == 0 ? x0 : x1;
    __m128 a0, a1;
    widen_scaled(x, a0, a1);
    __m128i r = sse::packus_epi32(narrow_scaled_clamped_bits(op<Add>(a0, load_wide<Aligned>(w))),
                                  narrow_scaled_clamped_bits(op<Add>(a1, load_wide<Aligned>(w + 4))));
    const __m128i ma = _mm_and_si128(x, splat(0x7FFF)), a31 = _mm_cmpgt_epi16(ma, splat(0x7BFF));
    if (_mm_movemask_epi8(a31) != 0)
      r = sse::blendv_epi8(r, _mm_or_si128(x, _mm_and_si128(_mm_cmpgt_epi16(ma, splat(0x7C00)), splat(0x0200))), a31);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * k), Relu ? relu(r) : r);
  }
}

// addsub_run's scaled form with b already widened and below exponent 30: the
// check and the widening are left to a alone. Aligned: wide on 16 bytes, its
// loads folded into the sums.
template <bool Add, bool Relu, bool Aligned>
SARN_INLINE void addsub_held_run(uint8_t* d, const uint8_t* sa, const uint32_t* wide, uint32_t n) {
  const auto* w = reinterpret_cast<const float*>(wide);
  for (uint32_t e = 0; e < n; e += 32, w += 16) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + e));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + e + 16));
    const __m128i mag = splat(0x7FFF);
    const __m128i m = _mm_max_epi16(_mm_and_si128(x0, mag), _mm_and_si128(x1, mag));
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(m, splat(0x77FF))) != 0) {
      addsub_held_wide<Add, Relu, Aligned>(d + e, x0, x1, w);
      continue;
    }
    __m128 a0, a1, a2, a3;
    widen_scaled(x0, a0, a1);
    widen_scaled(x1, a2, a3);
    __m128i r0 = narrow_split(op<Add>(a0, load_wide<Aligned>(w)), op<Add>(a1, load_wide<Aligned>(w + 4)));
    __m128i r1 = narrow_split(op<Add>(a2, load_wide<Aligned>(w + 8)), op<Add>(a3, load_wide<Aligned>(w + 12)));
    if (Relu) r0 = relu(r0), r1 = relu(r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e + 16), r1);
  }
}

template <bool Add, bool Relu>
SARN_INLINE void addsub_held_run(uint8_t* d, const uint8_t* sa, const uint32_t* wide, uint32_t n) {
  if ((reinterpret_cast<uintptr_t>(wide) & 15) == 0)
    addsub_held_run<Add, Relu, true>(d, sa, wide, n);
  else
    addsub_held_run<Add, Relu, false>(d, sa, wide, n);
}

template <bool Relu>
void addsub_held_lanes(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint32_t* wide, uint32_t big,
                       uint32_t n, uint32_t k) {
  // The held form narrows by the split: the unit must round to nearest.
  if (big != 0 || (_mm_getcsr() & (kFlushToZero | kDenormalsAreZero | kRoundingMode)) != 0) {
    addsub_lanes<Relu>(out, a, b, n, k);
    return;
  }
  auto* d = reinterpret_cast<uint8_t*>(out);
  const auto* sa = reinterpret_cast<const uint8_t*>(a);
  if ((k & 0xFFFF) == kMinusOne)
    addsub_held_run<true, Relu>(d, sa, wide, 2 * n);
  else
    addsub_held_run<false, Relu>(d, sa, wide, 2 * n);
}

// Products of two halves are exact in single precision (22 bits, 2^-48 to
// 2^32), so one rounding to half.
void mul_blocks(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b, int32_t nblocks) {
  for (int32_t i = 0; i < nblocks; ++i) {
    const auto* sa = reinterpret_cast<const uint8_t*>(a[i]);
    const auto* sb = reinterpret_cast<const uint8_t*>(b[i]);
    auto* d = reinterpret_cast<uint8_t*>(out[i]);
    for (uint32_t e = 0; e < kBlockBytes; e += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + e));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + e));
      __m128 x0, x1, y0, y1;
      widen_any(x, x0, x1);
      widen_any(y, y0, y1);
      const __m128 r0 = _mm_mul_ps(x0, y0), r1 = _mm_mul_ps(x1, y1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), with_nans(narrow(r0, r1), r0, r1, x, y));
    }
  }
}

// max(a - b k, 0) in single precision: b k exact, the difference rounded once
// to single, then to half; NaN and non-positive differences give +0.
void sub_times_k_relu_blocks(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                            int32_t nblocks, uint16_t k) {
  __m128 kf0, kf1;
  widen_any(splat(k), kf0, kf1);
  for (int32_t i = 0; i < nblocks; ++i) {
    const auto* sa = reinterpret_cast<const uint8_t*>(a[i]);
    const auto* sb = reinterpret_cast<const uint8_t*>(b[i]);
    auto* d = reinterpret_cast<uint8_t*>(out[i]);
    for (uint32_t e = 0; e < kBlockBytes; e += 16) {
      __m128 x0, x1, y0, y1;
      widen_any(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sa + e)), x0, x1);
      widen_any(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + e)), y0, y1);
      const __m128 r0 = _mm_sub_ps(x0, _mm_mul_ps(y0, kf0)), r1 = _mm_sub_ps(x1, _mm_mul_ps(y1, kf1));
      const __m128i pos = _mm_packs_epi32(_mm_castps_si128(_mm_cmpgt_ps(r0, _mm_setzero_ps())),
                                          _mm_castps_si128(_mm_cmpgt_ps(r1, _mm_setzero_ps())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), _mm_and_si128(narrow(r0, r1), pos));
    }
  }
}

// Half bits as 16-bit integers in the order of their values, -0 as +0 (NaNs
// give some value: the callers mask them).
SARN_INLINE __m128i order_key(__m128i h) {
  const __m128i s = _mm_srai_epi16(h, 15), m = _mm_and_si128(h, splat(0x7FFF));
  return _mm_sub_epi16(_mm_xor_si128(m, s), s);
}
SARN_INLINE __m128i nan_lanes(__m128i h) { return _mm_cmpgt_epi16(_mm_and_si128(h, splat(0x7FFF)), splat(0x7C00)); }

// max and min by comparison, eight halves: the first operand only where it
// compares beyond the second (never with a NaN on either side).
SARN_INLINE __m128i max8(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi16(order_key(a), order_key(b));
  return sse::blendv_epi8(b, a, _mm_andnot_si128(_mm_or_si128(nan_lanes(a), nan_lanes(b)), gt));
}
SARN_INLINE __m128i min8(__m128i a, __m128i b) {
  const __m128i lt = _mm_cmpgt_epi16(order_key(b), order_key(a));
  return sse::blendv_epi8(b, a, _mm_andnot_si128(_mm_or_si128(nan_lanes(a), nan_lanes(b)), lt));
}

// Sums and products of eight halves of any pattern, rounded once, in the
// unscaled form (no subnormal single, so any unit mode), NaNs by the
// first-NaN rule.
SARN_INLINE __m128i add8(__m128i x, __m128i y) {
  __m128 x0, x1, y0, y1;
  widen_any(x, x0, x1);
  widen_any(y, y0, y1);
  const __m128 r0 = _mm_add_ps(x0, y0), r1 = _mm_add_ps(x1, y1);
  return with_nans(narrow(r0, r1), r0, r1, x, y);
}
SARN_INLINE __m128i mul8(__m128i x, __m128i y) {
  __m128 x0, x1, y0, y1;
  widen_any(x, x0, x1);
  widen_any(y, y0, y1);
  const __m128 r0 = _mm_mul_ps(x0, y0), r1 = _mm_mul_ps(x1, y1);
  return with_nans(narrow(r0, r1), r0, r1, x, y);
}

// Every block's halves through f, eight at a time.
template <typename F>
SARN_INLINE void each_block8(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks, F f) {
  for (int32_t i = 0; i < nblocks; ++i) {
    const auto* s = reinterpret_cast<const uint8_t*>(in[i]);
    auto* d = reinterpret_cast<uint8_t*>(out[i]);
    for (uint32_t e = 0; e < kBlockBytes; e += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), f(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + e))));
  }
}

// x where it is above zero (not -0, not NaN), else x alpha.
SARN_INLINE __m128i prelu8(__m128i x, __m128i alpha) {
  const __m128i pos = _mm_and_si128(_mm_cmpgt_epi16(x, _mm_setzero_si128()), _mm_cmpgt_epi16(splat(0x7C01), x));
  return sse::blendv_epi8(mul8(x, alpha), x, pos);
}

}  // namespace lanes

}  // namespace

ZP_API void addsub_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                int32_t nblocks, uint32_t k) {
  if ((k & 0xFFFF) == kMinusOne)
    lanes::addsub_blocks<true, false>(out, a, b, nblocks);
  else
    lanes::addsub_blocks<false, false>(out, a, b, nblocks);
}

ZP_API void addsub_fp16_lanes(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t k) {
  lanes::addsub_lanes<false>(out, a, b, n, k);
}

ZP_API void addsub_relu_fp16_lanes(uint16_t* out, const uint16_t* a, const uint16_t* b, uint32_t n, uint32_t k) {
  lanes::addsub_lanes<true>(out, a, b, n, k);
}

ZP_API uint32_t widen_fp16_held(uint32_t* wide, const uint16_t* b, uint32_t n) {
  return lanes::widen_held(wide, b, n) ? 1 : 0;
}

ZP_API void addsub_fp16_lanes_held(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint32_t* wide,
                                   uint32_t big, uint32_t n, uint32_t k) {
  lanes::addsub_held_lanes<false>(out, a, b, wide, big, n, k);
}

ZP_API void addsub_relu_fp16_lanes_held(uint16_t* out, const uint16_t* a, const uint16_t* b, const uint32_t* wide,
                                        uint32_t big, uint32_t n, uint32_t k) {
  lanes::addsub_held_lanes<true>(out, a, b, wide, big, n, k);
}

ZP_API void addsub_relu_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                     int32_t nblocks, uint32_t k) {
  lanes::sub_times_k_relu_blocks(out, a, b, nblocks, static_cast<uint16_t>(k));
}

ZP_API void addsub_relu_fp16_crouton_v81(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                                         int32_t nblocks, uint32_t k) {
  if ((k & 0xFFFF) == kMinusOne)
    lanes::addsub_blocks<true, true>(out, a, b, nblocks);
  else
    lanes::addsub_blocks<false, true>(out, a, b, nblocks);
}

ZP_API void mul_fp16_crouton(uint16_t* const* out, const uint16_t* const* a, const uint16_t* const* b,
                             int32_t nblocks) {
  lanes::mul_blocks(out, a, b, nblocks);
}

ZP_API void hard_swish_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks) {
  using namespace lanes;
  each_block8(out, in, nblocks, [](__m128i x) {
    const __m128i gate = min8(max8(add8(x, splat(kThree)), _mm_setzero_si128()), splat(kSix));
    return mul8(mul8(x, splat(kSixth)), gate);
  });
}

ZP_API void prelu_crouton_scalar_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks,
                                            uint32_t alpha) {
  const __m128i al = lanes::splat(static_cast<uint16_t>(alpha));
  lanes::each_block8(out, in, nblocks, [al](__m128i x) { return lanes::prelu8(x, al); });
}

ZP_API void prelu_crouton_d(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint16_t* slopes) {
  const auto* otab = reinterpret_cast<uint16_t* const*>(static_cast<uintptr_t>(out->blocks));
  const auto* itab = reinterpret_cast<const uint16_t* const*>(static_cast<uintptr_t>(in->blocks));
  const uint32_t rblocks = (in->height + 7) / 8, cblocks = (in->width + 3) / 4, chunks = (in->depth + 31) / 32;
  for (uint32_t ch = 0; ch < chunks; ++ch) {
    // Each slope repeated for the two width positions of a vector.
    uint16_t al[64];
    for (uint32_t k = 0; k < 32; ++k) al[2 * k] = al[2 * k + 1] = 32 * ch + k < in->depth ? slopes[32 * ch + k] : 0;
    for (uint32_t rb = 0; rb < rblocks; ++rb)
      for (uint32_t cb = 0; cb < cblocks; ++cb) {
        const uint16_t* s = itab[rb * in->row_blocks + cb * in->depth_blocks + ch];
        uint16_t* d = otab[rb * out->row_blocks + cb * out->depth_blocks + ch];
        for (uint32_t e = 0; e < kBlockHalves; e += 8) {
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + e));
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(al + e % 64));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), lanes::prelu8(x, a));
        }
      }
  }
}

ZP_API void relu_minmax_fp16_block(uint16_t* const* out, const uint16_t* const* in, int32_t nblocks,
                                   uint32_t bounds) {
  const __m128i lo = lanes::splat(static_cast<uint16_t>(bounds));
  const __m128i hi = lanes::splat(static_cast<uint16_t>(bounds >> 16));
  lanes::each_block8(out, in, nblocks, [lo, hi](__m128i x) { return lanes::min8(lanes::max8(x, lo), hi); });
}
