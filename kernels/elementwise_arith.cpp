// Elementwise arithmetic kernels: one integer formula per family (see
// elementwise_kernels.h), applied over flat arrays or crouton blocks. Each
// vector is worked as a plain loop over its lanes, which the compiler maps to
// SSE; nothing outside the stated vectors or the n elements is written.
#include <emmintrin.h>
#include <tmmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "elementwise_kernels.h"
#include "kernels/sarn_vec.h"

namespace {

using sarn::saturate;

constexpr unsigned kVec = sarn::kVectorBytes;  // 128
constexpr unsigned kBlockVectors = 16;

SARN_INLINE int64_t rshift(int64_t x, uint32_t s) {
  s &= 63;
  return s == 0 ? x : (x + (int64_t{1} << (s - 1))) >> s;
}

// ---- 8-bit weighted add ----

// Worked in 32-bit lanes throughout (the values never need more), so that
// the loops vectorize.
struct AddU8 {
  int32_t a_lo, b_lo, a_hi, b_hi, bias;
  int32_t round;  // 2^(s-1), or 0 for s = 0
  uint32_t s;

  static AddU8 make(uint8_t alo, uint8_t blo, int8_t ahi, int8_t bhi, int32_t s, int32_t bias) {
    // The shift word is taken whole (unsigned): from 17 up the rounding
    // shift leaves 0 of every 16-bit x, as 17 does, so larger words are held
    // at 17, a shift every form takes.
    const uint32_t w = static_cast<uint32_t>(s), sh = w > 17 ? 17u : w;
    return {alo, blo, ahi, bhi, static_cast<int16_t>(bias), sh == 0 ? 0 : int32_t{1} << (sh - 1), sh};
  }
  static AddU8 whole(int32_t A, int32_t B, int32_t s, int32_t bias) {
    return make(static_cast<uint8_t>(A & 127), static_cast<uint8_t>(B & 127), static_cast<int8_t>((A >> 7) & 0xFF),
                static_cast<int8_t>((B >> 7) & 0xFF), s, bias);
  }
  static AddU8 packed(uint32_t lo, uint32_t hi, int32_t s, int32_t bias) {
    return make(static_cast<uint8_t>(lo), static_cast<uint8_t>(lo >> 8), static_cast<int8_t>(hi),
                static_cast<int8_t>(hi >> 8), s, bias);
  }
  SARN_INLINE uint8_t operator()(uint8_t a, uint8_t b) const {
    const int32_t lo = ((a * a_lo + b * b_lo) & 0xFFFF) >> 7;                  // unsigned 16-bit
    const int32_t hi = static_cast<int16_t>(static_cast<uint16_t>(a * a_hi + b * b_hi));  // signed 16-bit
    int32_t x = ((hi + lo) >> 1) + bias;
    x = x < -32768 ? -32768 : x > 32767 ? 32767 : x;
    x = (x + round) >> s;
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
  }
};

// Sixteen byte pairs in two halfword lanes each, as the unit works them:
// lo and hi wrap in 16 bits, (hi + lo) >> 1 is formed without leaving 16
// bits, the bias is added with saturation and the rounding shift is
// (x >> s) plus bit s - 1 of x, which cannot overflow.
struct AddU8x16 {
  __m128i a_lo, b_lo, a_hi, b_hi, bias, one, zero;
  __m128i s, s1;
  bool rounding;
  explicit AddU8x16(AddU8 const& f)
      : a_lo(_mm_set1_epi16(static_cast<int16_t>(f.a_lo))), b_lo(_mm_set1_epi16(static_cast<int16_t>(f.b_lo))),
        a_hi(_mm_set1_epi16(static_cast<int16_t>(f.a_hi))), b_hi(_mm_set1_epi16(static_cast<int16_t>(f.b_hi))),
        bias(_mm_set1_epi16(static_cast<int16_t>(f.bias))), one(_mm_set1_epi16(1)), zero(_mm_setzero_si128()),
        s(_mm_cvtsi32_si128(static_cast<int>(f.s))), s1(_mm_cvtsi32_si128(f.s == 0 ? 0 : static_cast<int>(f.s) - 1)),
        rounding(f.s != 0) {}
  SARN_INLINE __m128i half(__m128i a, __m128i b) const {
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, a_lo), _mm_mullo_epi16(b, b_lo)), 7);
    const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(a, a_hi), _mm_mullo_epi16(b, b_hi));
    const __m128i t = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(hi, 1), _mm_srli_epi16(lo, 1)),
                                    _mm_and_si128(_mm_and_si128(hi, lo), one));
    const __m128i x = _mm_adds_epi16(t, bias);
    __m128i q = _mm_sra_epi16(x, s);
    if (rounding) q = _mm_add_epi16(q, _mm_and_si128(_mm_sra_epi16(x, s1), one));
    return q;
  }
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i lo = half(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i hi = half(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(lo, hi));
  }
};

// The common tail of the two crouton adds below. Both form the halfwords
// nh = 0x7FFF - hi (the complement of hi + 32768) and nl = ~(a * a_lo + b *
// b_lo) >> 7 = 511 - lo, so that the unsigned average (rounding up) of nh and
// nl is 16639 - (hi + lo) >> 1 without leaving 16 bits. When bias + 2^(s-1)
// lies in [-16384, 16128], x + 2^(s-1) cannot saturate nor leave the signed
// halfword, and the rounding shift is one arithmetic shift of
// (16639 + bias + 2^(s-1)) - avg; s >= 16 shifts by 16, which leaves 0 or -1
// as every x would give. Otherwise y = avg - 16639 - bias is formed with
// saturation, -x except where t + bias leaves the halfword or is -32768, and
// a rounding high multiply of y by -2^(15 - s) (by 0 for s >= 16, -32767 for
// s = 0) gives the bytes of x's rounding shift after the byte pack's clamp,
// those ends included.
struct AddU8Tail {
  __m128i tb, sh, t_base, bias, negm;
  bool exact;
  explicit AddU8Tail(AddU8 const& f) {
    const int32_t round = f.s >= 16 ? 0 : f.round;
    exact = f.bias + round >= -16384 && f.bias + round <= 16128;
    tb = _mm_set1_epi16(static_cast<int16_t>(exact ? 16639 + f.bias + round : 0));
    sh = _mm_cvtsi32_si128(f.s >= 16 ? 16 : static_cast<int>(f.s));
    t_base = _mm_set1_epi16(16639);
    bias = _mm_set1_epi16(static_cast<int16_t>(f.bias));
    negm = _mm_set1_epi16(f.s == 0 ? -0x7FFF : f.s >= 16 ? 0 : static_cast<int16_t>(-(1 << (15 - f.s))));
  }
  template <bool Exact>
  SARN_INLINE __m128i finish(__m128i nh, __m128i nl) const {
    const __m128i v = _mm_avg_epu16(nh, nl);
    if (Exact) return _mm_sra_epi16(_mm_sub_epi16(tb, v), sh);
    return _mm_mulhrs_epi16(_mm_subs_epi16(_mm_sub_epi16(v, t_base), bias), negm);
  }
};

// Same-shape operands (a_lo, b_lo < 128): the byte pairs (a, ~b) interleaved
// are the unsigned operand of pmaddubsw, the multipliers the signed one.
// (-a_lo, b_lo) gives 255 b_lo - (a a_lo + b b_lo), within [-32385, 32385],
// so one add makes ~(a a_lo + b b_lo). For hi, each operand's term is a *
// -m or ~a * m (~a = 255 - a), with the form chosen so that the two terms
// have opposite signs (no saturation) and every multiplier fits a signed
// byte: the sum is a constant less hi. Form 0 uses the same pairs as lo; form 1
// flips bytes of them; for a_hi = b_hi = -128, form 2 takes (64, -64) over
// the same pairs and doubles the sum.
struct AddU8Pairs {
  __m128i ones, c_lo, k_lo, c_hi, k_hi, flip;
  int form;
  explicit AddU8Pairs(AddU8 const& f) {
    const int32_t ah = f.a_hi, bh = f.b_hi;
    int32_t ca, cb, c;  // the hi multipliers; their sum is c - hi
    int32_t pattern = 0;
    if (ah == -128 && bh == -128) {
      form = 2, ca = 64, cb = -64, c = -32640;
    } else if ((ah < 0 && bh > 0) || (ah > 0 && bh < 0)) {
      form = 1, pattern = 0x00FF, ca = ah, cb = bh, c = 255 * (ah + bh);  // (~a, ~b)
    } else if (ah == -128) {
      form = 1, pattern = 0xFFFF, ca = ah, cb = -bh, c = 255 * ah;  // (~a, b)
    } else {
      form = 0, ca = -ah, cb = bh, c = 255 * bh;  // (a, ~b)
    }
    ones = _mm_set1_epi8(-1);
    c_lo = _mm_set1_epi16(static_cast<int16_t>((-f.a_lo & 0xFF) | (f.b_lo << 8)));
    k_lo = _mm_set1_epi16(static_cast<int16_t>(-255 * f.b_lo - 1));
    c_hi = _mm_set1_epi16(static_cast<int16_t>((ca & 0xFF) | ((cb & 0xFF) << 8)));
    k_hi = _mm_set1_epi16(static_cast<int16_t>(0x7FFF - c));
    flip = _mm_set1_epi16(static_cast<int16_t>(pattern));
  }
  // Eight (a, ~b) pairs.
  template <int Form, bool Exact>
  SARN_INLINE __m128i half(__m128i d, AddU8Tail const& tail) const {
    const __m128i nl = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(d, c_lo), k_lo), 7);
    if (Form == 1) d = _mm_xor_si128(d, flip);
    __m128i q = _mm_maddubs_epi16(d, c_hi);
    if (Form == 2) q = _mm_add_epi16(q, q);
    return tail.finish<Exact>(_mm_add_epi16(q, k_hi), nl);
  }
};

// Same-shape operands whose multipliers have no high byte (both below 128):
// P = a a_lo + b b_lo stays below 65536, x + 2^(s-1) is floor((P + 256 c) /
// 256) with c = bias + 2^(s-1), and the byte is P + 256 c shifted by s + 8,
// clamped. pmaddubsw of the (a, ~b) pairs by (a_lo, -b_lo) gives P - 255 b_lo,
// so one add makes the sum. It is taken unsigned (a logical shift) where it
// stays in [0, 65535] for every pair, signed (an arithmetic shift, the pack's
// clamp taking negatives to 0) where it stays in [-32768, 32767]; x must not
// saturate, and s > 15 is left to the general form.
struct AddU8Direct {
  enum Kind { kNone, kUnsigned, kSigned };
  __m128i ones, m, k, sh;
  Kind kind = kNone;
  explicit AddU8Direct(AddU8 const& f) {
    ones = _mm_set1_epi8(-1);
    m = _mm_set1_epi16(static_cast<int16_t>((f.a_lo & 0xFF) | ((-f.b_lo & 0xFF) << 8)));
    sh = _mm_cvtsi32_si128(static_cast<int>(f.s) + 8);
    k = _mm_setzero_si128();
    if (f.a_hi != 0 || f.b_hi != 0 || f.a_lo > 127 || f.b_lo > 127 || f.s > 15) return;
    const int64_t pmax = 255 * int64_t{f.a_lo + f.b_lo};
    if (f.bias + (pmax >> 8) > 32767) return;
    const int64_t lo = 256 * (int64_t{f.bias} + f.round), hi = lo + pmax;
    if (lo >= 0 && hi <= 65535) {
      kind = kUnsigned;
    } else if (lo >= -32768 && hi <= 32767) {
      kind = kSigned;
    } else {
      return;
    }
    k = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(255 * f.b_lo + lo)));
  }
  // Eight (a, ~b) pairs.
  template <bool Signed>
  SARN_INLINE __m128i half(__m128i d) const {
    const __m128i x = _mm_add_epi16(_mm_maddubs_epi16(d, m), k);
    return Signed ? _mm_sra_epi16(x, sh) : _mm_srl_epi16(x, sh);
  }
};

