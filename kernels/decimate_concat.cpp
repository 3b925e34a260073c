// Decimation workers and entries, depth and height concatenation, and the Dreb
// entry points.
#include "decimate_concat.h"
#include "kernels/layout_internal.h"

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

// Channels [from, from + n) of a source slot to channel lane `lane` of a
// destination slot.
template <uint32_t E>
SARN_INLINE void move_lanes(uint8_t* d, const uint8_t* s, uint32_t lane, uint32_t from, uint32_t n) {
  if constexpr (E == 2) {
    for (uint32_t c = 0; c < n; ++c) move_elem<2>(d + 4 * (lane + c), s + 4 * (from + c));
  } else {
    copy_lanes(d + E * lane, s + E * from, E * n);
  }
}

template <uint32_t E>
void concat_depth(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset) {
  const CroutonRegion d = region(dst, E), s = region(src, E);
  const uint32_t base = uint32_t(offset) / kDepthChunk, shift = uint32_t(offset) % kDepthChunk;
  const uint32_t limit = dst->depth_blocks;
  for (uint32_t h = 0; h < s.height(); ++h)
    for_row_slots(s, h, round_up(s.width(), 4), [&](const uint8_t* sp, uint32_t w, uint32_t k) {
      // Lanes shift..31 of chunk base + k, then lanes 0..shift-1 of the next.
      const uint32_t q = base + k;
      if (q < limit) move_lanes<E>(d.at(h, w, q * kDepthChunk), sp, shift, 0, kDepthChunk - shift);
      if (shift && q + 1 < limit) move_lanes<E>(d.at(h, w, (q + 1) * kDepthChunk), sp, 0, kDepthChunk - shift, shift);
    });
}

template <uint32_t E>
void concat_n2(const CroutonBatchDesc* dst, const CroutonBatchDesc* first, const CroutonBatchDesc* second) {
  const CroutonRegion d = region(dst, E), a = region(first, E), b = region(second, E);
  const uint32_t s = first->depth % kDepthChunk, cols = round_up(d.width(), 4);
  for (uint32_t h = 0; h < d.height(); ++h)
    for (uint32_t w = 0; w < cols; ++w)
      for (uint32_t p = 0; p < kDepthChunk; ++p) move_elem<E>(d.at(h, w, p), p < s ? a.at(h, w, p) : b.at(h, w, p - s));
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
  concat_depth<1>(dst, src, offset);
}
ZP_API void concat_depth_crouton_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset) {
  concat_depth<2>(dst, src, offset);
}
ZP_API void concat_depth_crouton_n2_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* first,
                                      const CroutonBatchDesc* second) {
  concat_n2<1>(dst, first, second);
}
ZP_API void concat_depth_crouton_n2_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* first,
                                      const CroutonBatchDesc* second) {
  concat_n2<2>(dst, first, second);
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

ZP_API void concat_height_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t row_offset,
                                    uint32_t code) {
  const CroutonRegion d = region(dst, 1), s = region_at_code(src, 1, code);
  const uint32_t cols = s.c0 == 0 ? round_up(s.width(), 8) : s.width();
  for (uint32_t h = 0; h < s.height(); ++h)
    for (uint32_t w = 0; w < cols; ++w)
      for (uint32_t k = 0; k < s.chunks(); ++k) move_slot<1>(d, uint32_t(row_offset) + h, w, s, h, w, k, k);
}

ZP_API void dreb_maskedsoftmax_b_approx_crouton(...) {}
ZP_API void dreb_softmax_b_approx_crouton(...) {}
ZP_API void dreb_instancenorm_q16_normalize(...) {}
ZP_API void dreb_layernorm_q16_normalize(...) {}
ZP_API void dreb_swiglu_u16_crouton(...) {}
ZP_API void dreb_swish_u16_crouton(...) {}
