// Space to batch, batch to space, space to depth and depth to space on croutons.
#include "kernels/layout_internal.h"
#include "space_depth.h"

using namespace sarn;

namespace {

// Source slot at (h, w) counted from the origin, or null outside the valid extents.
SARN_INLINE const uint8_t* source_slot(const CroutonRegion& s, int32_t h, int32_t w, uint32_t chunk) {
  // A negative column comes from the shifted phases of space_to_depth. Returning null for it makes
  // put_slot write zeros instead of reading outside the image.
  if (h < 0 || w < 0 || uint32_t(h) >= s.height() || uint32_t(w) >= s.width()) return nullptr;
  return s.at(uint32_t(h), uint32_t(w), chunk * kDepthChunk);
}

template <uint32_t E>
SARN_INLINE void put_slot(uint8_t* d, const uint8_t* s) {
  if constexpr (E == 2) {
    // Two-byte elements sit four bytes apart, and the halfwords between them keep their old
    // contents. A plain block copy would overwrite those.
    for (uint32_t k = 0; k < kDepthChunk; ++k) put<uint16_t>(d + 4 * k, s ? get<uint16_t>(s + 4 * k) : 0);
  } else if (s) {
    copy_lanes(d, s, kDepthChunk * E);
  } else {
    std::memset(d, 0, kDepthChunk * E);
  }
}

// The region of batch b of a group, b distances after the descriptor's first entry.
struct BatchGroup {
  // Members initialise in declaration order and r is built from the address of d, so d has to stay
  // first. A copied BatchGroup would hold a region made from the original's descriptor.
  CroutonBatchDesc d;
  CroutonRegion r;
  BatchGroup(const CroutonBatchDesc* base, uint32_t elem, int32_t distance, uint32_t b, uint32_t code = 0)
      : d(*base), r{&d, CroutonGeom::of(elem)} {
    // Only the block pointer differs between groups; the extents stay those of the base
    // descriptor. With distance 3, batch 2 starts 24 entries after the base.
    d.blocks = base->blocks + 4 * uint32_t(distance) * b;
    // The region in the initialiser list was made before the block pointer moved, so it is made
    // again here for batch b.
    r = region_at_code(&d, elem, code);
  }
};

// Walks each destination group and pulls from the source, so every destination slot within the
// group's extents is written. With a 2 x 2 block, a source 5 rows high and groups 3 rows high, h =
// 2 with i = 1 asks for row 5 and gets zeros.
template <uint32_t E>
void space_to_batch(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance, uint32_t code,
                    uint32_t bh, uint32_t bw) {
  // The code positions the source region only; the groups are built with the default code 0.
  const CroutonRegion s = region_at_code(src, E, code);
  for (uint32_t i = 0; i < bh; ++i)
    for (uint32_t j = 0; j < bw; ++j) {
      // Batches are numbered row by row through the block: with bw = 3, cell (1, 2) is batch 5.
      const BatchGroup g(dst, E, distance, i * bw + j);
      const CroutonRegion& d = g.r;
      for (uint32_t h = 0; h < d.height(); ++h)
        for (uint32_t w = 0; w < d.width(); ++w)
          for (uint32_t k = 0; k < d.chunks(); ++k)
            put_slot<E>(d.at(h, w, k * kDepthChunk), source_slot(s, int32_t(bh * h + i), int32_t(bw * w + j), k));
    }
}

// Inverse walk of space_to_batch: it runs over the source extents and pushes each slot to its
// place in the destination. Nothing here tests the destination bounds, so the destination must
// have room for bh times the group height and bw times the group width.
template <uint32_t E>
void batch_to_space(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance, uint32_t bh,
                    uint32_t bw, uint32_t dst_code) {
  const CroutonRegion d = region_at_code(dst, E, dst_code);
  // The chunk count comes from the destination, so the source groups need at least as many chunks.
  const uint32_t chunks = d.chunks();
  for (uint32_t i = 0; i < bh; ++i)
    for (uint32_t j = 0; j < bw; ++j) {
      const BatchGroup g(src, E, distance, i * bw + j);
      const CroutonRegion& s = g.r;
      for (uint32_t h = 0; h < s.height(); ++h)
        for (uint32_t w = 0; w < s.width(); ++w)
          for (uint32_t k = 0; k < chunks; ++k)
            put_slot<E>(d.at(bh * h + i, bw * w + j, k * kDepthChunk), s.at(h, w, k * kDepthChunk));
    }
}

// Phase p of a window: destination chunk n k + order[p] takes source (sh h +
// di[p], sw w + dj[p]); shifted phases read two columns to the left.
struct Phases {
  // n is the number of phases in use, at most the nine the arrays can hold. sh and sw are the
  // source steps per destination row and column, and may exceed the window that is read.
  uint32_t n, sh, sw;
  // order must be a permutation of 0 to n - 1; a repeated value would overwrite one phase and
  // leave another destination chunk unwritten.
  uint8_t di[9], dj[9], order[9];
  // Affects only the phases whose dj is odd.
  bool shift_odd_columns;
};

// The n phases of one source chunk land in n neighbouring destination chunks: with n = 4, source
// chunk 1 fills chunks 4 to 7. The destination therefore needs n times the chunks of the source,
// and any chunks beyond that are not written.
template <uint32_t E>
void space_to_depth(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code, const Phases& ph) {
  const CroutonRegion s = region_at_code(src, E, code), d = region(dst, E);
  const uint32_t chunks = s.chunks();
  for (uint32_t h = 0; h < d.height(); ++h)
    for (uint32_t w = 0; w < d.width(); ++w)
      for (uint32_t k = 0; k < chunks; ++k)
        for (uint32_t p = 0; p < ph.n; ++p) {
          int32_t col = int32_t(ph.sw * w + ph.dj[p]);
          // For a column step of 2 and dj = 1, w = 0 gives column -1, which is stored as zeros,
          // and w = 1 gives column 1. The column must be signed for this to work.
          if (ph.shift_odd_columns && (ph.dj[p] & 1)) col -= 2;
          put_slot<E>(d.at(h, w, (ph.n * k + ph.order[p]) * kDepthChunk),
                      source_slot(s, int32_t(ph.sh * h + ph.di[p]), col, k));
        }
}

// With wtile the two columns of each window row trade places: the left pixel goes to chunk 1 and
// the right to chunk 0, then 3 and 2 for the lower row.
constexpr Phases phases_2x2(bool shift, bool wtile) {
  Phases p{4, 2, 2, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 2, 3}, shift};
  if (wtile) {
    p.order[0] = 1;
    p.order[1] = 0;
    p.order[2] = 3;
    p.order[3] = 2;
  }
  return p;
}
// Both phases have row offset 0 while the row step is 2, so odd source rows are never read.
constexpr Phases phases_1x2(bool shift) { return {2, 2, 2, {0, 0}, {0, 1}, {0, 1}, shift}; }
// The counterpart for columns: only even source columns are read, and no phase has an odd dj that
// a shift could move.
constexpr Phases phases_2x1() { return {2, 2, 2, {0, 1}, {0, 0}, {0, 1}, false}; }
// A 3 x 3 window moved in steps of 4, so every fourth source row and column is skipped.
constexpr Phases phases_3x3() {
  return {9, 4, 4, {0, 0, 0, 1, 1, 1, 2, 2, 2}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false};
}

