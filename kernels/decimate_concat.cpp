// Decimation workers and entries, depth and height concatenation, and the Dreb
// entry points.
#include "decimate_concat.h"
#include "kernels/layout_internal.h"

#include <smmintrin.h>

#include <array>
#include <cstring>
#include <utility>

using namespace sarn;

namespace {

struct Requant {
  uint32_t offset_word, scale_word;  // scale word 0: copy
  SARN_INLINE uint8_t operator()(uint8_t x) const { return requantize<uint8_t>(x, scale_word, offset_word); }
};

// Slot of source (row, column) with the column block clamped at the last block
// of its block row.
SARN_INLINE const uint8_t* clamped_slot(const CroutonRegion& s, uint32_t row, uint32_t col, uint32_t chunk) {
  const uint32_t rr = row + s.r0, cc = col + s.c0;
  uint32_t cb = cc / s.g.cols;
  const uint32_t last = s.col_blocks() ? s.col_blocks() - 1 : 0;
  if (cb > last) cb = last;
  const uint8_t* blk =
      table_block(s.d->blocks + 4 * ((rr / s.g.rows) * s.d->row_blocks + cb * s.d->depth_blocks + chunk));
  return blk + s.g.offset(rr % s.g.rows, cc % s.g.cols, 0);
}

// Output (y, x) = input (sh y, sw x) for the valid output rows and every column
// of the output column blocks that hold valid columns.
template <uint32_t E>
void decimate(const CroutonRegion& d, const CroutonRegion& s, uint32_t sh, uint32_t sw, const Requant* rq) {
  if (d.depth() == 0) return;
  const uint32_t cols = round_up(d.width(), d.g.cols), chunks = d.chunks();
  for (uint32_t y = 0; y < d.height(); ++y)
    for (uint32_t x = 0; x < cols; ++x)
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* out = d.at(y, x, k * kDepthChunk);
        const uint8_t* in = clamped_slot(s, sh * y, sw * x, k);
        if constexpr (E == 1) {
          if (rq) {
            for (uint32_t c = 0; c < kDepthChunk; ++c) out[c] = (*rq)(in[c]);
          } else {
            copy_lanes(out, in, kDepthChunk);
          }
        } else {
          for (uint32_t c = 0; c < kDepthChunk; ++c) move_elem<2>(out + 4 * c, in + 4 * c);
        }
      }
}

SARN_INLINE CroutonRegion rows256(const CroutonBatchDesc* d, int32_t block_rows) {
  return {d, CroutonGeom::u8_rows256(uint32_t(block_rows))};
}

void decimate_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t block_rows, uint32_t sh,
                uint32_t sw, uint32_t offset_word, uint32_t scale_word, bool requant) {
  const Requant rq{offset_word, scale_word};
  decimate<1>(rows256(dst, block_rows), rows256(src, block_rows), sh, sw, requant ? &rq : nullptr);
}

void decimate2x2_b_withscaling_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                                  uint32_t scale_word) {
  decimate_b(dst, src, 8, 2, 2, offset_word, scale_word, true);
}

// The n slots from column c of `rows` rows of one block (8-bit), shifted by
// s = 16 High + S channels: lanes s..31 of the chunk's slot and lanes
// 0..s-1 of the next chunk's (block d1, null where that chunk does not
// exist) from the source slot, by byte shifts of its two halves; the lanes
// outside keep their bytes. Those are never read: the lanes written go out
// as exact partial stores (a blend with the output's bytes waited on their
// load, most of the kernel's time where the output was not in cache).

// Bytes 0..Len-1 of v to p (Len <= 16): one store, or two overlapping ones
// of the widest size that fits; none for Len 0.
template <uint32_t Len>
SARN_INLINE void store_lower(uint8_t* p, __m128i v) {
  static_assert(Len <= 16);
  if constexpr (Len == 0) {
    return;
  } else if constexpr (Len == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else if constexpr (Len >= 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    if constexpr (Len > 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + Len - 8), _mm_srli_si128(v, Len - 8));
  } else if constexpr (Len >= 4) {
    const uint32_t a = uint32_t(_mm_cvtsi128_si32(v)), b = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(v, Len - 4)));
    std::memcpy(p, &a, 4);
    if constexpr (Len > 4) std::memcpy(p + Len - 4, &b, 4);
  } else if constexpr (Len >= 2) {
    const uint16_t a = uint16_t(_mm_extract_epi16(v, 0)), b = uint16_t(_mm_extract_epi16(_mm_srli_si128(v, Len - 2), 0));
    std::memcpy(p, &a, 2);
    if constexpr (Len > 2) std::memcpy(p + Len - 2, &b, 2);
  } else {
    *p = uint8_t(_mm_cvtsi128_si32(v));
  }
}

