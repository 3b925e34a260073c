// Pooling kernels: one windowed walk over the output region per family, the
// fixed kernels being instances of it with their window, stride and padding.
#include "pooling_kernels.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kernels/crouton_walk.h"
#include "kernels/sse_forms.h"

namespace {

using sarn::kDepthChunk;

// An input or output plane as the walk addresses it: element (row, column) of
// the data sits at (R0 + row, C0 + column) of the region's block space; rows
// may be negative down to row_min (a slice's rows above it).
struct Plane {
  CroutonBatchDesc d;
  sarn::CroutonGeom g;
  uint32_t R0 = 0, C0 = 0;
  int32_t row_min = 0;
  int32_t H = 0, W = 0;

  uint8_t* at(int32_t r, int32_t c, uint32_t ch) const {
    return sarn::CroutonRegion{&d, g, R0, C0}.at(uint32_t(r), uint32_t(c), ch);
  }
  bool inside(int32_t r, int32_t c) const { return r >= row_min && r < H && c >= 0 && c < W; }
};

Plane plane_of(const CroutonBatchDesc* d, uint32_t elem) {
  Plane p{*d, sarn::CroutonGeom::of(elem), 0, 0, 0, 0, 0};
  p.H = int32_t(d->height);
  p.W = int32_t(d->width);
  return p;
}

// Fixed-kernel input: data from the first block's origin; a slice (first_row != 0)
// has its rows above row 0 in the block row before the descriptor's first.
Plane padded_input(const CroutonBatchDesc* d, uint32_t elem, int32_t pt, int32_t first_row) {
  Plane p = plane_of(d, elem);
  if (first_row != 0 && pt > 0) {
    p.d.blocks -= 4 * d->row_blocks;
    p.R0 = sarn::kBlockRows;
    p.row_min = -pt;
  }
  return p;
}

struct Window {
  int32_t wh, ww, sh, sw, pt, pl;
};

// Max-kernel input for an origin code (see the header).
Plane coded_input(const CroutonBatchDesc* d, uint32_t elem, uint32_t code, Window& w) {
  Plane p = plane_of(d, elem);
  const uint32_t cols = sarn::crouton_block_columns(elem);
  const int32_t r0 = int32_t(elem == 1 ? (code >> 3) & 7 : (code >> 2) & 7);
  const int32_t c0 = int32_t(elem == 1 ? code & 7 : code & 3);
  w.pt = r0 ? 8 - r0 : 0;
  w.pl = c0 ? int32_t(cols) - c0 : 0;
  p.R0 = r0 ? 8 : 0;
  p.C0 = c0 ? cols : 0;
  return p;
}

uint32_t chunks_of(const CroutonBatchDesc* d) { return (d->depth + kDepthChunk - 1) / kDepthChunk; }

// Walks every output element of the chunks [c_first, c_end): f(out address,
// output row, output column, channel).
template <typename F>
void for_each_output(const CroutonBatchDesc* out, uint32_t elem, uint32_t c_first, uint32_t c_end, F&& f) {
  const Plane o = plane_of(out, elem);
  for (uint32_t chunk = c_first; chunk < c_end; ++chunk) {
    const uint32_t lanes = std::min<uint32_t>(kDepthChunk, out->depth - chunk * kDepthChunk);
    for (int32_t y = 0; y < o.H; ++y)
      for (int32_t x = 0; x < o.W; ++x)
        for (uint32_t k = 0; k < lanes; ++k) f(o.at(y, x, chunk * kDepthChunk + k), y, x, chunk * kDepthChunk + k);
  }
}

// Walks every output slot (one position's channels of a chunk) of the chunks
// [c_first, c_end) in the order of for_each_output: f(slot address, output row,
// output column, chunk, lanes).
template <typename F>
void for_each_output_slot(const CroutonBatchDesc* out, uint32_t elem, uint32_t c_first, uint32_t c_end, F&& f) {
  const Plane o = plane_of(out, elem);
  for (uint32_t chunk = c_first; chunk < c_end; ++chunk) {
    const uint32_t lanes = std::min<uint32_t>(kDepthChunk, out->depth - chunk * kDepthChunk);
    for (int32_t y = 0; y < o.H; ++y)
      for (int32_t x = 0; x < o.W; ++x) f(o.at(y, x, chunk * kDepthChunk), y, x, chunk, lanes);
  }
}

// Channel k of a slot sits k lanes on: 8-bit lanes are bytes, 16-bit lanes
// every other halfword (a column pair interleaves its two columns). The
// window loops run over slot_lanes lanes of that stride from the slot's start
// (all inside its block), the channels being every lane_step-th of them.
template <typename T>
constexpr uint32_t lane_step() { return sizeof(T) == 1 ? 1 : 2; }
template <typename T>
constexpr uint32_t slot_lanes() { return sizeof(T) == 1 ? kDepthChunk : 2 * kDepthChunk - 1; }

// The slot_lanes<T>() lanes from a slot's start, as vectors: 8-bit slots two
// of 16 bytes; 16-bit slots seven of eight halfwords and an eighth at lane 55
// (lanes 55 to 62, the last inside the column pair), overlapping the seventh.
template <typename T>
constexpr uint32_t slot_vectors() { return sizeof(T) == 1 ? 2 : 8; }
template <typename T>
constexpr uint32_t slot_vector_lane(uint32_t v) {
  return sizeof(T) == 1 ? 16 * v : v < 7 ? 8 * v : 55;
}
SARN_INLINE __m128i load_lanes(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <typename T>
T load(const uint8_t* p) {
  return sarn::load_scalar<T>(p);
}

// Multiplier of a window holding `count` input positions when the op's M is for
// `smallest`: round-half-to-even(M R / 65536), R = 65536 smallest / count rounded.
int64_t count_multiplier(uint32_t m, uint32_t smallest, uint32_t count) {
  if (smallest == 0 || count == smallest || count == 0) return m;
  const uint64_t r = (uint64_t{65536} * smallest * 2 + count) / (uint64_t{2} * count);
  const uint64_t p = uint64_t{m} * r;
  uint64_t q = p >> 16;
  const uint64_t rem = p & 0xFFFF;
  if (rem > 0x8000 || (rem == 0x8000 && (q & 1))) ++q;
  return int64_t(q);
}

// Requantized window sum through the shared scale-word steps: y = sat Q15(sum,
// m') (16 bits for 8-bit codes, 32 for 16-bit), x = sat(y + o 2^s), out = the
// rounding shift by s. out_term is o 2^s clamped (shift_left_clamped, made
// once per call by the callers), so no shift count overflows for large s.
template <typename T>
void store_average(uint8_t* dst, int32_t sum, int64_t m, uint32_t s, int64_t out_term) {
  if constexpr (sizeof(T) == 1) {
    *dst = sarn::requantize_steps<uint8_t, int16_t>(sum, m, out_term, s);
  } else {
    sarn::store_scalar<uint16_t>(dst, sarn::requantize_steps<uint16_t, int32_t>(sum, m, out_term, s));
  }
}

// store_average<uint16_t> on two sums in double lanes. Every step is exact
// there while |sum m'| < 2^53 (sums are 32-bit, m' < 2^21) and the offset term
// o 2^s stays below 2^63 (s <= 46; a sum past 2^53 saturates either way);
// floors of exact quotients by powers of two are exact and the saturations
// are clamps. Other words take the scalar form (exact = false).
struct U16AveragePairs {
  U16AveragePairs(uint32_t s, int64_t o, int64_t largest_multiplier)
      : exact(s <= 46 && largest_multiplier < (int64_t{1} << 21)), shifted(s != 0) {
    const int sh = exact ? int(s) : 0;
    out_term = _mm_set1_pd(std::ldexp(double(o), sh));
    half = _mm_set1_pd(sh == 0 ? 0.0 : std::ldexp(1.0, sh - 1));
    down = _mm_set1_pd(std::ldexp(1.0, -sh));
  }
  // Channels l and l + 1 from the 32-bit sums at s[2 l] and s[2 l + 2].
  SARN_INLINE void operator()(const int32_t* sum2, __m128d m, uint16_t (&r)[2]) const {
    const __m128i pair = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sum2)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i i = codes(pair, m);
    r[0] = uint16_t(_mm_cvtsi128_si32(i));
    r[1] = uint16_t(sarn::sse::extract_epi32<1>(i));
  }
  // The two sums in the low 32-bit lanes to their codes in the same lanes.
  SARN_INLINE __m128i codes(__m128i pair, __m128d m) const {
    const __m128d lo = _mm_set1_pd(-2147483648.0), hi = _mm_set1_pd(2147483647.0);
    __m128d y = sarn::sse::floor_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(pair), m), _mm_set1_pd(16384.0)),
                                        _mm_set1_pd(0x1p-15)));
    y = _mm_min_pd(_mm_max_pd(y, lo), hi);
    __m128d v = _mm_min_pd(_mm_max_pd(_mm_add_pd(y, out_term), lo), hi);
    if (shifted) v = sarn::sse::floor_pd(_mm_mul_pd(_mm_add_pd(v, half), down));
    v = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(65535.0));
    return _mm_cvttpd_epi32(v);
  }
  bool exact, shifted;
  __m128d out_term, half, down;
};