// A depth vector (multiplier bytes up to 255): a's products wrap in 16-bit
// lanes, taken negated so that the vector's part, ~(b b_lo) and 0x7FFF - b
// b_hi per lane, is one add. With a_hi = 0 (the full operand's high
// multiplier byte 0, a multiplier below 128) nh is the vector's part alone,
// one product per byte.
//
// With a_hi = 0 and bias + 2^(s-1) = c in the range of AddU8Tail's shift,
// the bytes are also (hi + lo + 2c) >> (s + 1), hi = b b_hi per lane: one
// product, an add of e = hi + 2c and a shift (by 16 for s >= 16). e is
// clamped at -32768, where every sum stays negative, and at 32256, so that
// e + lo stays a halfword; the upper clamp changes no byte for s <= 5 (sums
// from 32256 up give 255 either way), and for larger s a chunk with a lane
// above it takes the average form.
//
// Where also no lane's a a_lo + b b_lo passes 65535 and s <= 7 (sh = s + 1
// <= 8), lo + e is floor((a a_lo + r) / 128) + E for b b_lo = 128 q + r and
// E = q + e, and with E = 2^sh E1 + E0 (0 <= E0 < 2^sh) its shift by sh is
// E1 + floor((a a_lo + r + 128 E0) / 2^(sh + 7)). Where that sum stays below
// 2^16 one logical shift does both of the direct form's shifts (the shifts
// and the stores share one pipe, which bounds the direct form).
struct AddU8Lanes {
  __m128i na_lo, na_hi, a_lo, sh, sh7;
  int32_t c2;
  uint32_t s;
  explicit AddU8Lanes(AddU8 const& f)
      : na_lo(_mm_set1_epi16(static_cast<int16_t>(-f.a_lo))), na_hi(_mm_set1_epi16(static_cast<int16_t>(-f.a_hi))),
        a_lo(_mm_set1_epi16(static_cast<int16_t>(f.a_lo))),
        sh(_mm_cvtsi32_si128(f.s >= 16 ? 16 : static_cast<int>(f.s) + 1)),
        sh7(_mm_cvtsi32_si128(f.s <= 7 ? static_cast<int>(f.s) + 8 : 0)),
        c2(2 * (f.bias + (f.s >= 16 ? 0 : f.round))), s(f.s) {}
  // The direct form's parts kb as the one-shift form takes them, r + 128 E0
  // and E1 in place of b b_lo and e; false where a lane does not fit it.
  SARN_INLINE bool one_shift_parts(__m128i (&kb)[2][2][2], const uint8_t* bb, AddU8 const& f) const {
    if (s > 7) return false;
    alignas(16) int16_t k0[32], e1[32];
    for (unsigned i = 0; i < 32; ++i) {
      const int32_t bl = bb[i] * f.b_lo;
      if (255 * f.a_lo + bl > 65535) return false;
      const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(bb[i] * f.b_hi)) + c2;
      if (v > 32256 && s > 5) return false;
      const int32_t E = (bl >> 7) + (v < -32768 ? -32768 : v > 32256 ? 32256 : v);
      const int32_t hi = E >> (s + 1), lo = (bl & 127) + 128 * (E - hi * (1 << (s + 1)));
      if (255 * f.a_lo + lo > 65535) return false;
      k0[i] = static_cast<int16_t>(lo);
      e1[i] = static_cast<int16_t>(hi);
    }
    for (unsigned q = 0; q < 2; ++q)
      for (unsigned h = 0; h < 2; ++h) {
        kb[q][h][0] = _mm_load_si128(reinterpret_cast<const __m128i*>(k0 + 16 * q + 8 * h));
        kb[q][h][1] = _mm_load_si128(reinterpret_cast<const __m128i*>(e1 + 16 * q + 8 * h));
      }
    return true;
  }
  SARN_INLINE __m128i one_shift(__m128i a, __m128i const (&k)[2]) const {
    return _mm_add_epi16(_mm_srl_epi16(_mm_add_epi16(_mm_mullo_epi16(a, a_lo), k[0]), sh7), k[1]);
  }
  // b b_lo and the clamped e for the 32 channel bytes at bb, as kb is laid
  // out; false if a lane's e is above 32256 and s > 5.
  SARN_INLINE bool direct_parts(__m128i (&kb)[2][2][2], const uint8_t* bb, AddU8 const& f) const {
    alignas(16) int16_t lo[32], e[32];
    for (unsigned i = 0; i < 32; ++i) {
      lo[i] = static_cast<int16_t>(bb[i] * f.b_lo);
      const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(bb[i] * f.b_hi)) + c2;
      if (v > 32256 && s > 5) return false;
      e[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32256 ? 32256 : v);
    }
    for (unsigned q = 0; q < 2; ++q)
      for (unsigned h = 0; h < 2; ++h) {
        kb[q][h][0] = _mm_load_si128(reinterpret_cast<const __m128i*>(lo + 16 * q + 8 * h));
        kb[q][h][1] = _mm_load_si128(reinterpret_cast<const __m128i*>(e + 16 * q + 8 * h));
      }
    return true;
  }
  SARN_INLINE __m128i direct(__m128i a, __m128i const (&k)[2]) const {
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, a_lo), k[0]), 7);
    return _mm_sra_epi16(_mm_add_epi16(lo, k[1]), sh);
  }
  // The vector's part for eight b lanes, [0] for lo, [1] for hi.
  static SARN_INLINE void of_b(__m128i (&k)[2], __m128i b, AddU8 const& f) {
    k[0] = _mm_xor_si128(_mm_mullo_epi16(b, _mm_set1_epi16(static_cast<int16_t>(f.b_lo))), _mm_set1_epi16(-1));
    k[1] = _mm_sub_epi16(_mm_set1_epi16(0x7FFF), _mm_mullo_epi16(b, _mm_set1_epi16(static_cast<int16_t>(f.b_hi))));
  }
  template <bool Exact, bool NoHi>
  SARN_INLINE __m128i half(__m128i a, __m128i const (&k)[2], AddU8Tail const& tail) const {
    const __m128i nl = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, na_lo), k[0]), 7);
    return tail.finish<Exact>(NoHi ? k[1] : _mm_add_epi16(_mm_mullo_epi16(a, na_hi), k[1]), nl);
  }
};

// A depth vector whose full operand has a high multiplier byte, for lanes
// where neither sum wraps: hi + lo is then floor((a M + 128 q + r) / 128)
// exactly, M = 128 a_hi + a_lo and 128 q + r = 128 b b_hi + b b_lo (r <
// 128). M is split as 128 mh + ml with ml in [128, 255], and each lane's r
// is carried by a byte c with floor(c ml / 256) = r (one exists, the steps
// ml / 256 being below 1). For the halfwords w = c + 256 a, the high product
// of w and 2 ml is floor((a ml + c ml / 256) / 128) = floor((a ml + r) /
// 128), and pmaddubsw by (0, mh) gives a mh: their sum p = floor((a M + r) /
// 128) stays a signed halfword (checked once for a = 255). For s <= 7 a
// saturated x only ever gives 0 or 255, and the byte is (p + k) >> (s + 1),
// k = q + 2 (bias + 2^(s-1)), the sum taken with saturation: for s <= 6 a
// sum past 32767 gives 255 either way and one below -32768 gives 0. k is
// clamped to a halfword, which changes no byte when it is below -32768
// (every sum stays negative) or, above 32767, when the least p leaves the
// clamped sum at 255 too. For s = 7 a lane is taken only when p + k stays
// at or below 32767.
struct AddU8Split {
  __m128i ml2, ch, sh;
  int32_t b_lo, b_hi, lo255, hi255, c2, m;
  uint32_t s;
  bool fits;
  uint8_t c_of[128];  // the least c for each r
  // c2 only for the shifts the form takes: at s = 31 the rounding term alone
  // is 2^30, and twice it is past an int.
  AddU8Split(AddU8 const& f, bool wanted)
      : ml2(_mm_set1_epi16(static_cast<int16_t>(2 * ((f.a_lo & 127) + 128)))),
        ch(_mm_set1_epi16(static_cast<int16_t>(((f.a_hi + (f.a_lo >> 7) - 1) & 0xFF) << 8))),
        sh(_mm_cvtsi32_si128(static_cast<int>(f.s) + 1)), b_lo(f.b_lo), b_hi(f.b_hi), lo255(255 * f.a_lo),
        hi255(255 * f.a_hi), c2(f.s <= 7 ? 2 * (f.bias + f.round) : 0), m(128 * f.a_hi + f.a_lo), s(f.s),
        fits(wanted && f.s <= 7 && f.a_hi + (f.a_lo >> 7) - 1 >= -128 && (255 * m + 127) >> 7 <= 32767) {
    if (!fits) return;
    const int32_t ml = (f.a_lo & 127) + 128;
    for (int32_t c = 255; c >= 0; --c)
      if ((c * ml) >> 8 < 128) c_of[(c * ml) >> 8] = static_cast<uint8_t>(c);
  }
  // The c bytes of the 32 channel bytes at bb (one vector per quarter) and
  // the clamped k, as kb is laid out; false if a lane wraps or cannot be
  // taken.
  SARN_INLINE bool parts(__m128i (&cv)[2], __m128i (&kv)[2][2], const uint8_t* bb) const {
    alignas(16) uint8_t c[32];
    alignas(16) int16_t k[32];
    for (unsigned i = 0; i < 32; ++i) {
      const int32_t bl = bb[i] * b_lo, bh = bb[i] * b_hi;
      if (lo255 + bl > 65535 || hi255 + bh < -32768 || hi255 + bh > 32767) return false;
      c[i] = c_of[bl & 127];
      const int32_t kk = bh + (bl >> 7) + c2;
      const int32_t p = (255 * m + (bl & 127)) >> 7;  // p at a = 255; at a = 0 it is 0
      if (s <= 6 ? kk > 32767 && (p < 0 ? p : 0) + 32767 < (255 << (s + 1)) : (p > 0 ? p : 0) + kk > 32767)
        return false;
      k[i] = static_cast<int16_t>(kk < -32768 ? -32768 : kk > 32767 ? 32767 : kk);
    }
    for (unsigned q = 0; q < 2; ++q) {
      cv[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(c + 16 * q));
      for (unsigned h = 0; h < 2; ++h) kv[q][h] = _mm_load_si128(reinterpret_cast<const __m128i*>(k + 16 * q + 8 * h));
    }
    return true;
  }
  // Eight (c, a) pairs.
  SARN_INLINE __m128i half(__m128i w, __m128i k) const {
    const __m128i lo = _mm_mulhi_epu16(w, ml2);
    return _mm_sra_epi16(_mm_adds_epi16(_mm_add_epi16(_mm_maddubs_epi16(w, ch), lo), k), sh);
  }
};

// ---- 16-bit weighted add ----

struct AddU16 {
  uint32_t A, B;
  int32_t bias;
  uint32_t s;
  AddU16(int32_t a, int32_t b, int32_t s_, int32_t bias_)
      : A(static_cast<uint32_t>(a) & 0xFFFF), B(static_cast<uint32_t>(b) & 0xFFFF), bias(bias_),
        s(static_cast<uint32_t>(s_) & 31u) {}
  SARN_INLINE uint16_t finish(int64_t t) const {
    const int32_t x = saturate<int32_t>(t + bias);
    return saturate<uint16_t>(rshift(x, s));
  }
  SARN_INLINE uint16_t add(uint16_t a, uint16_t b) const {
    return finish(static_cast<int64_t>((uint64_t{a * A} + uint64_t{b * B}) >> 1));
  }
  SARN_INLINE uint16_t sub(uint16_t a, uint16_t b) const {
    const int64_t d = int64_t{static_cast<int32_t>(a * A)} - int64_t{static_cast<int32_t>(b * B)};
    return finish(d >> 1);
  }
  // Operands already XOR-ed with their masks.
  SARN_INLINE uint16_t masked(uint32_t a, uint32_t b) const { return finish((a * A + b * B) >> 1); }
};