template <uint32_t S, bool High>
void shift_slots(uint8_t* d0, uint8_t* d1, const uint8_t* sp, uint32_t n, uint32_t rows) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  if constexpr (!High && S == 0) {
    if (n == 8) {  // whole rows of the block: one run, by whole vectors
      for (uint32_t o = 0; o < rows * kBlockRowBytes; o += kVectorBytes) copy_vector(d0 + o, sp + o);
      return;
    }
  }
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0, o = r * kBlockRowBytes; i < n; ++i, o += kDepthChunk) {
      const __m128i s0 = ld(sp + o), s1 = ld(sp + o + 16);
      if constexpr (!High && S == 0) {
        st(d0 + o, s0);
        st(d0 + o + 16, s1);
      } else if constexpr (!High) {
        // Lanes S..S+15, then 16..31 (the overlap written twice, the same
        // bytes; the source's lanes from 16 - S on are one unaligned load).
        st(d0 + o + S, s0);
        st(d0 + o + 16, ld(sp + o + 16 - S));
        if (d1) store_lower<S>(d1 + o, _mm_srli_si128(s1, 16 - S));
      } else if constexpr (S == 0) {
        st(d0 + o + 16, s0);
        if (d1) st(d1 + o, s1);
      } else {
        store_lower<16 - S>(d0 + o + 16 + S, s0);
        if (d1) {
          st(d1 + o, ld(sp + o + 16 - S));
          store_lower<S>(d1 + o + 16, _mm_srli_si128(s1, 16 - S));
        }
      }
    }
}

// A chunk of the output between two source chunks: lanes 0..s-1 from the top
// lanes of the source chunk below (pv), lanes s..31 from the one above (cu).
// Each output slot is written once and never read.
// With Top, the same pass also puts cu's top lanes into lanes 0..s-1 of the
// next output chunk d1, keeping its lanes from s on (cu is the last chunk).
template <uint32_t S, bool High, bool Top>
void join_slots(uint8_t* d, uint8_t* d1, const uint8_t* pv, const uint8_t* cu, uint32_t n, uint32_t rows) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  const uint32_t end = rows * kBlockRowBytes;
  for (uint32_t r = 0; r < end; r += kBlockRowBytes)
    for (uint32_t o = r; o < r + n * kDepthChunk; o += kDepthChunk) {
      // Only the vector across the two sources is joined by a shift; the
      // others lie inside one and are one unaligned load.
      const __m128i p1 = ld(pv + o + 16), c0 = ld(cu + o);
      if constexpr (!High) {
        st(d + o, _mm_alignr_epi8(c0, p1, 16 - S));
        st(d + o + 16, ld(cu + o + 16 - S));
        if constexpr (Top) store_lower<S>(d1 + o, _mm_srli_si128(ld(cu + o + 16), 16 - S));
      } else {
        st(d + o, ld(pv + o + 16 - S));
        st(d + o + 16, _mm_alignr_epi8(c0, p1, 16 - S));
        if constexpr (Top) {
          st(d1 + o, ld(cu + o + 16 - S));
          store_lower<S>(d1 + o + 16, _mm_srli_si128(ld(cu + o + 16), 16 - S));
        }
      }
    }
}

// Two source chunks shifted by s = 16 High + S channels in one pass: lanes
// s..31 of d0, all of d1 and lanes 0..s-1 of d2 (null: cut off). Each source
// slot is loaded once as two halves and the shifted vectors are built from
// them in registers: the loads and stores together set the pace here.
template <uint32_t S, bool High>
void shift_two(uint8_t* d0, uint8_t* d1, uint8_t* d2, const uint8_t* s0, const uint8_t* s1, uint32_t n,
               uint32_t rows) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0, o = r * kBlockRowBytes; i < n; ++i, o += kDepthChunk) {
      const __m128i a0 = ld(s0 + o), a1 = ld(s0 + o + 16), b0 = ld(s1 + o), b1 = ld(s1 + o + 16);
      if constexpr (!High) {
        st(d0 + o + S, a0);
        st(d0 + o + 16, _mm_alignr_epi8(a1, a0, 16 - S));
        st(d1 + o, _mm_alignr_epi8(b0, a1, 16 - S));
        st(d1 + o + 16, _mm_alignr_epi8(b1, b0, 16 - S));
        if (d2) store_lower<S>(d2 + o, _mm_srli_si128(b1, 16 - S));
      } else {
        store_lower<16 - S>(d0 + o + 16 + S, a0);
        st(d1 + o, _mm_alignr_epi8(a1, a0, 16 - S));
        st(d1 + o + 16, _mm_alignr_epi8(b0, a1, 16 - S));
        if (d2) {
          st(d2 + o, _mm_alignr_epi8(b1, b0, 16 - S));
          store_lower<S>(d2 + o + 16, _mm_srli_si128(b1, 16 - S));
        }
      }
    }
}
using ShiftTwo = void (*)(uint8_t*, uint8_t*, uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t);
template <uint32_t... I>
constexpr std::array<ShiftTwo, 32> shift_two_table(std::integer_sequence<uint32_t, I...>) {
  return {&shift_two<I % 16, (I >= 16)>...};
}
constexpr std::array<ShiftTwo, 32> kShiftTwo = shift_two_table(std::make_integer_sequence<uint32_t, 32>());

// join_slots over a band of whole block rows whose first na slots come from
// the source slots at pa / ca and the rest from those at pb / cb (the next
// source column block): both parts of each output row in one pass.
template <uint32_t S, bool High>
void join_band(uint8_t* d, const uint8_t* pa, const uint8_t* ca, const uint8_t* pb, const uint8_t* cb, uint32_t na,
               uint32_t rows) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  auto slot = [&](uint8_t* di, const uint8_t* pi, const uint8_t* ci) {
    const __m128i p1 = ld(pi + 16), c0 = ld(ci);
    if constexpr (!High) {
      st(di, _mm_alignr_epi8(c0, p1, 16 - S));
      st(di + 16, ld(ci + 16 - S));
    } else {
      st(di, ld(pi + 16 - S));
      st(di + 16, _mm_alignr_epi8(c0, p1, 16 - S));
    }
  };
  // One running output offset for both parts (the next block's sources
  // seen from `split` bytes back): with few registers, per-row pointer
  // updates spilled to the stack cost as much as a third of the slots' moves.
  const uint32_t split = na * kDepthChunk, rest = kBlockRowBytes - split, end = rows * kBlockRowBytes;
  const uint8_t* qb = advance(pb, -int32_t(split));
  const uint8_t* kb = advance(cb, -int32_t(split));
  for (uint32_t o = 0; o < end;) {
    for (const uint32_t m = o + split; o < m; o += kDepthChunk) slot(d + o, pa + o, ca + o);
    for (const uint32_t m = o + rest; o < m; o += kDepthChunk) slot(d + o, qb + o, kb + o);
  }
}
using JoinBand = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t,
                          uint32_t);