// store_average<uint8_t> on sixteen 16-bit sums at once, the same steps. With
// m' = mh 2^16 + ml, the Q15 product (2 sum m' + 2^15) >> 16 is
// ((sum ml + 2^14) >> 15) + 2 sum mh, exact in 32-bit lanes while mh < 2^4
// (larger multipliers take the scalar form, exact = false); the saturations
// are signed packs, the offset term is clamped to +-2^16 (past that the sum
// saturates either way) and shifts past 16 give 0 as 16 does.
struct U8Averages {
  U8Averages(uint32_t s, int64_t out_term, int64_t largest_multiplier)
      : exact(largest_multiplier < (int64_t{1} << 20)) {
    const uint32_t sh = std::min<uint32_t>(s, 16);
    term = _mm_set1_epi32(int32_t(std::clamp<int64_t>(out_term, -65536, 65536)));
    half = _mm_set1_epi32(sh == 0 ? 0 : 1 << (sh - 1));
    shift = _mm_cvtsi32_si128(int32_t(sh));
  }
  // A window's multiplier: its low half in signed lanes, the mask restoring
  // the 2^16 such a lane loses when the half is 2^15 or more, its high part.
  struct Multiplier {
    __m128i lo, lo_top, hi;
    bool has_hi;
  };
  static SARN_INLINE Multiplier multiplier(int64_t m) {
    const uint32_t lo = uint32_t(m) & 0xFFFF, hi = uint32_t(m >> 16);
    return {_mm_set1_epi16(int16_t(lo)), _mm_set1_epi16(lo & 0x8000 ? -1 : 0), _mm_set1_epi16(int16_t(hi)), hi != 0};
  }
  static SARN_INLINE __m128i widen(__m128i v, bool high) {
    return _mm_srai_epi32(high ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v), 16);
  }
  // Eight sums to eight codes in 16-bit lanes (0 to 255 once saturated).
  SARN_INLINE __m128i eight(__m128i a, const Multiplier& m) const {
    const __m128i round = _mm_set1_epi32(0x4000);
    const __m128i lo = _mm_mullo_epi16(a, m.lo), hi = _mm_add_epi16(_mm_mulhi_epi16(a, m.lo), _mm_and_si128(a, m.lo_top));
    __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), 15);
    __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), 15);
    if (m.has_hi) {
      const __m128i lo2 = _mm_mullo_epi16(a, m.hi), hi2 = _mm_mulhi_epi16(a, m.hi);
      p0 = _mm_add_epi32(p0, _mm_slli_epi32(_mm_unpacklo_epi16(lo2, hi2), 1));
      p1 = _mm_add_epi32(p1, _mm_slli_epi32(_mm_unpackhi_epi16(lo2, hi2), 1));
    }
    const __m128i p = _mm_packs_epi32(p0, p1);
    const __m128i q = _mm_packs_epi32(_mm_add_epi32(widen(p, false), term), _mm_add_epi32(widen(p, true), term));
    return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(widen(q, false), half), shift),
                           _mm_sra_epi32(_mm_add_epi32(widen(q, true), half), shift));
  }
  SARN_INLINE __m128i operator()(__m128i a, __m128i b, const Multiplier& m) const {
    return _mm_packus_epi16(eight(a, m), eight(b, m));
  }
  bool exact;
  __m128i term, half, shift;
};