#if defined(__SSE4_1__)
// Eight halfword pairs of the plain 16-bit add in 32-bit lanes: the 33-bit
// sum halved as (pa >> 1) + (pb >> 1) + (pa & pb & 1), an unsigned 32-bit
// value; the signed saturation of t + bias decided from the signs of t and of
// the sum (by the sign of the bias); the rounding shift as (x >> s) plus bit
// s - 1 of x.
struct AddU16x8 {
  __m128i A, B, A16, B16, bias, one, max;
  __m128i s, s1;
  __m128i round, bias_round;  // 2^(s-1) (0 for s = 0) and bias + 2^(s-1), for the masked form
  bool rounding, bias_negative, bias_round_negative;
  explicit AddU16x8(AddU16 const& f)
      : A(_mm_set1_epi32(static_cast<int>(f.A))), B(_mm_set1_epi32(static_cast<int>(f.B))),
        A16(_mm_set1_epi16(static_cast<int16_t>(f.A))), B16(_mm_set1_epi16(static_cast<int16_t>(f.B))),
        bias(_mm_set1_epi32(f.bias)), one(_mm_set1_epi32(1)), max(_mm_set1_epi32(0x7FFFFFFF)),
        s(_mm_cvtsi32_si128(static_cast<int>(f.s))), s1(_mm_cvtsi32_si128(f.s == 0 ? 0 : static_cast<int>(f.s) - 1)),
        round(_mm_set1_epi32(f.s == 0 ? 0 : 1 << (f.s - 1))),
        bias_round(_mm_set1_epi32(f.bias < 0 ? f.bias + (f.s == 0 ? 0 : 1 << (f.s - 1)) : 0)),
        rounding(f.s != 0), bias_negative(f.bias < 0),
        bias_round_negative(f.bias < 0 && f.bias + (f.s == 0 ? 0 : 1 << (f.s - 1)) < 0) {}
  SARN_INLINE __m128i quarter(__m128i a, __m128i b) const {
    const __m128i pa = _mm_mullo_epi32(a, A), pb = _mm_mullo_epi32(b, B);
    const __m128i t = _mm_add_epi32(_mm_add_epi32(_mm_srli_epi32(pa, 1), _mm_srli_epi32(pb, 1)),
                                    _mm_and_si128(_mm_and_si128(pa, pb), one));
    const __m128i r = _mm_add_epi32(t, bias);
    // t at or above 2^31 and, with a negative bias, a sum still there; with a
    // bias of 0 or more, t there or a sum that wrapped.
    const __m128i over = _mm_srai_epi32(bias_negative ? _mm_and_si128(t, r) : _mm_or_si128(t, r), 31);
    const __m128i x = _mm_or_si128(_mm_andnot_si128(over, r), _mm_and_si128(over, max));
    __m128i q = _mm_sra_epi32(x, s);
    if (rounding) q = _mm_add_epi32(q, _mm_and_si128(_mm_sra_epi32(x, s1), one));
    return q;
  }
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = quarter(_mm_unpacklo_epi16(va, zero), _mm_unpacklo_epi16(vb, zero));
    const __m128i hi = quarter(_mm_unpackhi_epi16(va, zero), _mm_unpackhi_epi16(vb, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(lo, hi));
  }
  // The masked form: the 32-bit sum wraps before it is halved, so t is below
  // 2^31. With a bias of 0 or more, t + bias, its int32 saturation and the
  // rounding term all stay below 2^32 as unsigned sums. A negative bias
  // cannot saturate, and bias + 2^(s-1) is added at once: the sum is exact as
  // unsigned when that constant is 0 or more, as signed when it is negative.
  SARN_INLINE __m128i masked_quarter(__m128i pa, __m128i pb) const {
    const __m128i t = _mm_srli_epi32(_mm_add_epi32(pa, pb), 1);
    if (!bias_negative)
      return _mm_srl_epi32(_mm_add_epi32(_mm_min_epu32(_mm_add_epi32(t, bias), max), round), s);
    const __m128i y = _mm_add_epi32(t, bias_round);
    return bias_round_negative ? _mm_sra_epi32(y, s) : _mm_srl_epi32(y, s);
  }
  // The 32-bit products of eight halfwords (XOR-ed with m) and a 16-bit
  // multiplier, from their low and high halves.
  SARN_INLINE static void products(__m128i (&p)[2], const uint8_t* x, __m128i m, __m128i k16) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)), m);
    const __m128i lo = _mm_mullo_epi16(v, k16), hi = _mm_mulhi_epu16(v, k16);
    p[0] = _mm_unpacklo_epi16(lo, hi);
    p[1] = _mm_unpackhi_epi16(lo, hi);
  }
  // The products of eight b halfwords XOR-ed with mb, as masked() takes them.
  SARN_INLINE void products(__m128i (&pb)[2], const uint8_t* b, __m128i mb) const { products(pb, b, mb, B16); }
  // Eight halfwords of AddU16::masked(a ^ ma, b ^ mb), pb from products().
  SARN_INLINE void masked(uint8_t* o, const uint8_t* a, __m128i ma, const __m128i (&pb)[2]) const {
    __m128i pa[2];
    products(pa, a, ma, A16);
    const __m128i lo = masked_quarter(pa[0], pb[0]);
    const __m128i hi = masked_quarter(pa[1], pb[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(lo, hi));
  }
  SARN_INLINE void masked(uint8_t* o, const uint8_t* a, const uint8_t* b, __m128i ma, __m128i mb) const {
    __m128i pb[2];
    products(pb, b, mb);
    masked(o, a, ma, pb);
  }
  // The subtraction takes the products as signed words. Their halved
  // difference, (pa >> 1) - (pb >> 1) less 1 where pb is odd and pa even,
  // stays inside int32; t + bias wraps only in the bias's direction, and then
  // saturates to the int32 end on that side. The rounding shift is quarter()'s.
  SARN_INLINE __m128i sub_quarter(__m128i pa, __m128i pb) const {
    const __m128i t = _mm_sub_epi32(_mm_sub_epi32(_mm_srai_epi32(pa, 1), _mm_srai_epi32(pb, 1)),
                                    _mm_and_si128(_mm_andnot_si128(pa, pb), one));
    const __m128i r = _mm_add_epi32(t, bias);
    const __m128i over = bias_negative ? _mm_cmpgt_epi32(r, t) : _mm_cmpgt_epi32(t, r);
    const __m128i x = _mm_blendv_epi8(r, _mm_xor_si128(max, _mm_srai_epi32(bias, 31)), over);
    __m128i q = _mm_sra_epi32(x, s);
    if (rounding) q = _mm_add_epi32(q, _mm_and_si128(_mm_sra_epi32(x, s1), one));
    return q;
  }
  // Eight halfwords of AddU16::sub(a, b).
  SARN_INLINE void sub(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    const __m128i zero = _mm_setzero_si128();
    __m128i pa[2], pb[2];
    products(pa, a, zero, A16);
    products(pb, b, zero, B16);
    const __m128i lo = sub_quarter(pa[0], pb[0]);
    const __m128i hi = sub_quarter(pa[1], pb[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(lo, hi));
  }
};
#else
// Without 32-bit lane multiplies (the thread-checking build): element by element.
struct AddU16x8 {
  AddU16 f;
  explicit AddU16x8(AddU16 const& g) : f(g) {}
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    for (unsigned i = 0; i < 8; ++i)
      sarn::store_scalar<uint16_t>(o + 2 * i, f.add(sarn::load_scalar<uint16_t>(a + 2 * i),
                                                    sarn::load_scalar<uint16_t>(b + 2 * i)));
  }
};
#endif

// ---- 8-bit multiply ----

template <bool Rsh0>
struct MulU8 {
  int16_t M;
  uint8_t wa, wb;
  int16_t kc, off;
  uint32_t s;
  // kc - wa wb in the lane: what the record's constant adds to the product of
  // the offset codes (0 where kc is the zero points' product).
  int16_t d;
  MulU8(int32_t m, uint32_t offsets, int32_t kc_, int32_t off_, int32_t s_)
      : M(static_cast<int16_t>(m)), wa(static_cast<uint8_t>(offsets)), wb(static_cast<uint8_t>(offsets >> 8)),
        kc(static_cast<int16_t>(kc_)), off(static_cast<int16_t>(off_)), s(s_ > 0 ? static_cast<uint32_t>(s_) & 31u : 0u),
        d(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(kc_) - uint32_t{wa} * wb))) {}
  // t = kc + a b - a wa - b wb in the 16-bit lane, read as signed: it wraps
  // where (a - wb)(b - wa) + d leaves the lane.
  SARN_INLINE int16_t t_of(uint8_t a, uint8_t b) const {
    return static_cast<int16_t>(static_cast<uint16_t>(kc + int32_t{a} * b - int32_t{a} * wa - int32_t{b} * wb));
  }
  SARN_INLINE uint8_t operator()(uint8_t a, uint8_t b) const { return of_product(t_of(a, b)); }
  // The byte for the lane value t.
  SARN_INLINE uint8_t of_product(int32_t t) const {
    const int64_t p = 2 * int64_t{t} * M;
    const int16_t y = saturate<int16_t>(Rsh0 ? (p + 0x8000) >> 16 : p >> 16);
    const int16_t x = saturate<int16_t>(int64_t{y} + off);
    return saturate<uint8_t>(Rsh0 ? (int64_t{x} >> s) : rshift(x, s));
  }
};

// ---- 16-bit multiply ----

struct MulU16 {
  int32_t M;
  uint32_t wb, wa;
  int32_t kc, off;
  // kc - wa wb modulo 2^32: what the record's constant adds to the product of
  // the offset codes (0 where kc is the zero points' product).
  uint32_t d;
  MulU16(int32_t m, uint32_t wb_, uint32_t wa_, int32_t kc_, int32_t off_)
      : M(m), wb(wb_ & 0xFFFF), wa(wa_ & 0xFFFF), kc(kc_), off(off_),
        d(static_cast<uint32_t>(kc_) - (wa_ & 0xFFFF) * (wb_ & 0xFFFF)) {}
  // Whether t is (a - wb)(b - wa) exactly for every pair of codes: d is 0 and
  // no product leaves 32 bits.
  bool exact() const {
    const int64_t x0 = -int64_t{wb}, x1 = 65535 - int64_t{wb}, z0 = -int64_t{wa}, z1 = 65535 - int64_t{wa};
    for (const int64_t c : {x0 * z0, x0 * z1, x1 * z0, x1 * z1})
      if (c < INT32_MIN || c > INT32_MAX) return false;
    return d == 0;
  }
  // t = a b + kc - b wb - a wa modulo 2^32, read as signed: it wraps where
  // (a - wb)(b - wa) + d leaves 32 bits. kb is b's factor, b - wa, formed
  // once per broadcast value.
  SARN_INLINE int32_t kb(uint32_t b) const { return static_cast<int32_t>(b) - static_cast<int32_t>(wa); }
  SARN_INLINE uint16_t with_kb(uint32_t a, uint32_t, int32_t kbv) const {
    const int64_t t = static_cast<int32_t>((a - wb) * static_cast<uint32_t>(kbv) + d);
    const int32_t y = saturate<int32_t>((t * M) >> 31);
    const int32_t x = saturate<int32_t>(int64_t{y} + off);
    return saturate<uint16_t>(rshift(x, 3));
  }
  SARN_INLINE uint16_t operator()(uint16_t a, uint16_t b) const { return with_kb(a, b, kb(b)); }
};

#if defined(__SSE4_1__)
// Four lanes' lane value t from the magnitudes p = |a - wb| |b - wa| and
// sign, the mask of the pairs where that product is negative: t = +-p + d
// modulo 2^32. Returns |t| (2^31 for INT_MIN, as unsigned) and leaves in sign
// the mask of the negative t.
// With d = 0 (Wrap 1) t is +-p itself until p passes 2^31 (p is never 2^31
// itself: neither factor reaches 2^16), where it wraps to -+(2^32 - p).
template <int Wrap>
SARN_INLINE __m128i wrapped_lanes(__m128i p, __m128i& sign, __m128i d) {
  if constexpr (Wrap == 1) {
    const __m128i h = _mm_srai_epi32(p, 31);
    sign = _mm_xor_si128(sign, h);
    return _mm_sub_epi32(_mm_xor_si128(p, h), h);
  } else {
    const __m128i t = _mm_add_epi32(_mm_sub_epi32(_mm_xor_si128(p, sign), sign), d);
    sign = _mm_srai_epi32(t, 31);
    return _mm_abs_epi32(t);
  }
}

// Eight halfword pairs of MulU16. Wrap 1 or 2: t is formed in 32 bits from
// the product's magnitude and sign and d (wrapped_lanes); Wrap 0: t is the
// exact product, for records where that is the lane value (MulU16::exact).
// |t| is below 2^32 and
// |M| at most 2^31, so |t| |M| is an exact unsigned 64-bit product; the floor
// of t M / 2^31 is its shift, or for a negative t M the negated shift of the
// product plus 2^31 - 1. That magnitude is below 2^32 and is clamped to 2^31
// - 1 (2^31 when negated) before the sign is put back. y + off wraps in 32
// bits and the lanes that overflowed are set to a value outside the output's
// reach; x is then clamped to [-8, 2^20], which leaves each result as it was.
template <int Wrap>
struct MulU16x8 {
  __m128i wb, wa, dv, mabs, mneg, off, lo, hi, four, low31;
  bool off_negative;
  explicit MulU16x8(MulU16 const& f)
      : wb(_mm_set1_epi16(static_cast<int16_t>(f.wb))), wa(_mm_set1_epi16(static_cast<int16_t>(f.wa))),
        dv(_mm_set1_epi32(static_cast<int32_t>(f.d))),
        mabs(_mm_set1_epi32(static_cast<int>(f.M < 0 ? 0u - static_cast<uint32_t>(f.M) : static_cast<uint32_t>(f.M)))),
        mneg(_mm_set1_epi16(f.M < 0 ? -1 : 0)), off(_mm_set1_epi32(f.off)), lo(_mm_set1_epi32(-8)),
        hi(_mm_set1_epi32(1 << 20)), four(_mm_set1_epi32(4)), low31(_mm_set_epi32(0, 0x7FFFFFFF, 0, 0x7FFFFFFF)),
        off_negative(f.off < 0) {}
  // Four lanes: t the magnitudes, neg all ones where t M is negative.
  SARN_INLINE __m128i quarter(__m128i t, __m128i neg) const {
    // The odd lanes' magnitudes end in bits 31 to 62 of their products, so
    // one left shift puts them in place.
    const __m128i no = _mm_shuffle_epi32(neg, _MM_SHUFFLE(3, 3, 1, 1));
    __m128i pe = _mm_mul_epu32(t, mabs), po = _mm_mul_epu32(_mm_shuffle_epi32(t, _MM_SHUFFLE(3, 3, 1, 1)), mabs);
    pe = _mm_srli_epi64(_mm_add_epi64(pe, _mm_and_si128(neg, low31)), 31);
    po = _mm_slli_epi64(_mm_add_epi64(po, _mm_and_si128(no, low31)), 1);
    const __m128i q = _mm_blend_epi16(pe, po, 0xCC);
    const __m128i m = _mm_min_epu32(q, _mm_sub_epi32(_mm_set1_epi32(0x7FFFFFFF), neg));
    const __m128i y = _mm_sub_epi32(_mm_xor_si128(m, neg), neg);
    const __m128i r = _mm_add_epi32(y, off);
    __m128i x = _mm_max_epi32(_mm_min_epi32(r, hi), lo);
    if (off_negative) x = _mm_blendv_epi8(x, lo, _mm_cmpgt_epi32(r, y));
    else x = _mm_blendv_epi8(x, hi, _mm_cmpgt_epi32(y, r));
    return _mm_srai_epi32(_mm_add_epi32(x, four), 3);
  }
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i xa = _mm_max_epu16(va, wb), xb = _mm_max_epu16(vb, wa);
    const __m128i da = _mm_sub_epi16(xa, _mm_min_epu16(va, wb)), db = _mm_sub_epi16(xb, _mm_min_epu16(vb, wa));
    // a >= wb and b >= wa: the product is negative where they differ.
    const __m128i pneg = _mm_xor_si128(_mm_cmpeq_epi16(xa, va), _mm_cmpeq_epi16(xb, vb));
    const __m128i pl = _mm_mullo_epi16(da, db), ph = _mm_mulhi_epu16(da, db);
    __m128i t0 = _mm_unpacklo_epi16(pl, ph), t1 = _mm_unpackhi_epi16(pl, ph);
    __m128i n0 = _mm_unpacklo_epi16(pneg, pneg), n1 = _mm_unpackhi_epi16(pneg, pneg);
    if constexpr (Wrap != 0) {
      t0 = wrapped_lanes<Wrap>(t0, n0, dv);
      t1 = wrapped_lanes<Wrap>(t1, n1, dv);
    }
    const __m128i q0 = quarter(t0, _mm_xor_si128(n0, mneg));
    const __m128i q1 = quarter(t1, _mm_xor_si128(n1, mneg));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(q0, q1));
  }
};