template <uint32_t... I>
constexpr std::array<JoinBand, 32> join_band_table(std::integer_sequence<uint32_t, I...>) {
  return {&join_band<(I == 0 ? 1 : I % 16), (I >= 16)>...};
}
constexpr std::array<JoinBand, 32> kJoinBand = join_band_table(std::make_integer_sequence<uint32_t, 32>());

using ShiftSlots = void (*)(uint8_t*, uint8_t*, const uint8_t*, uint32_t, uint32_t);
using JoinSlots = void (*)(uint8_t*, uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t);
template <uint32_t... I>
constexpr std::array<ShiftSlots, 32> shift_slot_table(std::integer_sequence<uint32_t, I...>) {
  return {&shift_slots<I % 16, (I >= 16)>...};
}
// Entry 0 of the next two is never called (a shift of 0 joins nothing).
template <bool Top, uint32_t... I>
constexpr std::array<JoinSlots, 32> join_slot_table(std::integer_sequence<uint32_t, I...>) {
  return {&join_slots<(I == 0 ? 1 : I % 16), (I >= 16), Top>...};
}
constexpr std::array<ShiftSlots, 32> kShiftSlots = shift_slot_table(std::make_integer_sequence<uint32_t, 32>());
constexpr std::array<JoinSlots, 32> kJoinSlots =
    join_slot_table<false>(std::make_integer_sequence<uint32_t, 32>());
constexpr std::array<JoinSlots, 32> kJoinTopSlots =
    join_slot_table<true>(std::make_integer_sequence<uint32_t, 32>());

// The chunks of one 8-bit depth concat (source from lane 0 of its chunks).
struct DepthPlan {
  uint32_t base, shift, limit, chunks;
  ShiftSlots run;
  JoinSlots join, join_top;
};

SARN_INLINE DepthPlan depth_plan(uint32_t offset, uint32_t depth, uint32_t limit) {
  const uint32_t shift = offset % kDepthChunk;
  return {offset / kDepthChunk, shift, limit, (depth + kDepthChunk - 1) / kDepthChunk, kShiftSlots[shift],
          kJoinSlots[shift], kJoinTopSlots[shift]};
}

// One block's share: output chunk entries from dentry (chunk `base`), source
// chunk entries from sentry, `rows` rows and n slots from byte doff / soff of
// the blocks (0 for whole blocks).
SARN_INLINE void depth_rect(const DepthPlan& pl, uint32_t dentry, uint32_t doff, uint32_t sentry, uint32_t soff,
                            uint32_t n, uint32_t rows) {
  auto D = [&](uint32_t j) { return table_block(dentry + 4 * j) + doff; };
  auto S = [&](uint32_t k) { return static_cast<const uint8_t*>(table_block(sentry + 4 * k)) + soff; };
  const uint32_t base = pl.base, limit = pl.limit, chunks = pl.chunks;
  if (pl.shift == 0 || chunks == 0) {
    for (uint32_t k = 0; k < chunks && base + k < limit; ++k) pl.run(D(k), nullptr, S(k), n, rows);
    return;
  }
  // Output chunk base + j: the first keeps its lanes below the shift, the
  // ones between two source chunks take both parts at once (no output
  // read, one write), the last keeps its lanes from the shift on and is
  // written in the pass of the one below it.
  if (base >= limit) return;
  if (chunks == 1) {
    pl.run(D(0), base + 1 < limit ? D(1) : nullptr, S(0), n, rows);
    return;
  }
  if (chunks == 2 && base + 1 < limit) {
    kShiftTwo[pl.shift](D(0), D(1), base + 2 < limit ? D(2) : nullptr, S(0), S(1), n, rows);
    return;
  }
  pl.run(D(0), nullptr, S(0), n, rows);
  for (uint32_t j = 1; j < chunks && base + j < limit; ++j) {
    const bool last = j == chunks - 1 && base + chunks < limit;
    (last ? pl.join_top : pl.join)(D(j), last ? D(chunks) : nullptr, S(j - 1), S(j), n, rows);
  }
}

// 8-bit depth concat: per block row, column block and chunk the three block
// addresses once, then that block's rows and columns by byte shifts. The
// same bytes as the former slot by slot walk (kept as the test model).
void concat_depth_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset) {
  const DepthPlan pl = depth_plan(uint32_t(offset), src->depth, dst->depth_blocks);
  const uint32_t w_end = round_up(src->width, 4);
  for (uint32_t h = 0; h < src->height; h += kBlockRows) {
    const uint32_t rb = h / kBlockRows, rows = src->height - h < kBlockRows ? src->height - h : kBlockRows;
    for (uint32_t w = 0; w < w_end; w += 8) {
      const uint32_t cb = w / 8, n = w_end - w < 8 ? w_end - w : 8;
      const uint32_t sentry = src->blocks + 4 * (rb * src->row_blocks + cb * src->depth_blocks);
      const uint32_t dentry = dst->blocks + 4 * (rb * dst->row_blocks + cb * dst->depth_blocks + pl.base);
      depth_rect(pl, dentry, 0, sentry, 0, n, rows);
    }
  }
}