// Windowed average; smallest = 0 keeps M for every window. The count and
// its multiplier are per position, the sums per lane.
template <typename T>
void avg_windowed(const CroutonBatchDesc* out, const Plane& in, Window w, uint32_t zw, uint32_t mw, uint32_t smallest,
                  uint32_t c_first, uint32_t c_end) {
  const int32_t z = sizeof(T) == 1 ? int32_t(zw & 0xFF) : sarn::offset_word_input(zw);
  const int64_t o = sarn::offset_word_output(zw);
  const uint32_t m = sarn::scale_word_multiplier(mw), s = sarn::scale_word_shift(mw), k = sarn::scale_word_preshift(mw);
  const int64_t out_term = sarn::shift_left_clamped(o, s);
  // Multipliers by count, made once (a window holds at most wh x ww positions).
  const size_t positions = w.wh > 0 && w.ww > 0 ? size_t(w.wh) * size_t(w.ww) : 0;
  std::vector<int64_t> mult(positions + 1);
  for (size_t c = 0; c < mult.size(); ++c) mult[c] = count_multiplier(m, smallest, uint32_t(c));
  const int64_t largest = *std::max_element(mult.begin(), mult.end());
  const U16AveragePairs pairs(s, o, largest);
  const U8Averages bytes(s, out_term, largest);
  std::vector<const uint8_t*> srcs(positions + 1);
  for_each_output_slot(out, sizeof(T), c_first, c_end, [&](uint8_t* dst, int32_t y, int32_t x, uint32_t chunk, uint32_t lanes) {
    if constexpr (sizeof(T) == 2) {
      // Whole 16-bit slots one vector at a time over the window's slots (the
      // sixteen accumulators would spill): vector v's two sums hold channels
      // 4v to 4v + 3 in their even lanes, or for the last vector the odd ones.
      if (pairs.exact && lanes == kDepthChunk) {
        uint32_t n = 0;
        for (int32_t i = 0; i < w.wh; ++i) {
          const int32_t r = y * w.sh - w.pt + i;
          for (int32_t j = 0; j < w.ww; ++j) {
            const int32_t c = x * w.sw - w.pl + j;
            if (in.inside(r, c)) srcs[n++] = in.at(r, c, chunk * kDepthChunk);
          }
        }
        const __m128i kv = _mm_cvtsi32_si128(int32_t(k)), nz = _mm_set1_epi32(int32_t(n * uint32_t(z)));
        const __m128d mv = _mm_set1_pd(double(mult[n]));
        constexpr uint32_t V = slot_vectors<T>();
        for (uint32_t v = 0; v < V; ++v) {
          const uint32_t off = sizeof(T) * slot_vector_lane<T>(v);
          __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
          for (uint32_t p = 0; p < n; ++p) {
            const __m128i q = load_lanes(srcs[p] + off);
            a0 = _mm_add_epi32(a0, sarn::sse::cvtepu16_epi32(q));
            a1 = _mm_add_epi32(a1, sarn::sse::cvtepu16_epi32(_mm_srli_si128(q, 8)));
          }
          a0 = _mm_sll_epi32(_mm_sub_epi32(a0, nz), kv);
          a1 = _mm_sll_epi32(_mm_sub_epi32(a1, nz), kv);
          const __m128i c0 = pairs.codes(v < 7 ? _mm_shuffle_epi32(a0, _MM_SHUFFLE(3, 1, 2, 0)) : _mm_shuffle_epi32(a0, _MM_SHUFFLE(2, 0, 3, 1)), mv);
          const __m128i c1 = pairs.codes(v < 7 ? _mm_shuffle_epi32(a1, _MM_SHUFFLE(3, 1, 2, 0)) : _mm_shuffle_epi32(a1, _MM_SHUFFLE(2, 0, 3, 1)), mv);
          uint8_t* d = dst + sizeof(T) * lane_step<T>() * 4 * v;
          sarn::store_scalar<T>(d, uint16_t(_mm_cvtsi128_si32(c0)));
          sarn::store_scalar<T>(d + 4, uint16_t(_mm_extract_epi16(c0, 2)));
          sarn::store_scalar<T>(d + 8, uint16_t(_mm_cvtsi128_si32(c1)));
          sarn::store_scalar<T>(d + 12, uint16_t(_mm_extract_epi16(c1, 2)));
        }
        return;
      }
    }
    // Two's complement sums (lanes past the depth hold any bytes): 8-bit
    // kernels keep the low 16 bits of the sum, so 16-bit lanes suffice there.
    using S = std::conditional_t<sizeof(T) == 1, int16_t, int32_t>;
    constexpr uint32_t N = slot_lanes<T>(), step = lane_step<T>(), V = slot_vectors<T>();
    __m128i acc[2 * V];
    for (__m128i& a : acc) a = _mm_setzero_si128();
    uint32_t count = 0;
    for (int32_t i = 0; i < w.wh; ++i) {
      const int32_t r = y * w.sh - w.pt + i;
      for (int32_t j = 0; j < w.ww; ++j) {
        const int32_t c = x * w.sw - w.pl + j;
        if (!in.inside(r, c)) continue;
        const uint8_t* src = in.at(r, c, chunk * kDepthChunk);
        for (uint32_t v = 0; v < V; ++v) {
          const __m128i q = load_lanes(src + sizeof(T) * slot_vector_lane<T>(v));
          if constexpr (sizeof(T) == 1) {
            acc[2 * v] = _mm_add_epi16(acc[2 * v], sarn::sse::cvtepu8_epi16(q));
            acc[2 * v + 1] = _mm_add_epi16(acc[2 * v + 1], sarn::sse::cvtepu8_epi16(_mm_srli_si128(q, 8)));
          } else {
            acc[2 * v] = _mm_add_epi32(acc[2 * v], sarn::sse::cvtepu16_epi32(q));
            acc[2 * v + 1] = _mm_add_epi32(acc[2 * v + 1], sarn::sse::cvtepu16_epi32(_mm_srli_si128(q, 8)));
          }
        }
        ++count;
      }
    }
    // The sum of (x - z) 2^k in the lanes' width is (sum of x - count z) 2^k
    // there: the offset and the preshift once per window.
    const __m128i kv = _mm_cvtsi32_si128(int32_t(k));
    if constexpr (sizeof(T) == 1) {
      const __m128i nz = _mm_set1_epi16(int16_t(count * uint32_t(z)));
      for (__m128i& a : acc) a = _mm_sll_epi16(_mm_sub_epi16(a, nz), kv);
    } else {
      const __m128i nz = _mm_set1_epi32(int32_t(count * uint32_t(z)));
      for (__m128i& a : acc) a = _mm_sll_epi32(_mm_sub_epi32(a, nz), kv);
    }
    const int64_t mc = mult[count];
    if constexpr (sizeof(T) == 1) {
      if (bytes.exact) {
        const U8Averages::Multiplier mv = U8Averages::multiplier(mc);
        const __m128i r0 = bytes(acc[0], acc[1], mv), r1 = bytes(acc[2], acc[3], mv);
        if (lanes == kDepthChunk) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), r0);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), r1);
        } else {
          uint8_t r[kDepthChunk];
          _mm_storeu_si128(reinterpret_cast<__m128i*>(r), r0);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 16), r1);
          std::memcpy(dst, r, lanes);
        }
        return;
      }
    }
    S sum[N + 1];
    sum[N] = 0;  // read (unused) by the last 16-bit pair
    for (uint32_t v = 0; v < V; ++v) {
      constexpr uint32_t half = 8 / sizeof(T);  // the input lanes in a vector's low half
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + slot_vector_lane<T>(v)), acc[2 * v]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + slot_vector_lane<T>(v) + half), acc[2 * v + 1]);
    }
    if constexpr (sizeof(T) == 2) {
      if (pairs.exact) {
        const __m128d mv = _mm_set1_pd(double(mc));
        for (uint32_t l = 0; l < lanes; l += 2) {
          uint16_t r[2];
          pairs(sum + step * l, mv, r);
          sarn::store_scalar<T>(dst + sizeof(T) * step * l, r[0]);
          if (l + 1 < lanes) sarn::store_scalar<T>(dst + sizeof(T) * step * (l + 1), r[1]);
        }
        return;
      }
    }
    for (uint32_t l = 0; l < lanes; ++l) store_average<T>(dst + sizeof(T) * step * l, sum[step * l], mc, s, out_term);
  });
}

