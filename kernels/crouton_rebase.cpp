// Crouton to crouton: re-basing, the 16-bit split into byte planes and back,
// the spatial-major 2 x 2 form and the plane transposes.
#include "kernels/layout_internal.h"
#include "layout_convert.h"

using namespace sarn;

namespace {

template <uint32_t E>
void rebase(const CroutonRegion& d, const CroutonRegion& s) {
  const uint32_t chunks = d.chunks();
  for (uint32_t h = 0; h < d.height(); ++h)
    for (uint32_t w = 0; w < d.width(); ++w)
      for (uint32_t k = 0; k < chunks; ++k) move_slot<E>(d, h, w, s, h, w, k, k);
}

// Low (plane 0) or high (plane 1) byte plane of a 16-bit crouton as an 8-bit
// block position: half row hh of an 8-bit block holds 16-bit columns 4 hh..4 hh + 3.
SARN_INLINE uint8_t* batched_byte(const CroutonRegion& b, uint32_t plane_distance, uint32_t h, uint32_t w,
                                  uint32_t ch) {
  const uint32_t entry = b.d->blocks + 4 * ((h / kBlockRows) * b.d->row_blocks + (w / 8) * b.d->depth_blocks +
                                            ch / kDepthChunk + plane_distance);
  return table_block(entry) + 256 * (h % kBlockRows) + 128 * ((w % 8) / 4) + 4 * (ch % kDepthChunk) + w % 4;
}

template <bool kSplit>
void u16_batched(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  const CroutonBatchDesc* wide = kSplit ? src : dst;
  const CroutonBatchDesc* bytes = kSplit ? dst : src;
  const CroutonRegion w16 = region(wide, 2), b8 = region(bytes, 1);
  const uint32_t h_end = wide->height, w_end = round_up(wide->width, 4), chunks = w16.chunks();
  for (uint32_t h = 0; h < h_end; ++h)
    for (uint32_t w = 0; w < w_end; ++w)
      for (uint32_t k = 0; k < chunks * kDepthChunk; ++k) {
        uint8_t* x = w16.at(h, w, k);
        uint8_t* lo = batched_byte(b8, 0, h, w, k);
        uint8_t* hi = batched_byte(b8, uint32_t(distance), h, w, k);
        if constexpr (kSplit) {
          const uint16_t v = get<uint16_t>(x);
          *lo = uint8_t(v);
          *hi = uint8_t(v >> 8);
        } else {
          put<uint16_t>(x, uint16_t(*lo | *hi << 8));
        }
      }
}

template <uint32_t E>
void transpose_planes(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, bool hxw) {
  const CroutonRegion d = region(dst, E), s = region(src, E);
  for (uint32_t h = 0; h < src->height; ++h)
    for (uint32_t w = 0; w < src->width; ++w)
      for (uint32_t c = 0; c < src->depth; ++c)
        move_elem<E>(hxw ? d.at(w, h, c) : d.at(h, c, w), s.at(h, w, c));
}

}  // namespace

ZP_API void align_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code) {
  rebase<1>(region(dst, 1), region_at_code(src, 1, code));
}

ZP_API void align_crouton_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t c0, uint32_t r0) {
  CroutonRegion s = region(src, 2);
  s.c0 = c0 & 3;
  s.r0 = r0 & 7;
  rebase<2>(region(dst, 2), s);
}

ZP_API void convert_u16_to_batched(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  u16_batched<true>(dst, src, distance);
}

ZP_API void convert_u16_from_batched(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  u16_batched<false>(dst, src, distance);
}

ZP_API void crouton_cm_to_sm2x2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code) {
  // Code 54 (row 6, column 6) is one more origin for this body.
  const CroutonRegion s = region_at_code(src, 1, code), d = region(dst, 1);
  const uint32_t rows = round_up(src->height, 2), cols = round_up(src->width, 8), chunks = s.chunks();
  for (uint32_t k = 0; k < chunks; ++k)
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c) {
        uint8_t* out = d.block(r, c, k) + sm2x2_offset(r % kBlockRows, c % 8, 0);
        const bool inside = r < src->height && c < src->width;
        const uint8_t* in = inside ? s.slot(r, c, k) : nullptr;
        for (uint32_t ch = 0; ch < kDepthChunk; ++ch) out[4 * ch] = in ? in[ch] : 0;
      }
}

ZP_API void transpose_b_hxw(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t) {
  transpose_planes<1>(dst, src, true);
}
ZP_API void transpose_h_hxw(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t) {
  transpose_planes<2>(dst, src, true);
}
ZP_API void transpose_b_wxd(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t) {
  transpose_planes<1>(dst, src, false);
}
ZP_API void transpose_h_wxd(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t) {
  transpose_planes<2>(dst, src, false);
}