// Lanes S..31 of n slots of `rows` rows from t to d (block layout both).
template <uint32_t S>
void tail_lanes(uint8_t* d, const uint8_t* t, uint32_t n, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0, o = r * kBlockRowBytes; i < n; ++i, o += kDepthChunk) std::memcpy(d + o + S, t + o + S, 32 - S);
}
using TailLanes = void (*)(uint8_t*, const uint8_t*, uint32_t, uint32_t);
template <uint32_t... I>
constexpr std::array<TailLanes, 32> tail_lane_table(std::integer_sequence<uint32_t, I...>) {
  return {&tail_lanes<I>...};
}
constexpr std::array<TailLanes, 32> kTailLanes = tail_lane_table(std::make_integer_sequence<uint32_t, 32>());

// Lanes S..31 of n slots of `rows` rows from lanes 0..31-S of the source
// slots at w: one fixed-length run per slot, the lanes below S untouched.
template <uint32_t S>
void lanes_from(uint8_t* d, const uint8_t* w, uint32_t n, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0, o = r * kBlockRowBytes; i < n; ++i, o += kDepthChunk) copy_lanes(d + o + S, w + o, 32 - S);
}
// Lanes 0..J-1 of n slots from the source slots at w (J = 0: none).
template <uint32_t J>
void head_lanes(uint8_t* d, const uint8_t* w, uint32_t n, uint32_t rows) {
  if constexpr (J != 0) {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t i = 0, o = r * kBlockRowBytes; i < n; ++i, o += kDepthChunk) copy_lanes(d + o, w + o, J);
  }
}
// Lanes 0..S-1 of n slots from the low slots at l, lanes S..31 from lanes
// 0..31-S of the source slots at w: the chunk two inputs share, two
// fixed-length runs per slot, each slot written in one go.
// For S < 16 the first half is l's lanes shifted up against w's, so each
// slot is two whole stores where the runs took three: the count of moves,
// not of bytes, sets the pace of this loop.
template <uint32_t S>
void low_from(uint8_t* d, const uint8_t* l, const uint8_t* w, uint32_t n, uint32_t rows) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto st = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0, o = r * kBlockRowBytes; i < n; ++i, o += kDepthChunk) {
      if constexpr (S != 0 && S < 16) {
        st(d + o, _mm_alignr_epi8(ld(w + o), _mm_slli_si128(ld(l + o), 16 - S), 16 - S));
        st(d + o + 16, ld(w + o + 16 - S));
      } else {
        copy_lanes(d + o, l + o, S);
        copy_lanes(d + o + S, w + o, 32 - S);
      }
    }
}
using LowFrom = void (*)(uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t);
template <uint32_t... I>
constexpr std::array<LowFrom, 32> low_from_table(std::integer_sequence<uint32_t, I...>) {
  return {&low_from<I>...};
}
constexpr std::array<LowFrom, 32> kLowFrom = low_from_table(std::make_integer_sequence<uint32_t, 32>());
template <uint32_t... I>
constexpr std::array<TailLanes, 32> lanes_from_table(std::integer_sequence<uint32_t, I...>) {
  return {&lanes_from<I>...};
}
template <uint32_t... I>
constexpr std::array<TailLanes, 32> head_lane_table(std::integer_sequence<uint32_t, I...>) {
  return {&head_lanes<I>...};
}
constexpr std::array<TailLanes, 32> kLanesFrom = lanes_from_table(std::make_integer_sequence<uint32_t, 32>());
constexpr std::array<TailLanes, 32> kHeadLanes = head_lane_table(std::make_integer_sequence<uint32_t, 32>());