template <typename T>
void avg_fixed(const CroutonBatchDesc* out, const CroutonBatchDesc* in, Window w, uint32_t zw, uint32_t mw,
               uint32_t smallest, int32_t first_row, bool one_chunk) {
  const Plane p = padded_input(in, sizeof(T), w.pt, first_row);
  avg_windowed<T>(out, p, w, zw, mw, smallest, 0, one_chunk ? std::min(1u, chunks_of(out)) : chunks_of(out));
}

// sarn::requantize<uint16_t, int32_t> on two codes in double lanes. Every
// step is an integer below 2^53 there (a product past that saturates either
// way), floors of exact quotients by powers of two are exact, and the
// saturations are clamps; words with shifts past what the 64-bit form
// defines (s1 > 47, s2 > 15) take the scalar form (exact = false).
struct U16RequantPairs {
  U16RequantPairs(uint32_t scale_word, uint32_t offset_word)
      : s1(sarn::scale_word_shift(scale_word)), exact(s1 <= 47 && sarn::scale_word_preshift(scale_word) <= 15) {
    const uint32_t s2 = sarn::scale_word_preshift(scale_word);
    in = _mm_set1_pd(double(sarn::offset_word_input(offset_word)));
    pre = _mm_set1_pd(std::ldexp(1.0, int(exact ? s2 : 0)));
    m2 = _mm_set1_pd(2.0 * double(sarn::scale_word_multiplier(scale_word)));
    out_term = _mm_set1_pd(std::ldexp(double(sarn::offset_word_output(offset_word)), int(exact ? s1 : 0)));
    half = _mm_set1_pd(s1 == 0 ? 0.0 : std::ldexp(1.0, int(exact ? s1 : 1) - 1));
    down = _mm_set1_pd(std::ldexp(1.0, -int(exact ? s1 : 0)));
  }
  SARN_INLINE void operator()(uint16_t a, uint16_t b, uint16_t (&r)[2]) const {
    const __m128i i = codes(_mm_set_pd(double(b), double(a)));
    r[0] = uint16_t(_mm_cvtsi128_si32(i));
    r[1] = uint16_t(sarn::sse::extract_epi32<1>(i));
  }
  // Four codes held in 32-bit lanes, the results in the same lanes.
  SARN_INLINE __m128i four(__m128i v) const {
    const __m128i lo = codes(_mm_cvtepi32_pd(v)), hi = codes(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))));
    return _mm_unpacklo_epi64(lo, hi);
  }
  SARN_INLINE __m128i codes(__m128d x) const {
    const __m128d t = _mm_mul_pd(_mm_sub_pd(x, in), pre);
    const __m128d lo = _mm_set1_pd(-2147483648.0), hi = _mm_set1_pd(2147483647.0);
    __m128d p =
        sarn::sse::floor_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(t, m2), _mm_set1_pd(32768.0)), _mm_set1_pd(0x1p-16)));
    p = _mm_min_pd(_mm_max_pd(p, lo), hi);
    const __m128d q = _mm_min_pd(_mm_max_pd(_mm_add_pd(p, out_term), lo), hi);
    __m128d v = s1 == 0 ? q : sarn::sse::floor_pd(_mm_mul_pd(_mm_add_pd(q, half), down));
    v = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(65535.0));
    return _mm_cvttpd_epi32(v);
  }
  uint32_t s1;
  bool exact;
  __m128d in, pre, m2, out_term, half, down;
};