// MulU16x8 for |off| <= 2^29 and M > INT_MIN, where no step saturates: |t|
// is first clamped to tc, the least value for which |t| |M| >= 2^61 (|y| >=
// 2^30, far past every result's reach either way), so y + off + 4 stays
// inside 32 bits and packus does the clamp. The floor of t M / 2^31 is the
// high half of 2 |t| |M|, or for a negative t M the complement of that of
// 2 |t| |M| - 1 (at t = 0 the borrow leaves all ones, whose complement is
// 0): one mask gives the borrow and the complement.
template <bool Clamp, bool MNeg, int Wrap = 0>
struct MulU16x8Near {
  __m128i wb, wa, dv, m2, off4, tc;
  // The clamp, or 0 where 2^32 - 1 leaves |y| below 2^30 anyway.
  static uint32_t clamp_at(int32_t M) {
    const uint64_t m = M < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(M)) : static_cast<uint64_t>(M);
    if (m == 0) return 0;
    const uint64_t t = ((uint64_t{1} << 61) + m - 1) / m;
    return t >= 0xFFFFFFFFu ? 0u : static_cast<uint32_t>(t);
  }
  static bool fits(MulU16 const& f) {
    return f.M != INT32_MIN && f.off >= -(1 << 29) && f.off <= (1 << 29);
  }
  explicit MulU16x8Near(MulU16 const& f)
      : wb(_mm_set1_epi16(static_cast<int16_t>(f.wb))), wa(_mm_set1_epi16(static_cast<int16_t>(f.wa))),
        dv(_mm_set1_epi32(static_cast<int32_t>(f.d))),
        m2(_mm_set1_epi32(
            static_cast<int>(2u * (f.M < 0 ? 0u - static_cast<uint32_t>(f.M) : static_cast<uint32_t>(f.M))))),
        off4(_mm_set1_epi32(f.off + 4)), tc(_mm_set1_epi32(static_cast<int>(clamp_at(f.M)))) {}
  SARN_INLINE __m128i quarter(__m128i t, __m128i n) const {
    if (Clamp) t = _mm_min_epu32(t, tc);
    const __m128i ne = _mm_shuffle_epi32(n, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i no = _mm_shuffle_epi32(n, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128i pe = _mm_add_epi64(_mm_mul_epu32(t, m2), ne);
    const __m128i po = _mm_add_epi64(_mm_mul_epu32(_mm_shuffle_epi32(t, _MM_SHUFFLE(3, 3, 1, 1)), m2), no);
    const __m128i h = _mm_blend_epi16(_mm_srli_epi64(pe, 32), po, 0xCC);
    return _mm_srai_epi32(_mm_add_epi32(_mm_xor_si128(h, n), off4), 3);
  }
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i na = _mm_min_epu16(va, wb), nb = _mm_min_epu16(vb, wa);
    const __m128i da = _mm_sub_epi16(_mm_max_epu16(va, wb), na), db = _mm_sub_epi16(_mm_max_epu16(vb, wa), nb);
    // All ones where a >= wb, b >= wa: t is negative where they differ (at
    // a zero factor either sign gives 0).
    const __m128i sa = _mm_cmpeq_epi16(na, wb), sb = _mm_cmpeq_epi16(nb, wa);
    const __m128i pl = _mm_mullo_epi16(da, db), ph = _mm_mulhi_epu16(da, db);
    if constexpr (Wrap != 0) {
      // With d = 0 the flip keeps the sign of t M as it goes (MNeg folded in).
      const __m128i pneg = Wrap == 1 && MNeg ? _mm_cmpeq_epi16(sa, sb) : _mm_xor_si128(sa, sb);
      const __m128i ones = _mm_set1_epi32(-1);
      __m128i n0 = _mm_unpacklo_epi16(pneg, pneg), n1 = _mm_unpackhi_epi16(pneg, pneg);
      const __m128i t0 = wrapped_lanes<Wrap>(_mm_unpacklo_epi16(pl, ph), n0, dv);
      const __m128i t1 = wrapped_lanes<Wrap>(_mm_unpackhi_epi16(pl, ph), n1, dv);
      const bool flip = MNeg && Wrap == 2;
      const __m128i q0 = quarter(t0, flip ? _mm_xor_si128(n0, ones) : n0);
      const __m128i q1 = quarter(t1, flip ? _mm_xor_si128(n1, ones) : n1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(q0, q1));
      return;
    }
    const __m128i neg = MNeg ? _mm_cmpeq_epi16(sa, sb) : _mm_xor_si128(sa, sb);
    const __m128i q0 = quarter(_mm_unpacklo_epi16(pl, ph), _mm_unpacklo_epi16(neg, neg));
    const __m128i q1 = quarter(_mm_unpackhi_epi16(pl, ph), _mm_unpackhi_epi16(neg, neg));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(q0, q1));
  }
};

// MulU16x8 for 0 < |M| < 2^14 - 8 and off at least 2^15 inside the int32
// ends, in halfword lanes: |y| < 2^15, so nothing saturates before packus.
// With w = +-2M, the sign of t M, and |t| = h 2^16 + l, 2 t M = (w h) 2^16 +
// w l and the floor of t M / 2^31 is that of (w h + floor(w l / 2^16)) /
// 2^16. The unsigned high products of w and h or l exceed the signed ones
// by h or l where w is negative, which is where t is negative (MNeg: where
// it is positive). The result is
// floor((y + off + 4) / 8) = floor((s + k 2^16) / 2^19) + q for s the
// numerator above, off + 4 = 8 q + k: k goes into the high halves of w h,
// all of off + 4 when that stays inside 16 bits (Whole), else its low three
// bits.
// Flip (d = 0): t wraps to t - 2^32 sign(t) where |t| passes 2^31 (h has its
// top bit set), which takes w 2^32 from w |t|: w from the high half of w h.
// Those lanes' high halves shrink (w h / 2^16 lies between w / 2 and w), so
// nothing leaves 16 bits.
// Zero: both zero points 0, so the factors are the codes and t is never
// negative before it wraps (neg 0, w = m).
template <bool MNeg, bool Whole, bool Flip = false, bool Zero = false>
struct MulU16x8Small {
  __m128i wb, wa, m2, k, q;
  static bool fits(MulU16 const& f) {
    return f.M != 0 && f.M > -(1 << 14) + 8 && f.M < (1 << 14) - 8 && f.off >= INT32_MIN + (1 << 15) &&
           f.off <= INT32_MAX - (1 << 15);
  }
  // |w h| < 2 |M| 2^16: its high half and k stay inside 16 bits, the sum
  // inside 32.
  static bool whole(MulU16 const& f) {
    const int64_t k = int64_t{f.off} + 4;
    return 2 * int64_t{f.M < 0 ? -f.M : f.M} + (k < 0 ? -k : k) <= (1 << 15) - 2;
  }
  explicit MulU16x8Small(MulU16 const& f)
      : wb(_mm_set1_epi16(static_cast<int16_t>(f.wb))), wa(_mm_set1_epi16(static_cast<int16_t>(f.wa))),
        m2(_mm_set1_epi16(static_cast<int16_t>(2 * f.M))),
        k(_mm_set1_epi16(static_cast<int16_t>(Whole ? f.off + 4 : (f.off + 4) & 7))),
        q(_mm_set1_epi32((f.off + 4) >> 3)) {}
  // The signed high half of w x, x unsigned, neg where t is negative.
  static SARN_INLINE __m128i high(__m128i w, __m128i x, __m128i neg) {
    return _mm_sub_epi16(_mm_mulhi_epu16(w, x), MNeg ? _mm_andnot_si128(neg, x) : _mm_and_si128(neg, x));
  }
  SARN_INLINE __m128i finish(__m128i s) const {
    s = _mm_srai_epi32(s, 19);
    return Whole ? s : _mm_add_epi32(s, q);
  }
  // The lanes' |t| = |a - wb| |b - wa| as its halves pl, ph, the sign of t
  // as neg, and w = +-m by that sign.
  struct Factors {
    __m128i neg, w, pl, ph;
  };
  static SARN_INLINE Factors factors(const uint8_t* a, const uint8_t* b, __m128i wb, __m128i wa, __m128i m) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    if constexpr (Zero) return {_mm_setzero_si128(), m, _mm_mullo_epi16(va, vb), _mm_mulhi_epu16(va, vb)};
    const __m128i na = _mm_min_epu16(va, wb), nb = _mm_min_epu16(vb, wa);
    const __m128i da = _mm_sub_epi16(_mm_max_epu16(va, wb), na), db = _mm_sub_epi16(_mm_max_epu16(vb, wa), nb);
    // All ones where a >= wb, b >= wa: t is negative where they differ (at
    // a zero factor either sign gives 0).
    const __m128i neg = _mm_xor_si128(_mm_cmpeq_epi16(na, wb), _mm_cmpeq_epi16(nb, wa));
    return {neg, _mm_sub_epi16(_mm_xor_si128(m, neg), neg), _mm_mullo_epi16(da, db), _mm_mulhi_epu16(da, db)};
  }
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    const auto [neg, w, pl, ph] = factors(a, b, wb, wa, m2);
    const __m128i hl = _mm_mullo_epi16(w, ph), lf = high(w, pl, neg);
    __m128i hh = _mm_add_epi16(high(w, ph, neg), k);
    if constexpr (Flip) hh = _mm_sub_epi16(hh, _mm_and_si128(w, _mm_srai_epi16(ph, 15)));
    const __m128i s0 = _mm_add_epi32(_mm_unpacklo_epi16(hl, hh), _mm_cvtepi16_epi32(lf));
    const __m128i s1 = _mm_add_epi32(_mm_unpackhi_epi16(hl, hh), _mm_cvtepi16_epi32(_mm_unpackhi_epi64(lf, lf)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(finish(s0), finish(s1)));
  }
};

// MulU16x8Small one step up, for 2^14 - 8 <= |M| < 2^15 - 8 and off at least
// 2^16 inside the int32 ends (|y| < 2^16): w = +-M itself fits the
// halfword, and the floor of t M / 2^31 is that of (w h + floor(w l /
// 2^16)) / 2^15. The result is floor((s + k 2^15) / 2^18) + q for off + 4 =
// 8 q + k (Whole: k = off + 4, q = 0): k >> 1 goes into the high halves of
// w h and its odd bit into the low term, which is then taken as lf + 2^15 =
// lf ^ 0x8000, zero-extended.
template <bool MNeg, bool Whole, bool Odd, bool Flip = false, bool Zero = false>
struct MulU16x8Mid {
  __m128i wb, wa, m1, k, q, half;
  static bool fits(MulU16 const& f) {
    return f.M != 0 && f.M > -(1 << 15) + 8 && f.M < (1 << 15) - 8 && f.off >= INT32_MIN + (1 << 16) &&
           f.off <= INT32_MAX - (1 << 16);
  }
  static int64_t k_of(MulU16 const& f) { return whole(f) ? int64_t{f.off} + 4 : (int64_t{f.off} + 4) & 7; }
  // |w h| < |M| 2^16: its high half and (off + 4) >> 1 stay inside 16 bits.
  static bool whole(MulU16 const& f) {
    const int64_t k = (int64_t{f.off} + 4) >> 1;
    return int64_t{f.M < 0 ? -f.M : f.M} + (k < 0 ? -k : k) <= (1 << 15) - 3;
  }
  static bool odd(MulU16 const& f) { return (k_of(f) & 1) != 0; }
  explicit MulU16x8Mid(MulU16 const& f)
      : wb(_mm_set1_epi16(static_cast<int16_t>(f.wb))), wa(_mm_set1_epi16(static_cast<int16_t>(f.wa))),
        m1(_mm_set1_epi16(static_cast<int16_t>(f.M))), k(_mm_set1_epi16(static_cast<int16_t>(k_of(f) >> 1))),
        q(_mm_set1_epi32((f.off + 4) >> 3)), half(_mm_set1_epi16(static_cast<int16_t>(0x8000))) {}
  SARN_INLINE __m128i finish(__m128i s) const {
    s = _mm_srai_epi32(s, 18);
    return Whole ? s : _mm_add_epi32(s, q);
  }
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    using Small = MulU16x8Small<MNeg, Whole, false, Zero>;
    const auto [neg, w, pl, ph] = Small::factors(a, b, wb, wa, m1);
    const __m128i hl = _mm_mullo_epi16(w, ph);
    __m128i hh = _mm_add_epi16(Small::high(w, ph, neg), k);
    // As for the small form: wrapped lanes take w from the high half.
    if constexpr (Flip) hh = _mm_sub_epi16(hh, _mm_and_si128(w, _mm_srai_epi16(ph, 15)));
    const __m128i lf = Small::high(w, pl, neg);
    __m128i l0, l1;
    if (Odd) {
      const __m128i zero = _mm_setzero_si128(), lo = _mm_xor_si128(lf, half);
      l0 = _mm_unpacklo_epi16(lo, zero), l1 = _mm_unpackhi_epi16(lo, zero);
    } else {
      l0 = _mm_cvtepi16_epi32(lf), l1 = _mm_cvtepi16_epi32(_mm_unpackhi_epi64(lf, lf));
    }
    const __m128i s0 = _mm_add_epi32(_mm_unpacklo_epi16(hl, hh), l0);
    const __m128i s1 = _mm_add_epi32(_mm_unpackhi_epi16(hl, hh), l1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi32(finish(s0), finish(s1)));
  }
};
#else
// Without SSE4.1 (the thread-checking build): element by element.
template <int Wrap>
struct MulU16x8 {
  MulU16 f;
  explicit MulU16x8(MulU16 const& g) : f(g) {}
  SARN_INLINE void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b) const {
    for (unsigned i = 0; i < 8; ++i)
      sarn::store_scalar<uint16_t>(o + 2 * i, f(sarn::load_scalar<uint16_t>(a + 2 * i),
                                                sarn::load_scalar<uint16_t>(b + 2 * i)));
  }
};
#endif