// 8-bit depth concat of a source whose first element lies at row r0, column
// c0 and lane p of its first block (origin word p + 32 c0 + 256 r0). Each
// output block takes its rows and columns from up to four source blocks, as
// rectangles of the depth kernel's own moves at byte offsets.
// With p != 0 the source is seen as one from lane 0 with p more channels
// (the widened source, chunks W0, W1, ...) at offset - p: its output chunks
// are the depth kernel's, each written once, but for the first, chunk b =
// offset / 32, of which only the lanes from s = offset % 32 on are the
// source's. For p < s those lanes are W0's from p on, one fixed-length run
// per slot; for p > s they join two widened chunks, and that chunk is built
// in a block on the stack by the same moves and its lanes from s on copied
// out (no output read; the shifts stay compile-time). The bytes of the source's channels are those of the tile
// walk (kept as the test model).
// With low (the input before) its whole chunks go along, output block by
// output block, and its last lanes below s with the source's in chunk b.
void concat_depth_at_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset, uint32_t origin,
                       const CroutonBatchDesc* low) {
  const uint32_t p = origin % 32, c0 = (origin >> 5) % 8, r0 = (origin >> 8) % 8;
  if (src->depth == 0) return;
  // Output chunks up to the one of the source's last channel: past it the
  // widened source has only stale lanes.
  const uint32_t last_chunk = (offset + src->depth - 1) / kDepthChunk;
  const uint32_t limit = dst->depth_blocks < last_chunk + 1 ? dst->depth_blocks : last_chunk + 1;
  const uint32_t s = offset % kDepthChunk, b = offset / kDepthChunk;
  // The input before: whole chunks up to chunk b, and for s != 0 the part
  // chunk that meets it.
  const uint32_t low_chunks = low ? low->depth / kDepthChunk : 0;
  const bool part = low && s != 0;
  // The widened source: chunks, shift, and e = 1 where its base chunk lies
  // below b (p > s), so that widened chunk j meets output chunk b + j - e.
  const uint32_t chunks = (p + src->depth + kDepthChunk - 1) / kDepthChunk, shift = (s + 32 - p) % 32;
  const uint32_t e = p > s ? 1 : 0;
  const DepthPlan pl = depth_plan(offset, src->depth, limit);  // p = 0: the plain kernel
  const ShiftSlots run = kShiftSlots[shift];
  const JoinSlots join = kJoinSlots[shift], join_top = kJoinTopSlots[shift];
  const TailLanes tail = kTailLanes[s], from = kLanesFrom[s], head = kHeadLanes[shift], below = kHeadLanes[s];
  const LowFrom low_from = kLowFrom[s];
  // p = 0: the plain kernel, but with one source chunk and the input before
  // as p < s below, the chunk they share in one pass (the low lanes' own
  // pass cost as much as the source's shift).
  const bool plain = p == 0 && !(part && chunks == 1);
  // p > s, two widened chunks, none above b and two column parts: chunk b
  // built in place (from lane 0, or the low lanes put over it after).
  const bool band =
      p != 0 && c0 != 0 && shift != 0 && e == 1 && chunks == 2 && b < limit && b + 1 >= limit && (s == 0 || part);
  const JoinBand band_join = kJoinBand[shift];
  alignas(16) uint8_t first[kBlockBytes], spare[kBlockBytes];
  auto entry = [](const CroutonBatchDesc* d, uint32_t y, uint32_t x) {
    return d->blocks + 4 * ((y / kBlockRows) * d->row_blocks + (x / 8) * d->depth_blocks);
  };
  // A rectangle of nr rows and nc slots: from byte doff of the output blocks
  // at dblock (the entry of chunk 0) and byte soff of the source's at sblock;
  // l: the part chunk's low slots there, or null.
  auto rect = [&](uint32_t dblock, uint32_t doff, uint32_t sblock, uint32_t soff, uint32_t nc, uint32_t nr,
                  const uint8_t* l) {
    if (plain) {
      if (l && b < limit) below(table_block(dblock + 4 * b) + doff, l, nc, nr);
      depth_rect(pl, dblock + 4 * pl.base, doff, sblock, soff, nc, nr);
      return;
    }
    if (b >= limit) return;
    auto D = [&](uint32_t q) { return q < limit ? table_block(dblock + 4 * q) + doff : nullptr; };
    auto W = [&](uint32_t j) { return static_cast<const uint8_t*>(table_block(sblock + 4 * j)) + soff; };
    if (shift == 0) {
      // p = s: widened chunk j is output chunk b + j as it is.
      if (l) {
        low_from(D(b), l, W(0) + s, nc, nr);
      } else {
        tail(D(b), W(0), nc, nr);
      }
      for (uint32_t j = 1; j < chunks && b + j < limit; ++j) run(D(b + j), nullptr, W(j), nc, nr);
      return;
    }
    if (e == 0) {
      // p < s: lanes s..31 of chunk b are the source lanes from p on,
      // straight across; a single widened chunk's top lanes open the
      // next output chunk.
      if (l) {
        low_from(D(b), l, W(0) + p, nc, nr);
      } else {
        from(D(b), W(0) + p, nc, nr);
      }
      if (chunks == 1 && b + 1 < limit) head(D(b + 1), W(0) + (32 - shift), nc, nr);
    } else {
      // p > s: chunk b is the top lanes of W0 and the low ones of W1.
      // From lane 0 (s = 0), or with the low lanes put over it after, it
      // is built in place.
      uint8_t* t = s == 0 || (l && chunks > 1) ? D(b) : first + doff;
      if (chunks == 1) {
        run(spare + doff, t, W(0), nc, nr);
      } else {
        const bool top = chunks == 2 && b + 1 < limit;
        (top ? join_top : join)(t, top ? D(b + 1) : nullptr, W(0), W(1), nc, nr);
      }
      if (l) below(D(b), l, nc, nr);
      if (t != D(b)) tail(D(b), t, nc, nr);
    }
    for (uint32_t j = 1 + e; j < chunks && b + j - e < limit; ++j) {
      const uint32_t q = b + j - e;
      const bool last = j == chunks - 1 && q + 1 < limit;
      (last ? join_top : join)(D(q), last ? D(q + 1) : nullptr, W(j - 1), W(j), nc, nr);
    }
  };
  // Columns past the width only while they stay in the source's blocks.
  const uint32_t cols = c0 == 0 ? round_up(src->width, 4) : src->width;
  for (uint32_t y = 0; y < src->height; y += kBlockRows) {
    const uint32_t rows_out = src->height - y < kBlockRows ? src->height - y : kBlockRows;
    for (uint32_t x = 0; x < cols; x += 8) {
      const uint32_t n_out = cols - x < 8 ? cols - x : 8;
      const uint32_t dblock = entry(dst, y, x), lentry = low ? entry(low, y, x) : 0;
      // The input before's whole chunks first, so that the output's blocks
      // go out in address order.
      for (uint32_t k = 0; k < low_chunks; ++k)
        kShiftSlots[0](table_block(dblock + 4 * (b - low_chunks + k)), nullptr, table_block(lentry + 4 * k), n_out,
                       rows_out);
      const uint8_t* lblock = part ? table_block(lentry + 4 * low_chunks) : nullptr;
      if (band && n_out == 8) {
        // Two widened chunks into chunk b in place, both column parts of
        // each output row at once: the rectangles' moves, the same bytes.
        uint8_t* d = table_block(dblock + 4 * b);
        for (uint32_t dr = 0; dr < rows_out;) {
          const uint32_t srow = y + dr + r0, sr = srow % kBlockRows;
          const uint32_t nr = rows_out - dr < kBlockRows - sr ? rows_out - dr : kBlockRows - sr;
          const uint32_t ea = entry(src, srow, x + c0), eb = entry(src, srow, x + 8), so = sr * kBlockRowBytes;
          const uint32_t doff = dr * kBlockRowBytes;
          band_join(d + doff, table_block(ea) + so + c0 * kDepthChunk, table_block(ea + 4) + so + c0 * kDepthChunk,
                    table_block(eb) + so, table_block(eb + 4) + so, 8 - c0, nr);
          if (lblock) below(d + doff, lblock + doff, 8, nr);
          dr += nr;
        }
        continue;
      }
      for (uint32_t dr = 0; dr < rows_out;) {
        const uint32_t srow = y + dr + r0, sr = srow % kBlockRows;
        const uint32_t nr = rows_out - dr < kBlockRows - sr ? rows_out - dr : kBlockRows - sr;
        for (uint32_t dc = 0; dc < n_out;) {
          const uint32_t scol = x + dc + c0, sc = scol % 8, nc = n_out - dc < 8 - sc ? n_out - dc : 8 - sc;
          const uint32_t doff = dr * kBlockRowBytes + dc * kDepthChunk;
          rect(dblock, doff, entry(src, srow, scol), sr * kBlockRowBytes + sc * kDepthChunk, nc, nr,
               lblock ? lblock + doff : nullptr);
          dc += nc;
        }
        dr += nr;
      }
    }
  }
}