// Maximum over the window's input positions; requantized unless plain.
template <typename T>
void max_windowed(const CroutonBatchDesc* out, const Plane& in, Window w, uint32_t zw, uint32_t mw, bool plain,
                  uint32_t c_first, uint32_t c_end) {
  const uint32_t zword = sizeof(T) == 1 ? sarn::pack_offset_word(zw & 0xFF, zw >> 16) : zw;
  const U16RequantPairs rq16(mw, zword);
  // An 8-bit maximum has 256 values: their requantized codes, made once.
  std::array<uint8_t, 256> lut{};
  if (sizeof(T) == 1 && !plain)
    for (uint32_t v = 0; v < 256; ++v) lut[v] = sarn::requantize<uint8_t, int16_t>(int32_t(v), mw, zword);
  // 16-bit: the window's input slots, found once per output slot; the maxima
  // then run one vector at a time over them (eight accumulators would spill).
  const size_t positions = w.wh > 0 && w.ww > 0 ? size_t(w.wh) * size_t(w.ww) : 0;
  std::vector<const uint8_t*> srcs(positions + 1);
  for_each_output_slot(out, sizeof(T), c_first, c_end, [&](uint8_t* dst, int32_t y, int32_t x, uint32_t chunk, uint32_t lanes) {
    constexpr uint32_t N = slot_lanes<T>(), step = lane_step<T>(), V = slot_vectors<T>();
    __m128i acc[V];
    if constexpr (sizeof(T) == 1) {
      // Two vectors a slot: both accumulators stay in registers as they are.
      for (__m128i& a : acc) a = _mm_setzero_si128();
      for (int32_t i = 0; i < w.wh; ++i) {
        const int32_t r = y * w.sh - w.pt + i;
        for (int32_t j = 0; j < w.ww; ++j) {
          const int32_t c = x * w.sw - w.pl + j;
          if (!in.inside(r, c)) continue;
          const uint8_t* src = in.at(r, c, chunk * kDepthChunk);
          for (uint32_t v = 0; v < V; ++v) acc[v] = _mm_max_epu8(acc[v], load_lanes(src + slot_vector_lane<T>(v)));
        }
      }
    }
    size_t n = 0;
    if constexpr (sizeof(T) == 2) {
      for (int32_t i = 0; i < w.wh; ++i) {
        const int32_t r = y * w.sh - w.pt + i;
        for (int32_t j = 0; j < w.ww; ++j) {
          const int32_t c = x * w.sw - w.pl + j;
          if (in.inside(r, c)) srcs[n++] = in.at(r, c, chunk * kDepthChunk);
        }
      }
    }
    const auto vector_max = [&](uint32_t v) {
      const uint32_t off = sizeof(T) * slot_vector_lane<T>(v);
      __m128i a = _mm_setzero_si128();
      for (size_t p = 0; p < n; ++p) a = sarn::sse::max_epu16(a, load_lanes(srcs[p] + off));
      return a;
    };
    if constexpr (sizeof(T) == 2) {
      // Whole slots requantized from the vectors: channels 4v to 4v + 3 are
      // the even halfwords of vectors 0 to 6 and the odd ones of vector 7.
      if (!plain && rq16.exact && lanes == kDepthChunk) {
        for (uint32_t v = 0; v < V; ++v) {
          const __m128i a = vector_max(v);
          const __m128i c = rq16.four(v < 7 ? _mm_and_si128(a, _mm_set1_epi32(0xFFFF)) : _mm_srli_epi32(a, 16));
          uint8_t* d = dst + sizeof(T) * step * 4 * v;
          sarn::store_scalar<T>(d, uint16_t(_mm_extract_epi16(c, 0)));
          sarn::store_scalar<T>(d + 4, uint16_t(_mm_extract_epi16(c, 2)));
          sarn::store_scalar<T>(d + 8, uint16_t(_mm_extract_epi16(c, 4)));
          sarn::store_scalar<T>(d + 12, uint16_t(_mm_extract_epi16(c, 6)));
        }
        return;
      }
    }
    if constexpr (sizeof(T) == 2)
      for (uint32_t v = 0; v < V; ++v) acc[v] = vector_max(v);
    T mx[N + 1];
    for (uint32_t v = 0; v < V; ++v) _mm_storeu_si128(reinterpret_cast<__m128i*>(mx + slot_vector_lane<T>(v)), acc[v]);
    if constexpr (sizeof(T) == 2) {
      if (!plain && rq16.exact) {
        for (uint32_t l = 0; l < lanes; l += 2) {
          uint16_t r[2];
          rq16(mx[step * l], mx[step * l + (l + 1 < lanes ? step : 0)], r);
          sarn::store_scalar<T>(dst + sizeof(T) * step * l, r[0]);
          if (l + 1 < lanes) sarn::store_scalar<T>(dst + sizeof(T) * step * (l + 1), r[1]);
        }
        return;
      }
    }
    for (uint32_t l = 0; l < lanes; ++l) {
      T v = mx[step * l];
      if (!plain) {
        if constexpr (sizeof(T) == 1) v = lut[v];
        else v = sarn::requantize<uint16_t, int32_t>(v, mw, zword);
      }
      sarn::store_scalar<T>(dst + sizeof(T) * step * l, v);
    }
  });
}