// Depth to space 2 x 2: destination channel c of (2h + i, 2w + j) from source
// channel map(c, i, j); channels past the destination depth are 0.
template <uint32_t E, typename Map>
void depth_to_space(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, Map map) {
  const CroutonRegion d = region(dst, E), s = region(src, E);
  // Counts whole chunks rather than the real depth, so the padding channels of the last chunk are
  // cleared too.
  const uint32_t chans = d.chunks() * kDepthChunk;
  for (uint32_t h = 0; h < d.height(); ++h)
    for (uint32_t w = 0; w < d.width(); ++w)
      for (uint32_t c = 0; c < chans; ++c) {
        uint8_t* out = d.at(h, w, c);
        // The map is called only for channels that exist in the destination and pixels that exist
        // in the source; everything else becomes 0. Output row 5 reads source row 2 with i = 1.
        const bool inside = c < d.depth() && h / 2 < s.height() && w / 2 < s.width();
        if (inside) {
          move_elem<E>(out, s.at(h / 2, w / 2, map(c, h % 2, w % 2)));
        } else {
          zero_elem<E>(out);
        }
      }
}

// Gathers 4 x 4 blocks of a flat image, stored by row, column and channel, into the depth of
// output rows rb to re - 1. src points at the start of the whole image, not at row rb.
template <uint32_t E>
void s2d_shortd(const CroutonBatchDesc* dst, const uint8_t* src, uint32_t rb, uint32_t re) {
  const CroutonRegion d = region(dst, E);
  // The flat rows are taken as tightly packed, 4 * width pixels each. dd is the flat image's
  // depth, rounded down if the destination depth is no multiple of 16; the channels left over are
  // zeroed.
  const uint32_t dd = dst->depth / 16, iw = 4 * dst->width, chans = d.chunks() * kDepthChunk;
  // Lets a caller pass an end beyond the last row.
  if (re > dst->height) re = dst->height;
  for (uint32_t h = rb; h < re; ++h)
    for (uint32_t w = 0; w < dst->width; ++w)
      for (uint32_t c = 0; c < chans; ++c) {
        uint8_t* out = d.at(h, w, c);
        if (c < 16 * dd) {
          // p is the pixel within the block and x its channel. With dd = 2, channel 11 gives p = 5
          // and x = 1, which is channel 1 of the pixel at row 4h + 1, column 4w + 1.
          const uint32_t p = c / dd, x = c % dd;
          move_elem<E>(out, src + (((4 * h + p / 4) * iw + 4 * w + p % 4) * dd + x) * E);
        } else {
          zero_elem<E>(out);
        }
      }
}

