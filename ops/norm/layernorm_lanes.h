// The fixed-point layer normalization's per-column arithmetic on SSE lanes:
// one column's 32 channels of one chunk sharing a token's A, M and e. The
// 8-bit and 16-bit normalize ops call these on whole columns; their former
// element loops stay in the tests as the model.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernels/sse_forms.h"

namespace trisk::ops_int {

// 8-bit: x = int16(64 q + A), p = x g, p << e (e >= 32: 0; e < 0: >> min(-e,
// 31)), v = sat(p_hi M + (p_lo M) >> 16 + 32) (the low 32 bits of the 48-bit
// (p M) >> 16), y = clamp(beta + (v >> 6), 0, 255). g and beta in channel
// order.
inline void ln8_normalize_column_lanes(uint8_t const* q, uint32_t a_word, uint32_t m_word, uint32_t e_word,
                                       int16_t const* g, int32_t const* beta, uint8_t* y) {
  const __m128i A = _mm_set1_epi16(static_cast<int16_t>(a_word & 0xFFFFu));
  const __m128i M = _mm_set1_epi32(static_cast<int32_t>(m_word & 0xFFFFu));
  const int32_t e = static_cast<int32_t>(e_word);
  // sll by 32 or more clears the lane, as e >= 32 asks; sra by 31 fills it
  // with the sign.
  const __m128i cnt = _mm_cvtsi32_si128(e >= 0 ? e : e <= -31 ? 31 : -e);
  const __m128i lo16 = _mm_set1_epi32(0xFFFF), lim = _mm_set1_epi32(INT32_MAX - 32);
  const __m128i top = _mm_set1_epi32(INT32_MAX), c32 = _mm_set1_epi32(32);
  for (unsigned h = 0; h < 2; ++h) {
    const __m128i qv = _mm_loadu_si128(reinterpret_cast<__m128i const*>(q + 16 * h));
    __m128i half[2];
    for (unsigned part = 0; part < 2; ++part) {
      const __m128i q16 = sarn::sse::cvtepu8_epi16(part == 0 ? qv : _mm_srli_si128(qv, 8));
      const __m128i x = _mm_add_epi16(_mm_slli_epi16(q16, 6), A);
      const __m128i gv = _mm_loadu_si128(reinterpret_cast<__m128i const*>(g + 16 * h + 8 * part));
      const __m128i plo = _mm_mullo_epi16(x, gv), phi = _mm_mulhi_epi16(x, gv);
      __m128i t[2];
      for (unsigned i = 0; i < 2; ++i) {
        __m128i p = i == 0 ? _mm_unpacklo_epi16(plo, phi) : _mm_unpackhi_epi16(plo, phi);
        if (e > 0) p = _mm_sll_epi32(p, cnt);
        else if (e < 0) p = _mm_sra_epi32(p, cnt);
        const __m128i plow = _mm_and_si128(p, lo16), phigh = _mm_srai_epi32(p, 16);
        __m128i v =
            _mm_add_epi32(sarn::sse::mullo_epi32(phigh, M), _mm_srli_epi32(sarn::sse::mullo_epi32(plow, M), 16));
        v = sarn::sse::blendv_epi8(_mm_add_epi32(v, c32), top, _mm_cmpgt_epi32(v, lim));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(beta + 16 * h + 8 * part + 4 * i));
        t[i] = _mm_add_epi32(b, _mm_srai_epi32(v, 6));
      }
      half[part] = _mm_packs_epi32(t[0], t[1]);  // then packus: clamp to 0..255
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 16 * h), _mm_packus_epi16(half[0], half[1]));
  }
}

namespace ln16_detail {

// ((P >> sh) + 1) >> 1 of both 64-bit lanes, clamped to int32, for sh <= 62,
// on P + 2^63 as an unsigned word: logical shifts of it floor as the
// arithmetic ones do and carry the bias 2^(62 - sh) (|P| < 2^62 keeps the
// result positive as a signed word, so signed compares clamp it). `bias` is
// 2^(62 - sh); lo and hi are bias + INT32_MIN and bias + INT32_MAX.
inline __m128i round_sat32(__m128i P, __m128i sh, __m128i lo, __m128i hi) {
  const __m128i top = _mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0), one = _mm_set_epi32(0, 1, 0, 1);
  __m128i u = _mm_srli_epi64(_mm_add_epi64(_mm_srl_epi64(_mm_xor_si128(P, top), sh), one), 1);
  u = sarn::sse::blendv_epi8(u, hi, sarn::sse::cmpgt_epi64(u, hi));
  return sarn::sse::blendv_epi8(u, lo, sarn::sse::cmpgt_epi64(lo, u));
}

}  // namespace ln16_detail