// ---- vector and block walks ----

SARN_INLINE uint8_t* blk(void* const* t, int32_t i) { return static_cast<uint8_t*>(t[i]); }
SARN_INLINE const uint8_t* blk(const void* const* t, int32_t i) { return static_cast<const uint8_t*>(t[i]); }

SARN_INLINE uint16_t get16(const uint8_t* p, unsigned i) { return sarn::load_scalar<uint16_t>(p + 2 * i); }
SARN_INLINE void put16(uint8_t* p, unsigned i, uint16_t v) { sarn::store_scalar<uint16_t>(p + 2 * i, v); }

// One vector of byte pairs: worked on local copies, a fixed count without
// aliasing, which the compiler maps to SSE lanes.
template <class F>
SARN_INLINE void vector_u8(uint8_t* o, const uint8_t* a, const uint8_t* b, F const& f) {
  uint8_t va[kVec], vb[kVec], vo[kVec];
  std::memcpy(va, a, kVec);
  std::memcpy(vb, b, kVec);
  for (unsigned i = 0; i < kVec; ++i) vo[i] = f(va[i], vb[i]);
  std::memcpy(o, vo, kVec);
}

// Vectors [v0, v1) of one block pair, f over byte pairs.
template <class F>
SARN_INLINE void vectors_u8(uint8_t* o, const uint8_t* a, const uint8_t* b, unsigned v0, unsigned v1, F const& f) {
  for (unsigned v = v0; v < v1; ++v) vector_u8(o + v * kVec, a + v * kVec, b + v * kVec, f);
}
template <class F>
SARN_INLINE void vectors_u16(uint8_t* o, const uint8_t* a, const uint8_t* b, unsigned v0, unsigned v1, F const& f) {
  for (unsigned i = v0 * kVec / 2; i < v1 * kVec / 2; ++i) put16(o, i, f(get16(a, i), get16(b, i)));
}

SARN_INLINE unsigned clamp_vectors(int32_t nvec) {
  return nvec <= 0 ? 0u : nvec >= static_cast<int32_t>(kBlockVectors) ? kBlockVectors : static_cast<unsigned>(nvec);
}
SARN_INLINE unsigned even_vectors(int32_t nvec) {
  const unsigned v = clamp_vectors(nvec);
  return (v + 1) & ~1u;
}

// The per-channel 8-bit operand of chunk block bb: byte k for channel k, at
// every one of a vector's four width positions.
SARN_INLINE void channel_vector_u8(uint8_t (&v)[kVec], const uint8_t* bb) {
  for (unsigned i = 0; i < kVec; ++i) v[i] = bb[i & 31];
}
// The per-channel 16-bit operand: halfword 2k (channel k at the first width
// position) for both width positions of channel k.
SARN_INLINE void channel_vector_u16(uint16_t (&v)[kVec / 2], const uint8_t* bb) {
  for (unsigned i = 0; i < kVec / 2; ++i) v[i] = get16(bb, i & ~1u);
}

}  // namespace

// ---- 8-bit weighted add ----

void elementwise_add_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t A, int32_t B,
                             int32_t s, int32_t bias) {
  const AddU8 f = AddU8::whole(A, B, s, bias);
  const AddU8x16 v(f);
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) v(out + i, a + i, b + i);
  for (; i < n; ++i) out[i] = f(a[i], b[i]);
}

namespace {

template <int Form, bool Exact>
void add_crouton_u8_blocks(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                           unsigned bytes, AddU8Pairs const& f, AddU8Tail const& tail) {
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t *a = blk(aT, k), *b = blk(bT, k);
    for (unsigned i = 0; i < bytes; i += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i nb = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), f.ones);
      const __m128i lo = f.half<Form, Exact>(_mm_unpacklo_epi8(va, nb), tail);
      const __m128i hi = f.half<Form, Exact>(_mm_unpackhi_epi8(va, nb), tail);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(lo, hi));
    }
  }
}

template <bool Signed>
void add_crouton_u8_direct(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                           unsigned bytes, AddU8Direct const& f) {
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t *a = blk(aT, k), *b = blk(bT, k);
    auto piece = [&](unsigned i) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i nb = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), f.ones);
      const __m128i lo = f.half<Signed>(_mm_unpacklo_epi8(va, nb));
      const __m128i hi = f.half<Signed>(_mm_unpackhi_epi8(va, nb));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(lo, hi));
    };
    // Two pieces a step (bytes is a multiple of 256): the one-piece loop ran
    // a third slower at some code alignments.
    for (unsigned i = 0; i < bytes; i += 32) {
      piece(i);
      piece(i + 16);
    }
  }
}

template <int Form>
void add_crouton_u8_form(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                         unsigned bytes, AddU8Pairs const& f, AddU8Tail const& tail) {
  if (tail.exact) {
    add_crouton_u8_blocks<Form, true>(outT, aT, bT, nblocks, bytes, f, tail);
  } else {
    add_crouton_u8_blocks<Form, false>(outT, aT, bT, nblocks, bytes, f, tail);
  }
}

// A chunk's form, worked out once before the walk.
enum class ChunkFormU8 { kAverage, kDirect, kOneShift, kSplit };

// One block of a chunk, with the vector's parts kb for its two 16-byte
// quarters and two halves of eight lanes, over the bytes [v0, v1) (whole
// 32-byte steps, one quarter each).
template <bool Exact, bool NoHi, ChunkFormU8 Form>
SARN_INLINE void add111d_block_u8(uint8_t* o, const uint8_t* a, unsigned v0, unsigned v1,
                                  __m128i const (&kb)[2][2][2], AddU8Lanes const& f, AddU8Tail const& tail) {
  const __m128i zero = _mm_setzero_si128();
  auto quarter = [&](uint8_t* oq, const uint8_t* aq, __m128i const (&k)[2][2]) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aq));
    __m128i lo, hi;
    if constexpr (Form == ChunkFormU8::kOneShift) {
      lo = f.one_shift(_mm_unpacklo_epi8(va, zero), k[0]);
      hi = f.one_shift(_mm_unpackhi_epi8(va, zero), k[1]);
    } else if constexpr (Form == ChunkFormU8::kDirect) {
      lo = f.direct(_mm_unpacklo_epi8(va, zero), k[0]);
      hi = f.direct(_mm_unpackhi_epi8(va, zero), k[1]);
    } else {
      lo = f.half<Exact, NoHi>(_mm_unpacklo_epi8(va, zero), k[0], tail);
      hi = f.half<Exact, NoHi>(_mm_unpackhi_epi8(va, zero), k[1], tail);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oq), _mm_packus_epi16(lo, hi));
  };
  for (unsigned i = v0; i < v1; i += 32) {
    quarter(o + i, a + i, kb[0]);
    quarter(o + i + 16, a + i + 16, kb[1]);
  }
}

// One block in AddU8Split's form, cv and kv from its parts(), over the bytes
// [v0, v1) (whole 32-byte steps).
SARN_INLINE void add111d_split_block_u8(uint8_t* o, const uint8_t* a, unsigned v0, unsigned v1,
                                        __m128i const (&cv)[2], __m128i const (&kv)[2][2], AddU8Split const& f) {
  for (unsigned i = v0; i < v1; i += 32) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    const __m128i r0 = _mm_packus_epi16(f.half(_mm_unpacklo_epi8(cv[0], x0), kv[0][0]),
                                        f.half(_mm_unpackhi_epi8(cv[0], x0), kv[0][1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), r0);
    const __m128i r1 = _mm_packus_epi16(f.half(_mm_unpacklo_epi8(cv[1], x1), kv[1][0]),
                                        f.half(_mm_unpackhi_epi8(cv[1], x1), kv[1][1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i + 16), r1);
  }
}

// The vector's 32 channel bytes repeat every 32 bytes.
struct ChunkPartsU8 {
  __m128i kb[2][2][2];  // [quarter][low/high eight lanes][lo/hi]
  __m128i cv[2], kv[2][2];
  ChunkFormU8 form;
};

// The form chunk bytes bb take, and its parts: the direct form where it
// holds (in one shift where every lane fits that), else the split form where
// every lane fits it, else the average.
template <bool Exact, bool NoHi>
SARN_INLINE void chunk_parts_u8(ChunkPartsU8& cp, const uint8_t* bb, AddU8 const& g, AddU8Lanes const& f,
                                AddU8Split const& split) {
  if constexpr (Exact && NoHi) {
    if (f.direct_parts(cp.kb, bb, g)) {
      cp.form = f.one_shift_parts(cp.kb, bb, g) ? ChunkFormU8::kOneShift : ChunkFormU8::kDirect;
      return;
    }
  }
  if constexpr (!NoHi) {
    if (split.fits && split.parts(cp.cv, cp.kv, bb)) {
      cp.form = ChunkFormU8::kSplit;
      return;
    }
  }
  const __m128i zero = _mm_setzero_si128();
  for (unsigned q = 0; q < 2; ++q) {
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bb + 16 * q));
    AddU8Lanes::of_b(cp.kb[q][0], _mm_unpacklo_epi8(vb, zero), g);
    AddU8Lanes::of_b(cp.kb[q][1], _mm_unpackhi_epi8(vb, zero), g);
  }
  cp.form = ChunkFormU8::kAverage;
}

// One block of a chunk over the bytes [v0, v1) in the chunk's form.
template <bool Exact, bool NoHi>
SARN_INLINE void add111d_chunk_block_u8(uint8_t* o, const uint8_t* a, unsigned v0, unsigned v1, ChunkPartsU8 const& cp,
                                        AddU8Lanes const& f, AddU8Split const& split, AddU8Tail const& tail) {
  if constexpr (Exact && NoHi) {
    if (cp.form == ChunkFormU8::kOneShift) {
      return add111d_block_u8<true, true, ChunkFormU8::kOneShift>(o, a, v0, v1, cp.kb, f, tail);
    }
    if (cp.form == ChunkFormU8::kDirect) {
      return add111d_block_u8<true, true, ChunkFormU8::kDirect>(o, a, v0, v1, cp.kb, f, tail);
    }
  }
  if constexpr (!NoHi) {
    if (cp.form == ChunkFormU8::kSplit) return add111d_split_block_u8(o, a, v0, v1, cp.cv, cp.kv, split);
  }
  add111d_block_u8<Exact, NoHi, ChunkFormU8::kAverage>(o, a, v0, v1, cp.kb, f, tail);
}

// Chunks are taken kChunkGroup at a time, their parts worked out first, and
// the blocks of the group walked in table order (spatial block outer), so
// that a table laid out in order is read and written front to back.
constexpr int32_t kChunkGroup = 16;

template <bool Exact, bool NoHi>
void add111d_crouton_u8_chunks(void* const* outT, const void* const* aT, const void* const* bT, int32_t nd32,
                               int32_t nspatial, unsigned bytes, AddU8 const& g, AddU8Tail const& tail) {
  const AddU8Lanes f(g);
  const AddU8Split split(g, !NoHi);
  ChunkPartsU8 parts[kChunkGroup];
  for (int32_t c0 = 0; c0 < nd32; c0 += kChunkGroup) {
    const int32_t n = nd32 - c0 < kChunkGroup ? nd32 - c0 : kChunkGroup;
    for (int32_t j = 0; j < n; ++j) chunk_parts_u8<Exact, NoHi>(parts[j], blk(bT, c0 + j), g, f, split);
    for (int32_t p = 0; p < nspatial; ++p)
      for (int32_t j = 0; j < n; ++j) {
        const int32_t k = p * nd32 + c0 + j;
        add111d_chunk_block_u8<Exact, NoHi>(blk(outT, k), blk(aT, k), 0, bytes, parts[j], f, split, tail);
      }
  }
}