// Flat rows of the output rows that input rows [first, end) reach; `map` gives
// the source channel of (c, h mod k, w mod k).
template <uint32_t E, typename Map>
void d2s_flat(uint8_t* dst, const CroutonBatchDesc* src, uint32_t oh, uint32_t ow, uint32_t od, uint32_t k,
              uint32_t first, uint32_t end, Map map) {
  const CroutonRegion s = region(src, E);
  // The clip to oh allows a last block that is only partly used: with k = 2 and oh = 7, input row
  // 3 yields output row 6 alone. dst is the base of the whole output, so separate row ranges can
  // share the same pointer.
  for (uint32_t h = first * k; h < end * k && h < oh; ++h)
    for (uint32_t w = 0; w < ow; ++w)
      for (uint32_t c = 0; c < od; ++c)
        move_elem<E>(dst + ((h * ow + w) * od + c) * E, s.at(h / k, w / k, map(c, h % k, w % k)));
}

// Callers return without writing when this is false. It also rejects zero and negative depths and
// factors before they are cast to unsigned.
bool d2s_flat_served(int32_t ow, int32_t od, int32_t k) {
  return ((k == 2 || k == 3 || k == 4) && od >= 1 && od <= 4) || (k == 8 && od == 1 && ow >= 64);
}

}  // namespace

ZP_API void space2x2tobatch_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance,
                              uint32_t code) {
  // Both paths run the same template with the same block, so code 0 gives the same result either
  // way.
  if (code == 0) return space2x2tobatch_b_00(dst, src, distance);
  space_to_batch<1>(dst, src, distance, code, 2, 2);
}
ZP_API void space2x2tobatch_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance,
                              uint32_t code) {
  if (code == 0) return space2x2tobatch_h_00(dst, src, distance);
  space_to_batch<2>(dst, src, distance, code, 2, 2);
}
ZP_API void space2x2tobatch_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  space_to_batch<1>(dst, src, distance, 0, 2, 2);
}
ZP_API void space2x2tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  space_to_batch<2>(dst, src, distance, 0, 2, 2);
}
ZP_API void space4x4tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  space_to_batch<2>(dst, src, distance, 0, 4, 4);
}
ZP_API void space8x8tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  space_to_batch<2>(dst, src, distance, 0, 8, 8);
}
ZP_API void space16x16tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  space_to_batch<2>(dst, src, distance, 0, 16, 16);
}
// A block of 24 x 24 addresses 576 groups, and the block table must cover all of them at the given
// distance.
ZP_API void space24x24tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  space_to_batch<2>(dst, src, distance, 0, 24, 24);
}
// The block size comes from the caller. A zero in either direction leaves the destination
// unwritten, and negative values must not be passed because the cast turns them into huge counts.
ZP_API void spaceTobatch_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t, int32_t distance,
                           uint32_t code, int32_t bh, int32_t bw) {
  space_to_batch<1>(dst, src, distance, code, uint32_t(bh), uint32_t(bw));
}
ZP_API void spacetobatch_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance, uint32_t code,
                           int32_t bh, int32_t bw) {
  space_to_batch<2>(dst, src, distance, code, uint32_t(bh), uint32_t(bw));
}