// One 16-bit chunk's `rows` block rows shifted by S channels: a column pair's
// 32 channels are 128 contiguous bytes (four a channel), so per pair one run
// from byte 4 S of d0's pair and the rest to the start of d1's (null: that
// chunk is cut off). S = 0 is the block's rows as one run by whole vectors (a
// memcpy of this bounded length became a slow string move).
template <uint32_t S>
void shift_pairs(uint8_t* d0, uint8_t* d1, const uint8_t* sp, uint32_t rows) {
  const uint32_t end = rows * kBlockRowBytes;
  if constexpr (S == 0) {
    for (uint32_t o = 0; o < end; o += kVectorBytes) copy_vector(d0 + o, sp + o);
  } else {
    for (uint32_t pair = 0; pair < end; pair += 128) {
      copy_lanes(d0 + pair + 4 * S, sp + pair, 128 - 4 * S);
      if (d1) copy_lanes(d1 + pair, sp + pair + 128 - 4 * S, 4 * S);
    }
  }
}
using ShiftPairs = void (*)(uint8_t*, uint8_t*, const uint8_t*, uint32_t);
template <uint32_t... I>
constexpr std::array<ShiftPairs, 32> shift_pair_table(std::integer_sequence<uint32_t, I...>) {
  return {&shift_pairs<I>...};
}
constexpr std::array<ShiftPairs, 32> kShiftPairs = shift_pair_table(std::make_integer_sequence<uint32_t, 32>());

// 16-bit depth concat: per block row, column block and chunk the block
// addresses once, then that chunk's rows by the runs of its shift. The same
// bytes as the former slot by slot walk.
void concat_depth_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset) {
  const uint32_t base = uint32_t(offset) / kDepthChunk, shift = uint32_t(offset) % kDepthChunk;
  const uint32_t limit = dst->depth_blocks, chunks = (src->depth + kDepthChunk - 1) / kDepthChunk;
  const uint32_t w_end = round_up(src->width, 4), cols = crouton_block_columns(2);
  const ShiftPairs run = kShiftPairs[shift];
  for (uint32_t h = 0; h < src->height; h += kBlockRows) {
    const uint32_t rb = h / kBlockRows, rows = src->height - h < kBlockRows ? src->height - h : kBlockRows;
    for (uint32_t w = 0; w < w_end; w += cols) {
      const uint32_t cb = w / cols;
      for (uint32_t k = 0; k < chunks && base + k < limit; ++k) {
        const uint8_t* sp = table_block(src->blocks + 4 * (rb * src->row_blocks + cb * src->depth_blocks + k));
        const uint32_t dentry = dst->blocks + 4 * (rb * dst->row_blocks + cb * dst->depth_blocks + base + k);
        uint8_t* d1 = shift != 0 && base + k + 1 < limit ? table_block(dentry + 4) : nullptr;
        run(table_block(dentry), d1, sp, rows);
      }
    }
  }
}