// A flat depth vector's 32 channel bytes per chunk, as add111d forms them,
// over the row vectors the block holds (nrows rows, both halves or one).
template <bool Exact, bool NoHi>
void addflat111d_crouton_u8_chunks(void* const* outT, const void* const* aT, const uint8_t* b, int32_t nd32,
                                   int32_t nspatial, unsigned nrows, bool both, AddU8 const& g,
                                   AddU8Tail const& tail) {
  const AddU8Lanes f(g);
  const AddU8Split split(g, !NoHi);
  ChunkPartsU8 parts[kChunkGroup];
  for (int32_t c0 = 0; c0 < nd32; c0 += kChunkGroup) {
    const int32_t n = nd32 - c0 < kChunkGroup ? nd32 - c0 : kChunkGroup;
    for (int32_t j = 0; j < n; ++j) chunk_parts_u8<Exact, NoHi>(parts[j], b + 32 * (c0 + j), g, f, split);
    for (int32_t p = 0; p < nspatial; ++p)
      for (int32_t j = 0; j < n; ++j) {
        const int32_t k = p * nd32 + c0 + j;
        uint8_t* o = blk(outT, k);
        const uint8_t* a = blk(aT, k);
        // Both halves of a row are one run of two vectors.
        if (both) {
          add111d_chunk_block_u8<Exact, NoHi>(o, a, 0, 2 * nrows * kVec, parts[j], f, split, tail);
        } else {
          for (unsigned r = 0; r < nrows; ++r)
            add111d_chunk_block_u8<Exact, NoHi>(o, a, 2 * r * kVec, (2 * r + 1) * kVec, parts[j], f, split, tail);
        }
      }
  }
}

}  // namespace

void elementwise_add_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                int32_t A, int32_t B, int32_t s, int32_t bias, int32_t height) {
  const AddU8 g = AddU8::whole(A, B, s, bias);
  const unsigned bytes = (height == 1 ? 2 : kBlockVectors) * kVec;
  const AddU8Direct direct(g);
  if (direct.kind == AddU8Direct::kUnsigned) return add_crouton_u8_direct<false>(outT, aT, bT, nblocks, bytes, direct);
  if (direct.kind == AddU8Direct::kSigned) return add_crouton_u8_direct<true>(outT, aT, bT, nblocks, bytes, direct);
  const AddU8Pairs f(g);
  const AddU8Tail tail(g);
  if (f.form == 0) {
    add_crouton_u8_form<0>(outT, aT, bT, nblocks, bytes, f, tail);
  } else if (f.form == 1) {
    add_crouton_u8_form<1>(outT, aT, bT, nblocks, bytes, f, tail);
  } else {
    add_crouton_u8_form<2>(outT, aT, bT, nblocks, bytes, f, tail);
  }
}

void elementwise_add111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                    int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, uint32_t mulLo,
                                    uint32_t mulHi, int32_t nvec) {
  if (nd32 <= 0) return;
  const AddU8 g = AddU8::packed(mulLo, mulHi, s, bias);
  const AddU8Tail tail(g);
  const unsigned bytes = clamp_vectors(nvec) * kVec;
  const int32_t nspatial = nblocks / nd32;
  if (g.a_hi == 0) {
    if (tail.exact) {
      add111d_crouton_u8_chunks<true, true>(outT, aT, bT, nd32, nspatial, bytes, g, tail);
    } else {
      add111d_crouton_u8_chunks<false, true>(outT, aT, bT, nd32, nspatial, bytes, g, tail);
    }
  } else if (tail.exact) {
    add111d_crouton_u8_chunks<true, false>(outT, aT, bT, nd32, nspatial, bytes, g, tail);
  } else {
    add111d_crouton_u8_chunks<false, false>(outT, aT, bT, nd32, nspatial, bytes, g, tail);
  }
}

void elementwise_addflat111d_crouton_u8(void* const* outT, const void* const* aT, const uint8_t* b, int32_t nblocks,
                                        int32_t nd32, int32_t bias, int32_t s, uint32_t mulLo, uint32_t mulHi,
                                        int32_t height, int32_t width) {
  if (nd32 <= 0 || height <= 0) return;
  const AddU8 g = AddU8::packed(mulLo, mulHi, s, bias);
  const AddU8Tail tail(g);
  const unsigned rows = height < 8 ? static_cast<unsigned>(height) : 8u;
  const bool both = width > 4;
  const unsigned nrows = both ? rows : ((rows + 1) & ~1u);
  const int32_t nspatial = nblocks / nd32;
  if (g.a_hi == 0) {
    if (tail.exact) {
      addflat111d_crouton_u8_chunks<true, true>(outT, aT, b, nd32, nspatial, nrows, both, g, tail);
    } else {
      addflat111d_crouton_u8_chunks<false, true>(outT, aT, b, nd32, nspatial, nrows, both, g, tail);
    }
  } else if (tail.exact) {
    addflat111d_crouton_u8_chunks<true, false>(outT, aT, b, nd32, nspatial, nrows, both, g, tail);
  } else {
    addflat111d_crouton_u8_chunks<false, false>(outT, aT, b, nd32, nspatial, nrows, both, g, tail);
  }
}

// ---- 16-bit weighted add and subtract ----

void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A, int32_t B,
                              int32_t s, int32_t bias) {
  const AddU16 f(A, B, s, bias);
  const AddU16x8 v(f);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8)
    v(reinterpret_cast<uint8_t*>(out + i), reinterpret_cast<const uint8_t*>(a + i),
      reinterpret_cast<const uint8_t*>(b + i));
  for (; i < n; ++i) out[i] = f.add(a[i], b[i]);
}

void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A, int32_t B,
                              int32_t s, int32_t bias) {
  const AddU16 f(A, B, s, bias);
  int32_t i = 0;
#if defined(__SSE4_1__)
  const AddU16x8 v(f);
  for (; i + 8 <= n; i += 8)
    v.sub(reinterpret_cast<uint8_t*>(out + i), reinterpret_cast<const uint8_t*>(a + i),
          reinterpret_cast<const uint8_t*>(b + i));
#endif
  for (; i < n; ++i) out[i] = f.sub(a[i], b[i]);
}

void elementwise_add_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                 int32_t A, int32_t B, int32_t s, int32_t bias) {
  const AddU16x8 v(AddU16(A, B, s, bias));
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t *a = blk(aT, k), *b = blk(bT, k);
    for (unsigned i = 0; i < kBlockVectors * kVec; i += 16) v(o + i, a + i, b + i);
  }
}

void elementwise_addsub_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                    int32_t nblocks, int32_t A, int32_t B, int32_t s, int32_t bias, uint32_t mask,
                                    int32_t nvec) {
  const AddU16 f(A, B, s, bias);
  const uint32_t mb = mask & 0xFFFF;
  const unsigned nv = even_vectors(nvec);
#if defined(__SSE4_1__)
  const AddU16x8 v(f);
  const __m128i zero = _mm_setzero_si128(), vmb = _mm_set1_epi16(static_cast<int16_t>(mb));
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t *a = blk(aT, k), *b = blk(bT, k);
    for (unsigned i = 0; i < nv * kVec; i += 16) v.masked(o + i, a + i, b + i, zero, vmb);
  }
#else
  auto add = [&f, mb](uint16_t x, uint16_t y) { return f.masked(x, y ^ mb); };
  for (int32_t k = 0; k < nblocks; ++k) vectors_u16(blk(outT, k), blk(aT, k), blk(bT, k), 0, nv, add);
#endif
}

void elementwise_add111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, int32_t A, int32_t B,
                                     uint32_t maskA, uint32_t maskB) {
  if (nd32 <= 0) return;
  const AddU16 f(A, B, s, bias);
  const uint32_t ma = maskA & 0xFFFF, mb = maskB & 0xFFFF;
  const int32_t nspatial = nblocks / nd32;
  uint16_t bv[kVec / 2];
#if defined(__SSE4_1__)
  const AddU16x8 vf(f);
  const __m128i vma = _mm_set1_epi16(static_cast<int16_t>(ma)), vmb = _mm_set1_epi16(static_cast<int16_t>(mb));
  __m128i pb[kVec / 16][2];  // the channel vector's products, the same for every block of the channel
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (unsigned j = 0; j < kVec / 16; ++j) vf.products(pb[j], reinterpret_cast<const uint8_t*>(bv) + 16 * j, vmb);
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < kBlockVectors; ++v)
        for (unsigned j = 0; j < kVec / 16; ++j) vf.masked(o + v * kVec + 16 * j, a + v * kVec + 16 * j, vma, pb[j]);
    }
  }
#else
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < kBlockVectors; ++v)
        for (unsigned i = 0; i < kVec / 2; ++i) {
          const unsigned e = v * kVec / 2 + i;
          put16(o, e, f.masked(get16(a, e) ^ ma, bv[i] ^ mb));
        }
    }
  }
#endif
}

void elementwise_add_bhw1_111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                           int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, int32_t A,
                                           int32_t B, uint32_t maskA, uint32_t maskB, int32_t nvec) {
  if (nd32 <= 0) return;
  const AddU16 f(A, B, s, bias);
  const uint32_t ma = maskA & 0xFFFF, mb = maskB & 0xFFFF;
  const unsigned nv = clamp_vectors(nvec);
  const int32_t nspatial = nblocks / nd32;
  uint16_t bv[kVec / 2];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a1 = blk(aT, p);  // the depth-1 operand's block of this position
      for (unsigned v = 0; v < nv; ++v) {
        // Its first word: the values at the vector's two width positions.
        const uint32_t a0 = get16(a1, v * kVec / 2) ^ ma, a_1 = get16(a1, v * kVec / 2 + 1) ^ ma;
        for (unsigned i = 0; i < kVec / 2; ++i)
          put16(o, v * kVec / 2 + i, f.masked((i & 1) ? a_1 : a0, bv[i] ^ mb));
      }
    }
  }
}

void elementwise_add1111_crouton_u16(void* const* outT, const void* const* aT, uint32_t b, int32_t nblocks,
                                     int32_t A, int32_t B, int32_t s, int32_t bias, uint32_t mask) {
  const AddU16 f(A, B, s, bias);
  const uint32_t bv = (b ^ mask) & 0xFFFF;
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t* a = blk(aT, k);
    for (unsigned i = 0; i < kBlockVectors * kVec / 2; ++i) put16(o, i, f.masked(get16(a, i), bv));
  }
}

// ---- 32-bit integers ----

void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = saturate<int32_t>(int64_t{a[i]} + b[i]);
}

void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = saturate<int32_t>(int64_t{a[i]} - b[i]);
}

void elementwise_max_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

void elementwise_min_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = a[i] < b[i] ? a[i] : b[i];
}

void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = saturate<int32_t>(int64_t{a[i]} * b[i]);
}

void elementwise_mul_flat_i32_with_scaling(int32_t* out, const int32_t* a, const int32_t* b, int32_t n,
                                           int32_t shift) {
  const uint32_t s = shift <= 0 ? 0u : shift >= 63 ? 63u : static_cast<uint32_t>(shift);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = int64_t{a[i]} * b[i];
    int64_t q = p >> s;
    // Toward zero: a negative product with discarded bits rounds up by one.
    if (p < 0 && (p & ((int64_t{1} << s) - 1)) != 0) q += 1;
    out[i] = saturate<int32_t>(q);
  }
}

// ---- 8-bit multiply ----

void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t M,
                             uint32_t offsets, int32_t kc, int32_t off, int32_t s) {
  if (s > 0) {
    const MulU8<false> f(M, offsets, kc, off, s);
    for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  } else {
    const MulU8<true> f(M, offsets, kc, off, s);
    for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  }
}