template <typename T>
void max_coded(const CroutonBatchDesc* out, const CroutonBatchDesc* in, Window w, uint32_t zw, uint32_t mw,
               uint32_t code, bool plain, uint32_t c_first, uint32_t c_end) {
  const Plane p = coded_input(in, sizeof(T), code, w);
  max_windowed<T>(out, p, w, zw, mw, plain, c_first, c_end);
}

template <typename T>
void max_all(const CroutonBatchDesc* out, const CroutonBatchDesc* in, Window w, uint32_t zw, uint32_t mw, uint32_t code,
             bool plain) {
  max_coded<T>(out, in, w, zw, mw, code, plain, 0, chunks_of(out));
}

// Block average: windows without padding, the sum in 32 bits.
template <typename T>
void block_avg(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t bh, int32_t bw,
               int32_t sh, int32_t sw) {
  if (bh <= 0 || bw <= 0 || sh <= 0 || sw <= 0) return;
  const Plane p = plane_of(in, sizeof(T));
  const int32_t z = sizeof(T) == 1 ? int32_t(zw & 0xFF) : sarn::offset_word_input(zw);
  const int64_t o = sarn::offset_word_output(zw);
  const uint32_t m = sarn::scale_word_multiplier(mw), s = sarn::scale_word_shift(mw), k = sarn::scale_word_preshift(mw);
  const int64_t out_term = sarn::shift_left_clamped(o, s);
  for_each_output(out, sizeof(T), 0, chunks_of(out), [&](uint8_t* dst, int32_t y, int32_t x, uint32_t ch) {
    int64_t sum = 0;
    for (int32_t i = 0; i < bh; ++i)
      for (int32_t j = 0; j < bw; ++j) {
        const int32_t r = y * sh + i, c = x * sw + j;
        if (p.inside(r, c)) sum += (int64_t(load<T>(p.at(r, c, ch))) - z) * (int64_t{1} << k);
      }
    store_average<T>(dst, int32_t(uint32_t(sum)), m, s, out_term);
  });
}

// Whole-plane average; the output offset is added after the shift.
template <typename T>
void plane_avg(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t rows,
               int32_t cols, uint32_t block_rows) {
  Plane p = plane_of(in, sizeof(T));
  if (block_rows != 0 && (block_rows & (block_rows - 1)) == 0 && block_rows <= 8)
    p.g = sizeof(T) == 1 ? sarn::CroutonGeom::u8_rows(block_rows)
                         : sarn::CroutonGeom{2, block_rows, 4, sarn::kBlockBytes / block_rows, false};
  const Plane o = plane_of(out, sizeof(T));
  const int32_t nr = std::clamp(rows, 0, p.H), nc = std::clamp(cols, 0, p.W);
  const int64_t n = int64_t{nr} * nc;
  const int64_t z = sizeof(T) == 1 ? int64_t(zw & 0xFF) : int64_t(sarn::offset_word_input(zw));
  const int64_t oo = sarn::offset_word_output(zw);
  const uint32_t m = sarn::scale_word_multiplier(mw), s = sarn::scale_word_shift(mw), k = sarn::scale_word_preshift(mw);
  const uint32_t per_vector = sarn::kVectorBytes / (kDepthChunk * sizeof(T));
  for (uint32_t chunk = 0; chunk < chunks_of(out); ++chunk) {
    const uint32_t lanes = std::min<uint32_t>(kDepthChunk, out->depth - chunk * kDepthChunk);
    for (uint32_t kk = 0; kk < lanes; ++kk) {
      const uint32_t ch = chunk * kDepthChunk + kk;
      uint32_t t = 0;
      for (int32_t r = 0; r < nr; ++r)
        for (int32_t c = 0; c < nc; ++c) t += load<T>(p.at(r, c, ch));
      const int32_t v = int32_t(uint32_t(int64_t{int32_t(t)} - n * z) << k);
      const int32_t y = sarn::saturate<int32_t>((int64_t{v} * m + 0x4000) >> 15);
      const int32_t x = sarn::saturate<int32_t>(int64_t{y} + (s == 0 ? 0 : int64_t{1} << (s - 1)));
      const T res = sarn::saturate<T>(int64_t{x >> s} + oo);
      for (uint32_t col = 0; col < per_vector; ++col) sarn::store_scalar<T>(o.at(0, int32_t(col), ch), res);
    }
  }
}