// Two inputs into one chunk: lanes below s = first depth % 32 from the first
// input, the rest from the second shifted by s. Per block the three addresses
// once; 8-bit slots as the first input's bytes then the second's by the
// shifts of the depth concat, 16-bit column pairs as two runs. The same bytes
// as the former lane by lane walk.
void concat_n2_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* first, const CroutonBatchDesc* second) {
  const uint32_t s = first->depth % kDepthChunk, w_end = round_up(dst->width, 4);
  const ShiftSlots run = kShiftSlots[s];
  for (uint32_t h = 0; h < dst->height; h += kBlockRows) {
    const uint32_t rb = h / kBlockRows, rows = dst->height - h < kBlockRows ? dst->height - h : kBlockRows;
    for (uint32_t w = 0; w < w_end; w += 8) {
      const uint32_t cb = w / 8, n = w_end - w < 8 ? w_end - w : 8;
      uint8_t* d = table_block(dst->blocks + 4 * (rb * dst->row_blocks + cb * dst->depth_blocks));
      const uint8_t* pa = table_block(first->blocks + 4 * (rb * first->row_blocks + cb * first->depth_blocks));
      const uint8_t* pb = table_block(second->blocks + 4 * (rb * second->row_blocks + cb * second->depth_blocks));
      if (s != 0) {
        for (uint32_t r = 0; r < rows; ++r) std::memcpy(d + r * kBlockRowBytes, pa + r * kBlockRowBytes, n * kDepthChunk);
      }
      run(d, nullptr, pb, n, rows);
    }
  }
}

void concat_n2_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* first, const CroutonBatchDesc* second) {
  const uint32_t s = first->depth % kDepthChunk, w_end = round_up(dst->width, 4), cols = crouton_block_columns(2);
  for (uint32_t h = 0; h < dst->height; h += kBlockRows) {
    const uint32_t rb = h / kBlockRows, rows = dst->height - h < kBlockRows ? dst->height - h : kBlockRows;
    for (uint32_t w = 0; w < w_end; w += cols) {
      const uint32_t cb = w / cols;
      uint8_t* d = table_block(dst->blocks + 4 * (rb * dst->row_blocks + cb * dst->depth_blocks));
      const uint8_t* pa = table_block(first->blocks + 4 * (rb * first->row_blocks + cb * first->depth_blocks));
      const uint8_t* pb = table_block(second->blocks + 4 * (rb * second->row_blocks + cb * second->depth_blocks));
      for (uint32_t pair = 0; pair < rows * kBlockRowBytes; pair += 128) {
        copy_lanes(d + pair, pa + pair, 4 * s);
        copy_lanes(d + pair + 4 * s, pb + pair, 128 - 4 * s);
      }
    }
  }
}

}  // namespace

ZP_API void decimate_cols2_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, int32_t f) {
  decimate_b(out, in, block_rows, uint32_t(f), 2, 0, 0, false);
}
ZP_API void decimate_cols2_requant_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t offset_word,
                                     uint32_t scale_word, int32_t block_rows, int32_t f) {
  decimate_b(out, in, block_rows, uint32_t(f), 2, offset_word, scale_word, true);
}
ZP_API void decimate_rows2_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows) {
  decimate_b(out, in, block_rows, 2, 1, 0, 0, false);
}
ZP_API void decimate_rows2_requant_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t offset_word,
                                     uint32_t scale_word, int32_t block_rows) {
  decimate_b(out, in, block_rows, 2, 1, offset_word, scale_word, true);
}

ZP_API void decimate2x2_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                             uint32_t scale_word, uint32_t, uint32_t) {
  if (scale_word != 0) return decimate2x2_b_withscaling_00(dst, src, offset_word, scale_word);
  decimate_b(dst, src, 8, 2, 2, 0, 0, false);
}

// The other entries fix the block rows and the vertical factor and pick a worker.
ZP_API void decimate2x1_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                             uint32_t scale_word, uint32_t, uint32_t) {
  if (scale_word == 0) return decimate_rows2_b(dst, src, 8);
  decimate_rows2_requant_b(dst, src, offset_word, scale_word, 8);
}
ZP_API void decimate1x2_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                             uint32_t scale_word, uint32_t, uint32_t) {
  if (scale_word == 0) return decimate_cols2_b(dst, src, 8, 1);
  decimate_cols2_requant_b(dst, src, offset_word, scale_word, 8, 1);
}
ZP_API void decimate_hx2_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                              uint32_t scale_word, int32_t height_step, uint32_t) {
  if (scale_word == 0) return decimate_cols2_b(dst, src, 8, height_step);
  decimate_cols2_requant_b(dst, src, offset_word, scale_word, 8, height_step);
}
ZP_API void decimate2x2wt_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t block_rows, uint32_t) {
  if (scale_word == 0) return decimate_cols2_b(dst, src, block_rows, 2);
  decimate_cols2_requant_b(dst, src, offset_word, scale_word, block_rows, 2);
}
ZP_API void decimate2x1wt_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t block_rows, uint32_t) {
  if (scale_word == 0) return decimate_rows2_b(dst, src, block_rows);
  decimate_rows2_requant_b(dst, src, offset_word, scale_word, block_rows);
}
ZP_API void decimate1x2wt_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t block_rows, uint32_t) {
  if (scale_word == 0) return decimate_cols2_b(dst, src, block_rows, 1);
  decimate_cols2_requant_b(dst, src, offset_word, scale_word, block_rows, 1);
}

ZP_API void decimate_general_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t height_step, int32_t width_step, uint32_t code) {
  const Requant rq{offset_word, scale_word};
  decimate<1>(region(dst, 1), region_at_code(src, 1, code), uint32_t(height_step), uint32_t(width_step),
              scale_word ? &rq : nullptr);
}