namespace {

// MulU8 on 16 byte pairs in 16-bit SSE lanes. The lane value t is the low
// half of (a - wb)(b - wa) (one mullo) plus d. Written t = 2^15 h + l with
// 0 <= l < 2^15 (h in -1..0), the
// 64-bit (2 t M [+ 2^15]) >> 16 is h M + ((l M [+ 2^14]) >> 15) exactly,
// since 2^15 h M drops out of the shift whole; l M >> 15 fits 16 bits:
// mulhrs for the rounding form, for the floor the unsigned high half of
// (2 l) times M as an unsigned word (less 2 l where M < 0). h M + that may
// leave 16 bits, so one madd forms it in 32 bits and the pack saturates.
// The rounding shift of the saturated sum x by s >= 1 is (x >> s) + bit
// s - 1 of x, which never leaves 16 bits; for s <= 7 it is also the
// saturating x + 2^(s-1) shifted, since 32767 >> s still clamps to 255.
template <bool Rsh0, bool NegM = false, bool SmallS = false>
struct MulU8Lanes {
  explicit MulU8Lanes(MulU8<Rsh0> const& f)
      : wa(_mm_set1_epi16(f.wa)), wb(_mm_set1_epi16(f.wb)), d(_mm_set1_epi16(f.d)), m(_mm_set1_epi16(f.M)),
        m1(_mm_set1_epi32(int32_t(uint32_t(uint16_t(f.M)) | 0x10000u))), low15(_mm_set1_epi16(0x7FFF)),
        off(_mm_set1_epi16(f.off)), one(_mm_set1_epi16(f.s == 0 ? 0 : 1)),
        half(_mm_set1_epi16(int16_t(f.s == 0 ? 0 : 1 << ((f.s - 1) & 15)))), s(_mm_cvtsi32_si128(int32_t(f.s))),
        s1(_mm_cvtsi32_si128(f.s == 0 ? 16 : int32_t(f.s - 1))) {}
  // Eight products from eight zero-extended byte pairs, saturated to 16 bits.
  SARN_INLINE __m128i y8(__m128i a16, __m128i b16) const {
    const __m128i x = _mm_sub_epi16(a16, wb), z = _mm_sub_epi16(b16, wa);
    // The lane value t itself: its sign gives h (0 or -1).
    const __m128i tlo = _mm_add_epi16(_mm_mullo_epi16(x, z), d), h = _mm_srai_epi16(tlo, 15);
    __m128i part;
    if constexpr (Rsh0) {
      part = _mm_mulhrs_epi16(_mm_and_si128(tlo, low15), m);
    } else {
      const __m128i l2 = _mm_slli_epi16(tlo, 1);
      part = _mm_mulhi_epu16(l2, m);
      if constexpr (NegM) part = _mm_sub_epi16(part, l2);
    }
    // (h, part) pairs times (M, 1).
    const __m128i lo32 = _mm_madd_epi16(_mm_unpacklo_epi16(h, part), m1);
    const __m128i hi32 = _mm_madd_epi16(_mm_unpackhi_epi16(h, part), m1);
    return _mm_packs_epi32(lo32, hi32);
  }
  SARN_INLINE __m128i shifted(__m128i x16) const {
    if constexpr (Rsh0) return _mm_sra_epi16(x16, s);  // a plain arithmetic shift (by 0 from the op)
    if constexpr (SmallS) return _mm_sra_epi16(_mm_adds_epi16(x16, half), s);
    return _mm_add_epi16(_mm_sra_epi16(x16, s), _mm_and_si128(_mm_sra_epi16(x16, s1), one));
  }
  SARN_INLINE __m128i operator()(__m128i a, __m128i b) const {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x0 = shifted(_mm_adds_epi16(y8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)), off));
    const __m128i x1 = shifted(_mm_adds_epi16(y8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)), off));
    return _mm_packus_epi16(x0, x1);
  }
  __m128i wa, wb, d, m, m1, low15, off, one, half, s, s1;
};

// MulU8 as one floor. Where the 16-bit saturations between its steps cannot
// change a byte, the byte is clamp(floor((t M + C) / 2^(15 + s)), 0, 255)
// with C = r + (off + h) 2^15 (r, h the two rounding halves): floors of
// integers nest into one. The rule is monotone in t, so it is enough to see
// it agree at the two ends of t's range (checked per call). t is a lane
// value, the low 16 bits of one mullo plus d, so it is exactly
// t0 + a signed word u; u M comes from madd in 32 bits and t0 M + C is one
// 32-bit constant when every t M + C fits 32 bits (also checked). Even and
// odd bytes go to separate lanes by mask and shift, and one pshufb puts the
// packed bytes back in order: 6 multiplies per 16 bytes, no unpacks.
template <bool Rsh0>
struct MulU8Joined {
  struct Range {
    int64_t tmin, tmax, C;
    uint32_t K;
  };
  // t's range: (a - wb)(b - wa) + d over the corners, or the whole lane
  // where that sum can leave it (then t wraps).
  static Range range_of(MulU8<Rsh0> const& f) {
    const int64_t x0 = -int64_t{f.wb}, x1 = 255 - int64_t{f.wb}, z0 = -int64_t{f.wa}, z1 = 255 - int64_t{f.wa};
    const int64_t c[4] = {x0 * z0, x0 * z1, x1 * z0, x1 * z1};
    Range r{c[0] + f.d, c[0] + f.d, 0, 15 + f.s};
    for (int64_t v : c) {
      r.tmin = v + f.d < r.tmin ? v + f.d : r.tmin;
      r.tmax = v + f.d > r.tmax ? v + f.d : r.tmax;
    }
    if (r.tmin < -32768 || r.tmax > 32767) r.tmin = -32768, r.tmax = 32767;
    const int64_t half = (!Rsh0 && f.s > 0) ? int64_t{1} << (f.s - 1) : 0;
    r.C = (Rsh0 ? int64_t{1} << 14 : 0) + (int64_t{f.off} + half) * 32768;
    return r;
  }
  static uint8_t joined(Range const& r, int64_t t, int32_t M) {
    const int64_t q = (t * M + r.C) >> r.K;
    return static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
  }
  static bool applies(MulU8<Rsh0> const& f) {
    const Range r = range_of(f);
    if (r.tmax - r.tmin > 65535) return false;
    for (const int64_t t : {r.tmin, r.tmax}) {
      const int64_t v = t * f.M + r.C;
      if (v < INT32_MIN || v > INT32_MAX) return false;
      if (joined(r, t, f.M) != f.of_product(static_cast<int32_t>(t))) return false;
    }
    return true;
  }
  explicit MulU8Joined(MulU8<Rsh0> const& f) {
    const Range r = range_of(f);
    const int64_t t0 = r.tmin + 32768;  // u = t - t0 lies in [-32768, 32767]
    mask = _mm_set1_epi16(0x00FF);
    wb = _mm_set1_epi16(f.wb);
    wa = _mm_set1_epi16(f.wa);
    t0w = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(t0 - f.d)));  // the mullo holds t - d
    m_even = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(f.M)));
    m_odd = _mm_set1_epi32(static_cast<int32_t>(uint32_t{static_cast<uint16_t>(f.M)} << 16));
    e = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(t0 * f.M + r.C)));
    // Past 31 bits every sum floors to 0 or -1, as the shift by 31 does.
    k = _mm_cvtsi32_si128(static_cast<int32_t>(r.K < 31 ? r.K : 31));
    order = _mm_setr_epi8(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15);
  }
  SARN_INLINE __m128i q(__m128i u, __m128i m) const {
    return _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(u, m), e), k);
  }
  SARN_INLINE __m128i operator()(__m128i a, __m128i b) const {
    const __m128i xe = _mm_sub_epi16(_mm_and_si128(a, mask), wb), ze = _mm_sub_epi16(_mm_and_si128(b, mask), wa);
    const __m128i xo = _mm_sub_epi16(_mm_srli_epi16(a, 8), wb), zo = _mm_sub_epi16(_mm_srli_epi16(b, 8), wa);
    const __m128i ue = _mm_sub_epi16(_mm_mullo_epi16(xe, ze), t0w), uo = _mm_sub_epi16(_mm_mullo_epi16(xo, zo), t0w);
    // Bytes 0 4 8 12 2 6 10 14 | 1 5 9 13 3 7 11 15.
    const __m128i pe = _mm_packs_epi32(q(ue, m_even), q(ue, m_odd));
    const __m128i po = _mm_packs_epi32(q(uo, m_even), q(uo, m_odd));
    return _mm_shuffle_epi8(_mm_packus_epi16(pe, po), order);
  }
  __m128i mask, wb, wa, t0w, m_even, m_odd, e, k, order;
};

SARN_INLINE __m128i ld16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
SARN_INLINE void st16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Eight bytes at p as 16-bit words.
SARN_INLINE __m128i widen8(const uint8_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
#if defined(__SSE4_1__)
  return _mm_cvtepu8_epi16(v);
#else
  return _mm_unpacklo_epi8(v, _mm_setzero_si128());
#endif
}

// The one-floor byte with the floor split at a rounded high half. For any t0
// with every u = t - t0 inside 16 bits and t0 M + C = E 2^(15-i) + 2^(14-i),
// floor((t M + C) / 2^(15-i)) is mulhrs(u, M 2^i) + E exactly, so the byte is
// that sum shifted by s + i: one mulhrs, a saturating add and a shift per
// eight bytes, and the bytes widened in order (no split, no reorder). t0 is
// free over the slack of t's range, so the congruence is solved per call, for
// the least i that has a root there. Where it has none, u only needs to be
// exact where the byte is not yet at its end values ([tl, th]; the rule is
// monotone in t): u = sat16(u1 - d) from the exact u1 = t - t1 widens the
// room for t0 = t1 + d to about 2^16 - (th - tl). Every step is monotone in t
// and each saturation only holds a value back from where the one-floor form
// goes on, so agreement at both ends of t's range decides it, as for that
// form.
struct HighRoundForm {
  int32_t t1, d, mq, e;
  uint32_t sh;
};

// Bare: t1 - d is 0 mod 2^16 (t's range is the whole lane and d is 0), so
// the mullo is u1 itself.
template <bool Rsh0, bool Recentre, bool Bare = false>
struct MulU8HighRound {
  using Form = HighRoundForm;
  static int64_t u_of(Form const& fm, int64_t t) { return saturate<int16_t>(t - fm.t1 - fm.d); }
  static uint8_t lane(Form const& fm, int64_t t) {
    const int64_t p = (u_of(fm, t) * fm.mq + 16384) >> 15;
    const int64_t y = saturate<int16_t>(p + fm.e);
    const int64_t q = y >> (fm.sh < 15 ? fm.sh : 15);
    return static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
  }
  // The last t in [lo, hi] where the monotone rule still gives its byte at lo.
  static int64_t last_as_low(MulU8<Rsh0> const& f, int64_t lo, int64_t hi) {
    const uint8_t end = f.of_product(static_cast<int32_t>(lo));
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo + 1) / 2;
      if (f.of_product(static_cast<int32_t>(mid)) == end) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }
  // The first t in [lo, hi] where it already gives its byte at hi.
  static int64_t first_as_high(MulU8<Rsh0> const& f, int64_t lo, int64_t hi) {
    const uint8_t end = f.of_product(static_cast<int32_t>(hi));
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (f.of_product(static_cast<int32_t>(mid)) == end) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }
  static bool find(MulU8<Rsh0> const& f, Form& out) {
    const typename MulU8Joined<Rsh0>::Range r = MulU8Joined<Rsh0>::range_of(f);
    if (r.tmax - r.tmin > 65535) return false;
    // t0 keeps u = t - t0 in 16 bits over all of t's range; re-centred, over
    // [tl, th] only, with d = t0 - t1 in 16 bits (u1 = t - t1 is exact).
    const int64_t t1 = r.tmin + 32768;
    int64_t lo = r.tmax - 32767, hi = r.tmin + 32768;
    if constexpr (Recentre) {
      const int64_t tl = last_as_low(f, r.tmin, r.tmax), th = first_as_high(f, r.tmin, r.tmax);
      lo = th - 32767 > r.tmin ? th - 32767 : r.tmin;
      hi = tl + 32768 < t1 + 32767 ? tl + 32768 : t1 + 32767;
    }
    for (uint32_t i = 0; i <= 14; ++i) {
      const int64_t mq = int64_t{f.M} * (int64_t{1} << i);
      if (mq < -32768 || mq > 32767) break;
      const uint32_t nbits = 15 - i;
      const int64_t half = int64_t{1} << (nbits - 1);
      // t0 M = half - C (mod 2^nbits). With M = 2^j m (m odd) a root exists
      // where 2^j divides the right side; the roots repeat every 2^(nbits-j).
      const uint32_t want = static_cast<uint32_t>(half - r.C) & ((1u << nbits) - 1);
      uint32_t j = f.M == 0 ? nbits : static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(int32_t{f.M})));
      if (j > nbits) j = nbits;
      if ((want & ((1u << j) - 1)) != 0) continue;
      const uint32_t period = 1u << (nbits - j);
      const uint32_t m = static_cast<uint32_t>(int32_t{f.M} >> j);
      uint32_t inv = m;  // m^-1 mod 2^32 for odd m (Newton: 3, 6, 12, 24, 48 bits)
      for (int k = 0; k < 4; ++k) inv *= 2u - m * inv;
      const uint32_t root = ((want >> j) * inv) & (period - 1);
      const int64_t t0 = lo + ((root - static_cast<uint32_t>(lo)) & (period - 1));
      if (t0 > hi) continue;
      const int64_t e = (t0 * f.M + r.C - half) >> nbits;  // exact: the congruence holds
      if (e < -32768 || e > 32767) continue;
      const Form fm{static_cast<int32_t>(Recentre ? t1 : t0), static_cast<int32_t>(Recentre ? t0 - t1 : 0),
                    static_cast<int32_t>(mq), static_cast<int32_t>(e), f.s + i};
      if (mq == -32768 && u_of(fm, r.tmin) == -32768) continue;  // mulhrs cannot give 2^15
      if (lane(fm, r.tmin) != f.of_product(static_cast<int32_t>(r.tmin))) continue;
      if (lane(fm, r.tmax) != f.of_product(static_cast<int32_t>(r.tmax))) continue;
      out = fm;
      return true;
    }
    return false;
  }
  MulU8HighRound(MulU8<Rsh0> const& f, Form const& fm)
      : wb(_mm_set1_epi16(f.wb)), wa(_mm_set1_epi16(f.wa)),
        t1w(_mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(fm.t1 - f.d)))),  // the mullo holds t - d
        dw(_mm_set1_epi16(static_cast<int16_t>(fm.d))), mq(_mm_set1_epi16(static_cast<int16_t>(fm.mq))),
        e(_mm_set1_epi16(static_cast<int16_t>(fm.e))), sh(_mm_cvtsi32_si128(static_cast<int32_t>(fm.sh < 15 ? fm.sh : 15))) {}
  SARN_INLINE __m128i words(__m128i a16, __m128i b16) const {
    __m128i u = _mm_mullo_epi16(_mm_sub_epi16(a16, wb), _mm_sub_epi16(b16, wa));
    if constexpr (!Bare) u = _mm_sub_epi16(u, t1w);
    if constexpr (Recentre) u = _mm_subs_epi16(u, dw);
    return _mm_sra_epi16(_mm_adds_epi16(_mm_mulhrs_epi16(u, mq), e), sh);
  }
  // 16 bytes of products from 16 byte pairs at a and b.
  SARN_INLINE __m128i at(const uint8_t* a, const uint8_t* b) const {
    const __m128i lo = words(widen8(a), widen8(b));
    return _mm_packus_epi16(lo, words(widen8(a + 8), widen8(b + 8)));
  }
  __m128i wb, wa, t1w, dw, mq, e, sh;
};