// 16-bit: x = sat32(32768 q + A), P = x (g m) in 64 bits, y = sat32(((P >>
// sh) + 1) >> 1) with sh = clamp(30 - e, 0, 63), z = clamp(y + b, 0, 65535).
// b in channel order, g at every second halfword (the paired gamma);
// codes(ch) gives the codes of channels ch to ch + 3 as 32-bit lanes.
template <class Codes>
inline void ln16_normalize(Codes&& codes, int32_t A, uint32_t M, int32_t e, int16_t const* g, int32_t const* b,
                           uint16_t* z) {
  const int shift = static_cast<int>(std::clamp<int64_t>(int64_t{30} - e, 0, 63));
  // sh = 63 (e <= -33): P >> 63 is 0 or -1, so every y is 0.
  const bool zero_y = shift == 63;
  const __m128i sh = _mm_cvtsi32_si128(zero_y ? 0 : shift);
  const int64_t bias = int64_t{1} << (zero_y ? 0 : 62 - shift);
  const __m128i lo = _mm_set1_epi64x(bias + INT32_MIN), hi = _mm_set1_epi64x(bias + INT32_MAX);
  const __m128i bias_lo = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(bias)));
  const __m128i m = _mm_set1_epi32(static_cast<int32_t>(M & 0xFFFFu));
  const __m128i Av = _mm_set1_epi32(A);
  // 32768 q >= 0 and below 2^31: only a positive A can pass INT32_MAX.
  const __m128i limit = _mm_set1_epi32(A > 0 ? INT32_MAX - A : INT32_MAX), top = _mm_set1_epi32(INT32_MAX);
  for (unsigned c = 0; c < 32; c += 8) {
    __m128i r[2];
    for (unsigned i = 0; i < 2; ++i) {
      const unsigned ch = c + 4 * i;
      const __m128i s = _mm_slli_epi32(codes(ch), 15);
      const __m128i x = sarn::sse::blendv_epi8(_mm_add_epi32(s, Av), top, _mm_cmpgt_epi32(s, limit));
      // g[2 ch], g[2 ch + 2], ..., sign-extended: the even halfwords of the
      // 8 from g + 2 ch, or for the last 4 channels the odd ones of the 8 from
      // g + 2 ch - 1, which end at g[62] (the paired row may end there).
      const bool last = ch + 4 == 32;
      const __m128i gw = _mm_loadu_si128(reinterpret_cast<__m128i const*>(g + 2 * ch - (last ? 1 : 0)));
      const __m128i gm =
          sarn::sse::mullo_epi32(last ? _mm_srai_epi32(gw, 16) : _mm_srai_epi32(_mm_slli_epi32(gw, 16), 16), m);
      const __m128i ev = ln16_detail::round_sat32(sarn::sse::mul_epi32(x, gm), sh, lo, hi);
      const __m128i od =
          ln16_detail::round_sat32(sarn::sse::mul_epi32(_mm_srli_epi64(x, 32), _mm_srli_epi64(gm, 32)), sh, lo, hi);
      // The low words less the bias's low word: y itself (it fits in them).
      const __m128i y = zero_y ? _mm_setzero_si128()
                               : _mm_sub_epi32(sarn::sse::blend_epi16<0xCC>(ev, _mm_slli_epi64(od, 32)), bias_lo);
      // y + b wraps only where both have one sign: there the sum saturates
      // to that sign's end.
      const __m128i bv = _mm_loadu_si128(reinterpret_cast<__m128i const*>(b + ch));
      const __m128i sum = _mm_add_epi32(y, bv);
      const __m128i wrapped = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(y, sum), _mm_xor_si128(bv, sum)), 31);
      const __m128i end = _mm_xor_si128(_mm_srai_epi32(y, 31), top);
      r[i] = sarn::sse::blendv_epi8(sum, end, wrapped);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + c), sarn::sse::packus_epi32(r[0], r[1]));
  }
}

// ln16_normalize of 32 codes in channel order.
inline void ln16_normalize_codes_lanes(uint16_t const* q, int32_t A, uint32_t M, int32_t e, int16_t const* g,
                                       int32_t const* b, uint16_t* z) {
  ln16_normalize(
      [q](unsigned ch) {
        return sarn::sse::cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(q + ch)));
      },
      A, M, e, g, b, z);
}