ZP_API void batch2space2x2_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  batch_to_space<1>(dst, src, distance, 2, 2, 0);
}
ZP_API void batch2space2x2_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance) {
  batch_to_space<2>(dst, src, distance, 2, 2, 0);
}
// Here the code positions the destination, since that is the side holding the undivided image.
ZP_API void batch2space_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t, int32_t distance,
                          int32_t bh, int32_t bw, uint32_t dst_code) {
  batch_to_space<1>(dst, src, distance, uint32_t(bh), uint32_t(bw), dst_code);
}
// The column factor is fixed at 3, so bh = 2 reads six groups, with batch 3 starting the second
// block row.
ZP_API void batch2spaceNx3_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t, int32_t distance,
                             int32_t bh, int32_t, uint32_t dst_code) {
  batch_to_space<1>(dst, src, distance, uint32_t(bh), 3, dst_code);
}

ZP_API void space2x2todepth_b_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift) {
  space_to_depth<1>(dst, src, code, phases_2x2(shift != 0, false));
}
ZP_API void space2x2todepth_h_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift) {
  if (code == 0) return space2x2todepth_h_stride2_align(dst, src, 0, shift);
  space_to_depth<2>(dst, src, code, phases_2x2(shift != 0, false));
}
// Runs with code 0 whatever code is passed, so a source at another position has to go through
// space2x2todepth_h_stride2.
ZP_API void space2x2todepth_h_stride2_align(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t,
                                            int32_t shift) {
  space_to_depth<2>(dst, src, 0, phases_2x2(shift != 0, false));
}
ZP_API void space1x2wtTodepth_b_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                        int32_t shift, int32_t) {
  space_to_depth<1>(dst, src, code, phases_1x2(shift != 0));
}
ZP_API void space2x1wtTodepth_b_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                        int32_t, int32_t) {
  space_to_depth<1>(dst, src, code, phases_2x1());
}
ZP_API void space1x2todepth_h_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift) {
  space_to_depth<2>(dst, src, code, phases_1x2(shift != 0));
}
ZP_API void space2x1todepth_h_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t) {
  space_to_depth<2>(dst, src, code, phases_2x1());
}
ZP_API void space3x3todepth_b_stride4(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code) {
  space_to_depth<1>(dst, src, code, phases_3x3());
}
ZP_API void space3x3todepth_h_stride4(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code) {
  space_to_depth<2>(dst, src, code, phases_3x3());
}
// Swaps the chunk order within each window row and never shifts columns, whatever the last
// argument says.
ZP_API void space2x2todepth_b_stride2_wtile(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                            int32_t) {
  space_to_depth<1>(dst, src, code, phases_2x2(false, true));
}
ZP_API void space2x2todepth_h_stride2_wtile(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                            int32_t) {
  space_to_depth<2>(dst, src, code, phases_2x2(false, true));
}

ZP_API void s2d_shortd_crtout_u8(const CroutonBatchDesc* dst, const uint8_t* src, int32_t, int32_t block,
                                 int32_t row_begin, int32_t row_end) {
  const uint32_t dd = dst->depth / 16;
  // Unsupported blocks and depths return silently with the destination untouched. Output depths 16
  // to 79 pass, giving dd from 1 to 4.
  if (block != 4 || dd == 0 || dd > 4) return;
  // For dd of 1 or 2 the row range is ignored and one call converts the whole image. For 3 and 4
  // only the requested output rows are written, and an empty or negative range writes nothing.
  if (dd <= 2) {
    s2d_shortd<1>(dst, src, 0, dst->height);
  } else if (row_begin >= 0 && row_end > row_begin) {
    s2d_shortd<1>(dst, src, uint32_t(row_begin), uint32_t(row_end));
  }
}
ZP_API void s2d_shortd_crtout_u16(const CroutonBatchDesc* dst, const uint16_t* src, int32_t, int32_t block) {
  const uint32_t dd = dst->depth / 16;
  if (block != 4 || dd == 0 || dd > 4) return;
  s2d_shortd<2>(dst, reinterpret_cast<const uint8_t*>(src), 0, dst->height);
}

// The four pixels of a block lie next to each other in source depth: channel 3 of the lower left
// pixel comes from source channel 14.
ZP_API void depth2space2x2_crd_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src) {
  depth_to_space<1>(dst, src, [](uint32_t c, uint32_t i, uint32_t j) { return 4 * c + 2 * i + j; });
}
ZP_API void depth2space2x2_crd_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src) {
  depth_to_space<2>(dst, src, [](uint32_t c, uint32_t i, uint32_t j) { return 4 * c + 2 * i + j; });
}
// Here each pixel of the block owns a run of dd source channels. With dd = 8, channel 3 of the
// lower left pixel comes from source channel 19.
ZP_API void depth2space2x2_dcr_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src) {
  const uint32_t dd = dst->depth;
  depth_to_space<2>(dst, src, [dd](uint32_t c, uint32_t i, uint32_t j) { return (2 * i + j) * dd + c; });
}