// 16 bytes of f over the byte pairs at a and b.
template <class F>
SARN_INLINE __m128i mul16_at(F const& f, const uint8_t* a, const uint8_t* b) {
  if constexpr (requires { f.at(a, b); }) {
    return f.at(a, b);
  } else {
    return f(ld16(a), ld16(b));
  }
}

// Calls body with the lane form for f's multiplier sign and shift.
template <bool Rsh0, class Body>
SARN_INLINE void with_mul_lanes(MulU8<Rsh0> const& f, Body body) {
  typename MulU8HighRound<Rsh0, false>::Form round;
  if (MulU8HighRound<Rsh0, false>::find(f, round)) {
    body(MulU8HighRound<Rsh0, false>(f, round));
  } else if (MulU8HighRound<Rsh0, true>::find(f, round)) {
    if (static_cast<uint16_t>(round.t1 - f.d) == 0) body(MulU8HighRound<Rsh0, true, true>(f, round));
    else body(MulU8HighRound<Rsh0, true>(f, round));
  } else if (MulU8Joined<Rsh0>::applies(f)) {
    body(MulU8Joined<Rsh0>(f));
  } else if constexpr (Rsh0) {
    body(MulU8Lanes<true>(f));
  } else if (f.M < 0) {
    if (f.s <= 7) body(MulU8Lanes<false, true, true>(f));
    else body(MulU8Lanes<false, true, false>(f));
  } else {
    if (f.s <= 7) body(MulU8Lanes<false, false, true>(f));
    else body(MulU8Lanes<false, false, false>(f));
  }
}

template <bool Rsh0>
void mul_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks, int32_t M,
                    uint32_t offsets, int32_t kc, int32_t off, int32_t s) {
  with_mul_lanes(MulU8<Rsh0>(M, offsets, kc, off, s), [&](auto const& f) {
    for (int32_t k = 0; k < nblocks; ++k) {
      uint8_t* o = blk(outT, k);
      const uint8_t *a = blk(aT, k), *b = blk(bT, k);
      for (unsigned i = 0; i < kBlockVectors * kVec; i += 16) st16(o + i, mul16_at(f, a + i, b + i));
    }
  });
}

template <bool Rsh0>
void mul111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nspatial, int32_t M,
                        uint32_t offsets, int32_t kc, int32_t off, int32_t s, int32_t nd32, int32_t nvec) {
  const unsigned nv = clamp_vectors(nvec);
  with_mul_lanes(MulU8<Rsh0>(M, offsets, kc, off, s), [&](auto const& lanes) {
    uint8_t bv[kVec];
    for (int32_t c = 0; c < nd32; ++c) {
      channel_vector_u8(bv, blk(bT, c));
      for (int32_t p = 0; p < nspatial; ++p) {
        const int32_t k = p * nd32 + c;
        uint8_t* o = blk(outT, k);
        const uint8_t* a = blk(aT, k);
        for (unsigned v = 0; v < nv; ++v)
          for (unsigned i = 0; i < kVec; i += 16)
            st16(o + v * kVec + i, mul16_at(lanes, a + v * kVec + i, bv + i));
      }
    }
  });
}

}  // namespace

void elementwise_mul_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                int32_t M, uint32_t offsets, int32_t kc, int32_t off, int32_t s) {
  mul_crouton_u8<false>(outT, aT, bT, nblocks, M, offsets, kc, off, s);
}

void elementwise_mul_crouton_u8_rsh0(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nblocks, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                     int32_t s) {
  mul_crouton_u8<true>(outT, aT, bT, nblocks, M, offsets, kc, off, s);
}

void elementwise_mul111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                    int32_t nspatial, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                    int32_t s, int32_t nd32, int32_t nvec) {
  mul111d_crouton_u8<false>(outT, aT, bT, nspatial, M, offsets, kc, off, s, nd32, nvec);
}

void elementwise_mul111d_crouton_u8_rsh0(void* const* outT, const void* const* aT, const void* const* bT,
                                         int32_t nspatial, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                         int32_t s, int32_t nd32, int32_t nvec) {
  mul111d_crouton_u8<true>(outT, aT, bT, nspatial, M, offsets, kc, off, s, nd32, nvec);
}

// ---- 16-bit multiply ----

void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t M,
                              uint32_t wb, uint32_t wa, int32_t kc, int32_t off) {
  const MulU16 f(M, wb, wa, kc, off);
  for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

void elementwise_mul1111_flat_u16(uint16_t* out, const uint16_t* a, uint32_t b, int32_t n, int32_t M, uint32_t wb,
                                  uint32_t wa, int32_t kc, int32_t off) {
  const MulU16 f(M, wb, wa, kc, off);
  const uint32_t bv = b & 0xFFFF;
  const int32_t kb = f.kb(bv);
  for (int32_t i = 0; i < n; ++i) out[i] = f.with_kb(a[i], bv, kb);
}

void elementwise_mul_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                 int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off, int32_t nvec,
                                 int32_t start) {
  const MulU16 f(M, wb, wa, kc, off);
  // start moves each block by start x 512 bytes (four vectors); the vectors
  // stay inside the block.
  const unsigned v0 = start <= 0 ? 0u : start >= 4 ? kBlockVectors : 4u * static_cast<unsigned>(start);
  const unsigned nv = even_vectors(nvec);
  const unsigned v1 = v0 + nv > kBlockVectors ? kBlockVectors : v0 + nv;
  const auto walk = [&](auto const& v) {
    for (int32_t k = 0; k < nblocks; ++k) {
      uint8_t* o = blk(outT, k);
      const uint8_t *a = blk(aT, k), *b = blk(bT, k);
      for (unsigned i = v0 * kVec; i < v1 * kVec; i += 16) v(o + i, a + i, b + i);
    }
  };
#if defined(__SSE4_1__)
  // The form of t: the exact product (0), or wrapped with d = 0 (1: the
  // halfword forms flip the magnitudes past 2^31) or with any d (2: the
  // 32-bit forms only).
  const int wrap = f.exact() ? 0 : f.d == 0 ? 1 : 2;
  const auto by_wrap = [&](auto wrapc) {
    constexpr int W = decltype(wrapc)::value;
    constexpr bool Flip = W == 1;
    // The halfword forms; Z: both zero points 0 (only wrapped records have
    // them: their products pass 2^31).
    const auto halfwords = [&](auto zero) -> bool {
      constexpr bool Z = decltype(zero)::value;
      if (MulU16x8Small<false, false>::fits(f)) {
        const bool whole = MulU16x8Small<false, false>::whole(f);
        if (f.M < 0) {
          if (whole) walk(MulU16x8Small<true, true, Flip, Z>(f));
          else walk(MulU16x8Small<true, false, Flip, Z>(f));
        } else {
          if (whole) walk(MulU16x8Small<false, true, Flip, Z>(f));
          else walk(MulU16x8Small<false, false, Flip, Z>(f));
        }
        return true;
      }
      if (MulU16x8Mid<false, false, false>::fits(f)) {
        using Mid = MulU16x8Mid<false, false, false>;
        const auto by_odd = [&](auto mneg, auto whole) {
          if (Mid::odd(f)) walk(MulU16x8Mid<decltype(mneg)::value, decltype(whole)::value, true, Flip, Z>(f));
          else walk(MulU16x8Mid<decltype(mneg)::value, decltype(whole)::value, false, Flip, Z>(f));
        };
        const auto by_whole = [&](auto mneg) {
          if (Mid::whole(f)) by_odd(mneg, std::true_type{});
          else by_odd(mneg, std::false_type{});
        };
        if (f.M < 0) by_whole(std::true_type{});
        else by_whole(std::false_type{});
        return true;
      }
      return false;
    };
    if constexpr (W == 1) {
      if (f.wb == 0 && f.wa == 0 ? halfwords(std::true_type{}) : halfwords(std::false_type{})) return;
    } else if constexpr (W == 0) {
      if (halfwords(std::false_type{})) return;
    }
    if (MulU16x8Near<false, false>::fits(f)) {
      const bool clamp = MulU16x8Near<false, false>::clamp_at(f.M) != 0;
      if (f.M < 0) {
        if (clamp) walk(MulU16x8Near<true, true, W>(f));
        else walk(MulU16x8Near<false, true, W>(f));
      } else {
        if (clamp) walk(MulU16x8Near<true, false, W>(f));
        else walk(MulU16x8Near<false, false, W>(f));
      }
      return;
    }
    walk(MulU16x8<W>(f));
  };
  if (wrap == 0) by_wrap(std::integral_constant<int, 0>{});
  else if (wrap == 1) by_wrap(std::integral_constant<int, 1>{});
  else by_wrap(std::integral_constant<int, 2>{});
#else
  walk(MulU16x8<2>(f));
#endif
}

void elementwise_mul111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nspatial, int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off,
                                     int32_t nd32, int32_t nvec) {
  const MulU16 f(M, wb, wa, kc, off);
  const unsigned nv = clamp_vectors(nvec);
  uint16_t bv[kVec / 2];
  int32_t kb[kVec / 2];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (unsigned i = 0; i < kVec / 2; ++i) kb[i] = f.kb(bv[i]);
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < nv; ++v)
        for (unsigned i = 0; i < kVec / 2; ++i) {
          const unsigned e = v * kVec / 2 + i;
          put16(o, e, f.with_kb(get16(a, e), bv[i], kb[i]));
        }
    }
  }
}

void elementwise_mul1111_crouton_u16(void* const* outT, const void* const* aT, uint32_t b, int32_t nblocks,
                                     int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off) {
  const MulU16 f(M, wb, wa, kc, off);
  const uint32_t bv = b & 0xFFFF;
  const int32_t kb = f.kb(bv);
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t* a = blk(aT, k);
    for (unsigned i = 0; i < kBlockVectors * kVec / 2; ++i) put16(o, i, f.with_kb(get16(a, i), bv, kb));
  }
}

void elementwise_mulbcd1_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nblocks, int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off,
                                     int32_t nd32, int32_t height) {
  if (nd32 <= 0 || height <= 0) return;
  const MulU16 f(M, wb, wa, kc, off);
  const unsigned rows = height < 8 ? static_cast<unsigned>(height) : 8u;
  const int32_t nspatial = nblocks / nd32;
  for (int32_t p = 0; p < nspatial; ++p) {
    const uint8_t* b1 = blk(bT, p);
    for (int32_t c = 0; c < nd32; ++c) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < 2 * rows; ++v) {
        const uint32_t b0 = get16(b1, v * kVec / 2), b_1 = get16(b1, v * kVec / 2 + 1);
        const int32_t k0 = f.kb(b0), k1 = f.kb(b_1);
        for (unsigned i = 0; i < kVec / 2; ++i) {
          const unsigned e = v * kVec / 2 + i;
          put16(o, e, (i & 1) ? f.with_kb(get16(a, e), b_1, k1) : f.with_kb(get16(a, e), b0, k0));
        }
      }
    }
  }
}

int32_t mul_op_bcast_d_impl_asm(void* const* outT, const void* const* aT, const uint16_t* b,
                                const MulBcastDRecord* record, int32_t nd32, int32_t wblocks, int32_t nspatial,
                                int32_t bw, int32_t, int32_t wstep, int32_t rowskip, int32_t start_block,
                                int32_t start_wblock, int32_t b_start) {
  const MulU16 f(record->M, record->wb, record->wa, record->kc, record->off);
  int32_t block = start_block, wblock = start_wblock, pos = b_start;
  for (int32_t i = 0; i < nspatial; ++i) {
    for (unsigned r = 0; r < 8; ++r) {
      const uint16_t* row = b + pos + static_cast<int32_t>(r) * bw;
      const uint32_t bv[4] = {row[0], row[1], row[2], row[3]};
      const int32_t kb[4] = {f.kb(bv[0]), f.kb(bv[1]), f.kb(bv[2]), f.kb(bv[3])};
      for (int32_t c = 0; c < nd32; ++c) {
        uint8_t* o = blk(outT, block + c);
        const uint8_t* a = blk(aT, block + c);
        for (unsigned v = 2 * r; v < 2 * r + 2; ++v) {
          const unsigned j = 2 * (v & 1);  // the pair of this vector's width positions
          for (unsigned e = v * kVec / 2; e < (v + 1) * kVec / 2; ++e) {
            const unsigned w = j + (e & 1);
            put16(o, e, f.with_kb(get16(a, e), bv[w], kb[w]));
          }
        }
      }
    }
    block += nd32;
    pos += wstep;
    if (++wblock >= wblocks) {
      wblock = 0;
      pos += rowskip;
    }
  }
  return 0;
}