constexpr Window win(int32_t wh, int32_t ww, int32_t sh, int32_t sw, int32_t pt = 0, int32_t pl = 0) {
  return {wh, ww, sh, sw, pt, pl};
}

bool b_special_chunk(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t window, int32_t stride,
                     uint32_t zw, uint32_t mw, uint32_t code, uint32_t chunk) {
  const uint32_t c1 = chunk + 1;
  if (window == 3 && stride == 2 && code == 0) max_coded<uint8_t>(out, in, win(3, 3, 2, 2), zw, mw, 0, false, chunk, c1);
  else if (window == 3 && stride == 2 && code == 63) max_coded<uint8_t>(out, in, win(3, 3, 2, 2), zw, mw, 63, false, chunk, c1);
  else if (window == 2 && stride == 2) max_coded<uint8_t>(out, in, win(2, 2, 2, 2), zw, mw, 0, false, chunk, c1);
  else if (window == 3 && stride == 1) max_coded<uint8_t>(out, in, win(3, 3, 1, 1), zw, mw, 63, false, chunk, c1);
  else if (window == 5 && stride == 1) max_coded<uint8_t>(out, in, win(5, 5, 1, 1), zw, mw, 54, false, chunk, c1);
  else if (window == 5 && stride == 2) max_coded<uint8_t>(out, in, win(5, 5, 2, 2), zw, mw, code, false, chunk, c1);
  else if (window == 7 && stride == 4 && code == 0) max_coded<uint8_t>(out, in, win(7, 7, 4, 4), zw, mw, 0, false, chunk, c1);
  else if (window == 7 && stride == 4 && code == 54) max_coded<uint8_t>(out, in, win(7, 7, 4, 4), zw, mw, 54, false, chunk, c1);
  else return false;
  return true;
}

bool h_special_chunk(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t window, int32_t stride,
                     uint32_t zw, uint32_t mw, uint32_t code, uint32_t chunk) {
  const uint32_t c1 = chunk + 1;
  if (window == 3 && stride == 2 && code == 0) max_coded<uint16_t>(out, in, win(3, 3, 2, 2), zw, mw, 0, false, chunk, c1);
  else if (window == 3 && stride == 2 && code == 31) max_coded<uint16_t>(out, in, win(3, 3, 2, 2), zw, mw, 31, false, chunk, c1);
  else if (window == 2 && stride == 2) max_coded<uint16_t>(out, in, win(2, 2, 2, 2), zw, mw, 0, false, chunk, c1);
  else if (window == 7 && stride == 3) max_coded<uint16_t>(out, in, win(7, 7, 3, 3), zw, mw, 0, false, chunk, c1);
  else return false;
  return true;
}

}  // namespace

// ---- windowed averages ----
void avgpoolb2x2t_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  avg_fixed<uint8_t>(out, in, win(2, 2, 2, 2), zw, mw, 0, 0, false);
}
void avgpoolb3x3t_stride2_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                             int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(3, 3, 2, 2, 1, 1), zw, mw, 4, first_row, false);
}
void avgpoolb3x3t_stride2_01(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                             int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(3, 3, 2, 2, 0, 1), zw, mw, 6, first_row, false);
}
void avgpoolb3x3t_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  avg_fixed<uint8_t>(out, in, win(3, 3, 2, 2), zw, mw, 4, 0, false);
}
void avgpoolb3x3t_slice_stride1x1_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                     int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(3, 3, 1, 1, 1, 1), zw, mw, 4, first_row, true);
}
void avgpoolb3x3wt_slice_stride1_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                    int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(3, 3, 1, 1, 1, 1), zw, mw, 4, first_row, true);
}
void avgpoolb3x3wt_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  avg_fixed<uint8_t>(out, in, win(3, 3, 2, 2), zw, mw, 4, 0, false);
}
void avgpoolb5x5t_stride1_22(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                             int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(5, 5, 1, 1, 2, 2), zw, mw, 9, first_row, false);
}
void avgpoolb5x5t_stride2_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                             int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(5, 5, 2, 2, 1, 1), zw, mw, 9, first_row, false);
}
void avgpoolb5x5t_stride2_22(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                             int32_t first_row) {
  avg_fixed<uint8_t>(out, in, win(5, 5, 2, 2, 2, 2), zw, mw, 9, first_row, false);
}
void avgpoolb8x8t_stride1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  avg_fixed<uint8_t>(out, in, win(8, 8, 1, 1), zw, mw, 0, 0, false);
}
void avgpoolh2x2t_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  avg_fixed<uint16_t>(out, in, win(2, 2, 2, 2), zw, mw, 0, 0, false);
}
void avgpoolh3x3t_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  avg_fixed<uint16_t>(out, in, win(3, 3, 2, 2), zw, mw, 4, 0, false);
}
void avgpoolh3x3t_slice_stride1x1_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                     int32_t first_row) {
  avg_fixed<uint16_t>(out, in, win(3, 3, 1, 1, 1, 1), zw, mw, 4, first_row, true);
}