// first and end count input rows, each giving up to k output rows, so the work can be split by
// range. The range is limited by oh but not compared with the source height.
ZP_API void d2s_shortd_flatout_u8(uint8_t* dst, const CroutonBatchDesc* src, int32_t, int32_t oh, int32_t ow,
                                  int32_t od, int32_t k, int32_t first, int32_t end) {
  if (!d2s_flat_served(ow, od, k) || first < 0 || end <= first) return;
  const uint32_t kk = uint32_t(k), d = uint32_t(od);
  d2s_flat<1>(dst, src, uint32_t(oh), uint32_t(ow), d, kk, uint32_t(first), uint32_t(end),
              [kk, d](uint32_t c, uint32_t i, uint32_t j) { return (i * kk + j) * d + c; });
}
ZP_API void d2s_shortd_flatout_u16(uint16_t* dst, const CroutonBatchDesc* src, int32_t, int32_t oh, int32_t ow,
                                   int32_t od, int32_t k) {
  // A factor of 3 is refused for 16-bit output, although the shared test accepts it. Served calls
  // convert the full source height.
  if (!d2s_flat_served(ow, od, k) || k == 3) return;
  const uint32_t kk = uint32_t(k), d = uint32_t(od);
  d2s_flat<2>(reinterpret_cast<uint8_t*>(dst), src, uint32_t(oh), uint32_t(ow), d, kk, 0, src->height,
              [kk, d](uint32_t c, uint32_t i, uint32_t j) { return (i * kk + j) * d + c; });
}
ZP_API void d2s_crd_shortd_flatout_u8(uint8_t* dst, const CroutonBatchDesc* src, int32_t, int32_t oh, int32_t ow,
                                      int32_t od, int32_t k) {
  if (k != 2 || od < 1 || od > 8 || oh < 2 || ow < 2) return;
  // The height is rounded down to even, so with oh = 7 the last output row is not written. The
  // width is not rounded: ow = 5 makes the last column read source column 2, which must exist.
  d2s_flat<1>(dst, src, uint32_t(oh / 2 * 2), uint32_t(ow), uint32_t(od), 2, 0, uint32_t(oh / 2),
              [](uint32_t c, uint32_t i, uint32_t j) { return 4 * c + 2 * i + j; });
}
ZP_API void d2s_crd_shortd_flatout_u16(uint16_t* dst, const CroutonBatchDesc* src, int32_t, int32_t oh, int32_t ow,
                                       int32_t od, int32_t k) {
  // Unlike the 8-bit version, a depth of 1 is refused and nothing is written.
  if (k != 2 || od < 2 || od > 8 || oh < 2 || ow < 2) return;
  d2s_flat<2>(reinterpret_cast<uint8_t*>(dst), src, uint32_t(oh / 2 * 2), uint32_t(ow), uint32_t(od), 2, 0,
              uint32_t(oh / 2), [](uint32_t c, uint32_t i, uint32_t j) { return 4 * c + 2 * i + j; });
}

ZP_API void d2s_shortd_crouton_u8(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t, int32_t k,
                                  int32_t, int32_t) {
  // A factor of 4 is accepted only up to a source depth of 32; other factors than 2, 3 and 4 leave
  // the destination as it was.
  if (!(k == 2 || k == 3 || (k == 4 && src->depth <= 32))) return;
  const CroutonRegion d = region(dst, 1), s = region(src, 1);
  const uint32_t kk = uint32_t(k), od = dst->depth, chans = d.chunks() * kDepthChunk;
  for (uint32_t h = 0; h < d.height(); ++h)
    for (uint32_t w = 0; w < d.width(); ++w)
      for (uint32_t c = 0; c < chans; ++c) {
        // With k = 3 and od = 5, output pixel (4, 5) is cell (1, 2) of source pixel (1, 1), so its
        // channels start at source channel 25. Padding channels and pixels beyond the source are
        // written as 0.
        const bool inside = c < od && h / kk < s.height() && w / kk < s.width();
        *d.at(h, w, c) = inside ? *s.at(h / kk, w / kk, ((h % kk) * kk + w % kk) * od + c) : 0;
      }
}