ZP_API void decimate_h_stride2x2_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t) {
  decimate<2>(region(dst, 2), region(src, 2), 2, 2, nullptr);
}
ZP_API void decimate_h_stride2x1_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t) {
  decimate<2>(region(dst, 2), region(src, 2), 2, 1, nullptr);
}
ZP_API void decimate_h_stride1x2_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t) {
  decimate<2>(region(dst, 2), region(src, 2), 1, 2, nullptr);
}
ZP_API void decimate_h_stride3x3_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t) {
  decimate<2>(region(dst, 2), region(src, 2), 3, 3, nullptr);
}

ZP_API void concat_depth_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset) {
  concat_depth_b(dst, src, offset);
}
void concat_depth_crouton_at_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset,
                               uint32_t origin, const CroutonBatchDesc* low) {
  concat_depth_at_b(dst, src, uint32_t(offset), origin, low);
}
ZP_API void concat_depth_crouton_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset) {
  concat_depth_h(dst, src, offset);
}
ZP_API void concat_depth_crouton_n2_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* first,
                                      const CroutonBatchDesc* second) {
  concat_n2_b(dst, first, second);
}
ZP_API void concat_depth_crouton_n2_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* first,
                                      const CroutonBatchDesc* second) {
  concat_n2_h(dst, first, second);
}

ZP_API void concat_depth_tile_b(uint8_t* dst, const uint8_t* src, int32_t offset, int32_t count) {
  const uint32_t s = uint32_t(offset) % kDepthChunk;
  for (int32_t v = 0; v < count; ++v, dst += kVectorBytes, src += kVectorBytes)
    for (uint32_t slot = 0; slot < kVectorBytes; slot += kDepthChunk)
      copy_lanes(dst + slot + s, src + slot, kDepthChunk - s);
}
ZP_API void concat_depth_tile_h(uint8_t* dst, const uint8_t* src, int32_t offset, int32_t count) {
  // A 16-bit vector holds the 32 channels of two columns, four bytes a channel.
  const uint32_t s = uint32_t(offset) % kDepthChunk;
  for (int32_t v = 0; v < count; ++v, dst += kVectorBytes, src += kVectorBytes)
    if (s < kDepthChunk) copy_lanes(dst + 4 * s, src, kVectorBytes - 4 * s);
}

// Rows of the source at a row offset of the output. Per run of rows that
// stays inside one source and one output block row, per column block and
// chunk: the block addresses once, then whole block rows (256 bytes each,
// contiguous over the run) or, from a column origin inside the block, the
// two column runs of each row. The same bytes as the former slot by slot
// walk (kept as the test model).
ZP_API void concat_height_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t row_offset,
                                    uint32_t code) {
  const CroutonRegion s = region_at_code(src, 1, code);
  const uint32_t c0 = s.c0, cols = c0 == 0 ? round_up(s.width(), 8) : s.width(), chunks = s.chunks();
  constexpr uint32_t bc = crouton_block_columns(1);
  const uint32_t head = bc - c0;  // columns of an output block column in its first source block
  for (uint32_t h = 0; h < s.height();) {
    const uint32_t sr = h + s.r0, dr = uint32_t(row_offset) + h;
    uint32_t rows = kBlockRows - sr % kBlockRows;
    if (kBlockRows - dr % kBlockRows < rows) rows = kBlockRows - dr % kBlockRows;
    if (s.height() - h < rows) rows = s.height() - h;
    const uint32_t srow = src->blocks + 4 * (sr / kBlockRows) * src->row_blocks;
    const uint32_t drow = dst->blocks + 4 * (dr / kBlockRows) * dst->row_blocks;
    const uint32_t sbyte = (sr % kBlockRows) * kBlockRowBytes, dbyte = (dr % kBlockRows) * kBlockRowBytes;
    for (uint32_t w = 0; w < cols; w += bc) {
      const uint32_t n = cols - w < bc ? cols - w : bc, first = n < head ? n : head;
      for (uint32_t k = 0; k < chunks; ++k) {
        uint8_t* dp = table_block(drow + 4 * ((w / bc) * dst->depth_blocks + k)) + dbyte;
        const uint8_t* sp = table_block(srow + 4 * ((w / bc) * src->depth_blocks + k)) + sbyte + kDepthChunk * c0;
        if (n == bc && c0 == 0) {
          // Whole vectors: the library copy of a variable length compiled
          // to a string move here, most of the kernel's time.
          for (uint32_t o = 0; o < rows * kBlockRowBytes; o += kVectorBytes) copy_vector(dp + o, sp + o);
          continue;
        }
        for (uint32_t r = 0; r < rows * kBlockRowBytes; r += kBlockRowBytes)
          copy_lanes(dp + r, sp + r, first * kDepthChunk);
        if (n == first) continue;
        const uint8_t* sq = table_block(srow + 4 * ((w / bc + 1) * src->depth_blocks + k)) + sbyte;
        for (uint32_t r = 0; r < rows * kBlockRowBytes; r += kBlockRowBytes)
          copy_lanes(dp + r + first * kDepthChunk, sq + r, (n - first) * kDepthChunk);
      }
    }
    h += rows;
  }
}

ZP_API void dreb_maskedsoftmax_b_approx_crouton(...) {}
ZP_API void dreb_softmax_b_approx_crouton(...) {}
ZP_API void dreb_instancenorm_q16_normalize(...) {}
ZP_API void dreb_layernorm_q16_normalize(...) {}
ZP_API void dreb_swiglu_u16_crouton(...) {}
ZP_API void dreb_swish_u16_crouton(...) {}