// ---- block and whole-plane averages ----
void blockAvgb(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t bh, int32_t bw,
               int32_t sh, int32_t sw) {
  block_avg<uint8_t>(out, in, zw, mw, bh, bw, sh, sw);
}
void blockAvgh(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t bh, int32_t bw,
               int32_t sh, int32_t sw) {
  block_avg<uint16_t>(out, in, zw, mw, bh, bw, sh, sw);
}
void avgpoolb_NxMto1x1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t rows,
                       int32_t cols, int32_t block_rows) {
  plane_avg<uint8_t>(out, in, zw, mw, rows, cols, uint32_t(block_rows));
}
void avgpoolh_NxMto1x1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t rows,
                       int32_t cols, int32_t block_rows) {
  plane_avg<uint16_t>(out, in, zw, mw, rows, cols, uint32_t(block_rows));
}

// ---- maxima ----
void maxpool_b_special(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t window, int32_t stride,
                       uint32_t zw, uint32_t mw, uint32_t code) {
  for (uint32_t chunk = 0; chunk < chunks_of(out); ++chunk)
    if (!b_special_chunk(out, in, window, stride, zw, mw, code, chunk)) return;
}
void maxpool_h_special(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t window, int32_t stride,
                       uint32_t zw, uint32_t mw, uint32_t code) {
  for (uint32_t chunk = 0; chunk < chunks_of(out); ++chunk)
    if (!h_special_chunk(out, in, window, stride, zw, mw, code, chunk)) return;
}
void maxpoolb2x2t_slice_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  max_all<uint8_t>(out, in, win(2, 2, 2, 2), zw, mw, 0, false);
}
void maxpoolb3x3t_slice_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  max_all<uint8_t>(out, in, win(3, 3, 2, 2), zw, mw, 0, false);
}
void maxpoolb3x3t_stride1x2_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  max_all<uint8_t>(out, in, win(3, 3, 1, 2), zw, mw, 63, false);
}
void maxpoolh7x7t_slice_stride3x3_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw) {
  max_all<uint16_t>(out, in, win(7, 7, 3, 3), zw, mw, 0, false);
}
void maxpoolb2x1t_slice_stride2x1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in) {
  max_all<uint8_t>(out, in, win(2, 1, 2, 1), 0, 0, 0, true);
}
void maxpoolb1x2t_slice_stride1x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in) {
  max_all<uint8_t>(out, in, win(1, 2, 1, 2), 0, 0, 0, true);
}
void maxpoolb2x2t_slice_stride4n_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t sh, int32_t sw) {
  if (sh <= 0 || sw <= 0) return;
  max_all<uint8_t>(out, in, win(2, 2, sh, sw), 0, 0, 0, true);
}
void maxpoolh2x1t_slice_stride2x1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in) {
  max_all<uint16_t>(out, in, win(2, 1, 2, 1), 0, 0, 0, true);
}
void maxpoolNxM_b_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t, int32_t n, int32_t m,
                          uint32_t zw, uint32_t mw, uint32_t code, void*) {
  max_all<uint8_t>(out, in, win(n, m, 1, 1), zw, mw, code, false);
}
void maxpoolNxM_h_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t, int32_t n, int32_t m,
                          uint32_t zw, uint32_t mw, uint32_t code, void*) {
  max_all<uint16_t>(out, in, win(n, m, 1, 1), zw, mw, code, false);
}
void maxpool_b_general(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t, int32_t n, int32_t m,
                       int32_t sh, int32_t sw, uint32_t zw, uint32_t mw, uint32_t code, void*) {
  if (sh <= 0 || sw <= 0) return;
  max_all<uint8_t>(out, in, win(n, m, sh, sw), zw, mw, code, false);
}
void maxpool_h_general(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t, int32_t n, int32_t m,
                       int32_t sh, int32_t sw, uint32_t zw, uint32_t mw, uint32_t code, void*) {
  if (sh <= 0 || sw <= 0) return;
  max_all<uint16_t>(out, in, win(n, m, sh, sw), zw, mw, code, false);
}

void maxpool_ub_channels_sarn(uint8_t* out_block, const uint8_t* const* in_blocks, int32_t depth, int32_t vec) {
  if (depth <= 0 || vec < 0 || vec >= 16) return;
  const uint32_t chunks = (uint32_t(depth) + kDepthChunk - 1) / kDepthChunk;
  uint8_t m[sarn::kVectorBytes] = {};
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint8_t* v = in_blocks[c] + sarn::kVectorBytes * uint32_t(vec);
    const uint32_t valid = std::min<uint32_t>(kDepthChunk, uint32_t(depth) - c * kDepthChunk);
    for (uint32_t j = 0; j < sarn::kVectorBytes; ++j)
      if (j % kDepthChunk < valid) m[j] = std::max(m[j], v[j]);
  }
  uint8_t* dst = out_block + sarn::kVectorBytes * uint32_t(vec);
  for (uint32_t pos = 0; pos < sarn::kVectorBytes / kDepthChunk; ++pos) {
    const uint8_t* g = m + pos * kDepthChunk;
    const uint8_t mx = *std::max_element(g, g + kDepthChunk);
    for (uint32_t k = 0; k < kDepthChunk; ++k) dst[pos * kDepthChunk + k] = mx;
  }
}