// ln16_normalize of a crouton column's 32 codes of one chunk, every 4 bytes
// from s (a column pair interleaves its two columns' halfwords). The last 4
// come from the 16 bytes ending at s + 126, inside the pair for either column.
inline void ln16_normalize_slot_lanes(uint8_t const* s, int32_t A, uint32_t M, int32_t e, int16_t const* g,
                                      int32_t const* b, uint16_t* z) {
  ln16_normalize(
      [s](unsigned ch) {
        if (ch + 4 == 32) return _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 110)), 16);
        return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 4 * ch)), _mm_set1_epi32(0xFFFF));
      },
      A, M, e, g, b, z);
}

// The shortcut of ln16_normalize_pair_lanes: both columns' sh at least 31
// (e <= -1) and every b of the chunk inside (-2^30, 2^30).
inline bool ln16_pair_takes_lanes(int32_t e0, int32_t e1, bool beta_small) { return beta_small && e0 <= -1 && e1 <= -1; }

// ln16_normalize of both columns of a crouton column pair at once: s and d are
// the pair's 128-byte slots (channel k of the even column at 4k, of the odd
// one at 4k + 2), g the 64 paired gamma halfwords, b the chunk's 32 words.
// Only where ln16_pair_takes_lanes holds: |P| < 2^62 makes |y| <= 2^30 for
// sh >= 31, so y needs no clamp and is the high word of P + 2^sh shifted by
// sh - 31; with |b| < 2^30, y + b cannot wrap. sh = 63 gives y = 0, as 62 does.
inline void ln16_normalize_pair_lanes(uint8_t const* s, uint8_t* d, int32_t A0, uint32_t M0, int32_t e0, int32_t A1,
                                      uint32_t M1, int32_t e1, int16_t const* g, int32_t const* b) {
  const int sh0 = static_cast<int>(std::min<int64_t>(int64_t{30} - e0, 62));
  const int sh1 = static_cast<int>(std::min<int64_t>(int64_t{30} - e1, 62));
  const __m128i cnt0 = _mm_cvtsi32_si128(sh0 - 31), cnt1 = _mm_cvtsi32_si128(sh1 - 31);
  const __m128i R0 = _mm_set1_epi64x(int64_t{1} << sh0), R1 = _mm_set1_epi64x(int64_t{1} << sh1);
  const __m128i m0 = _mm_set1_epi32(static_cast<int32_t>(M0 & 0xFFFFu));
  const __m128i m1 = _mm_set1_epi32(static_cast<int32_t>(M1 & 0xFFFFu));
  const __m128i a0 = _mm_set1_epi32(A0), a1 = _mm_set1_epi32(A1);
  // 32768 q < 2^31: min(32768 q, INT32_MAX - A) + A is sat32(32768 q + A).
  const __m128i lim0 = _mm_set1_epi32(A0 > 0 ? INT32_MAX - A0 : INT32_MAX);
  const __m128i lim1 = _mm_set1_epi32(A1 > 0 ? INT32_MAX - A1 : INT32_MAX);
  // Halfwords 0-3 and 4-7 of the pack interleaved: the pair's layout.
  const __m128i weave = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  auto y_of = [](__m128i x, __m128i gm, __m128i R, __m128i cnt) {
    const __m128i pe = _mm_add_epi64(sarn::sse::mul_epi32(x, gm), R);
    const __m128i po = _mm_add_epi64(sarn::sse::mul_epi32(_mm_srli_epi64(x, 32), _mm_srli_epi64(gm, 32)), R);
    return _mm_sra_epi32(sarn::sse::blend_epi16<0xCC>(_mm_shuffle_epi32(pe, _MM_SHUFFLE(3, 3, 1, 1)), po), cnt);
  };
  for (unsigned i = 0; i < 8; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s + 16 * i));
    const __m128i x0 = _mm_add_epi32(sarn::sse::min_epi32(_mm_srli_epi32(_mm_slli_epi32(v, 16), 1), lim0), a0);
    const __m128i x1 = _mm_add_epi32(sarn::sse::min_epi32(_mm_slli_epi32(_mm_srli_epi32(v, 16), 15), lim1), a1);
    const __m128i gw = _mm_loadu_si128(reinterpret_cast<__m128i const*>(g + 8 * i));
    const __m128i gm0 = sarn::sse::mullo_epi32(_mm_srai_epi32(_mm_slli_epi32(gw, 16), 16), m0);
    const __m128i gm1 = sarn::sse::mullo_epi32(_mm_srai_epi32(gw, 16), m1);
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<__m128i const*>(b + 4 * i));
    const __m128i z0 = _mm_add_epi32(y_of(x0, gm0, R0, cnt0), bv);
    const __m128i z1 = _mm_add_epi32(y_of(x1, gm1, R1, cnt1), bv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i), _mm_shuffle_epi8(sarn::sse::packus_epi32(z0, z1), weave));
  }
}

}  // namespace trisk::ops_int
