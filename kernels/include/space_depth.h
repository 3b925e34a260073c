#pragma once
// Space, batch and depth rearrangement of crouton tensors, one batch per call.
//
// Contract: nothing is checked. Descriptors are read, never written. Destination
// positions are those of the destination descriptor (width x height) unless a
// routine says otherwise, written in whole 32-channel slots; source positions
// outside the source's valid extents read as 0. Origin codes: c0 + 8 r0 for the
// 8-bit kernels, c0 + 4 r0 for the 16-bit ones (column offset 0-3 in bits 0-1);
// code 0 enters the _00 / _align bodies. A batch table distance is the number of
// table entries between consecutive batches of a group. Short-depth forms that do
// not serve a size return without writing.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"


// Space to batch: destination batch i Bw + j (that many distances on) gets
// source (Bh h + i, Bw w + j).
ZP_API void space2x2tobatch_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance,
                              uint32_t code);
ZP_API void space2x2tobatch_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance,
                              uint32_t code);
ZP_API void space2x2tobatch_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void space2x2tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void space4x4tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void space8x8tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void space16x16tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void space24x24tobatch_h_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void spaceTobatch_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t block_rows,
                           int32_t distance, uint32_t code, int32_t bh, int32_t bw);
ZP_API void spacetobatch_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance, uint32_t code,
                           int32_t bh, int32_t bw);

// Batch to space: destination (B h + i, B w + j) gets source batch i B + j at (h,
// w), for the source's extents and the destination's depth; the destination
// origin code places the destination's first element (batch2space_b, _Nx3_b).
ZP_API void batch2space2x2_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void batch2space2x2_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void batch2space_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t block_rows,
                          int32_t distance, int32_t bh, int32_t bw, uint32_t dst_code);
ZP_API void batch2spaceNx3_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t block_rows,
                             int32_t distance, int32_t bh, int32_t bw, uint32_t dst_code);

// Space to depth, stride 2: destination chunk 4k + p, p = 2 (row mod 2) + column
// mod 2, gets source chunk k of (2h + p / 2, 2w + p mod 2). With the column-shift
// flag the odd-column phases take source column 2w - 1 (column 0 of them is 0).
ZP_API void space2x2todepth_b_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift);
ZP_API void space2x2todepth_h_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift);
ZP_API void space2x2todepth_h_stride2_align(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                            int32_t shift);
// One-axis splits: 1 x 2 gives chunk 2k + j from (2h, 2w + j) (shift as above);
// 2 x 1 gives chunk 2k + i from (2h + i, 2w). The 8-bit ones take the block rows
// (8) last; the 2 x 1 forms do not read the flag.
ZP_API void space1x2wtTodepth_b_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                        int32_t shift, int32_t block_rows);
ZP_API void space2x1wtTodepth_b_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                        int32_t shift, int32_t block_rows);
ZP_API void space1x2todepth_h_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift);
ZP_API void space2x1todepth_h_stride2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                      int32_t shift);
// 3 x 3 windows every 4 pixels: chunk 9k + 3i + j from (4h + i, 4w + j).
ZP_API void space3x3todepth_b_stride4(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code);
ZP_API void space3x3todepth_h_stride4(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code);
// Stride-2 space to depth with the column phases of each row parity exchanged:
// chunk 4k gets phase 1, 4k + 1 phase 0, 4k + 2 phase 3, 4k + 3 phase 2.
ZP_API void space2x2todepth_b_stride2_wtile(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                            int32_t unused);
ZP_API void space2x2todepth_h_stride2_wtile(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code,
                                            int32_t unused);

// Short-depth space to depth by 4 x 4 blocks, flat source of depth D = dst->depth
// / 16 and width 4 dst->width, DCR order: destination (h, w, ((i 4 + j) D + d)) =
// source (4h + i, 4w + j, d); channels past 16 D of the last chunk are 0. u8:
// D <= 2 all rows, D = 3, 4 destination rows [row_begin, row_end); u16: D <= 4,
// all rows. Other D or a block other than 4: nothing.
ZP_API void s2d_shortd_crtout_u8(const CroutonBatchDesc* dst, const uint8_t* src, int32_t block_rows, int32_t block,
                                 int32_t row_begin, int32_t row_end);
ZP_API void s2d_shortd_crtout_u16(const CroutonBatchDesc* dst, const uint16_t* src, int32_t block_rows, int32_t block);

// Depth to space 2 x 2. CRD: destination (2h + i, 2w + j, c) = source (h, w, 4c +
// 2i + j); DCR: source (h, w, (2i + j) D + c), D the destination depth.
ZP_API void depth2space2x2_crd_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src);
ZP_API void depth2space2x2_crd_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src);
ZP_API void depth2space2x2_dcr_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src);

// Short-depth depth to space into flat rows (OH x OW x OD elements), DCR order
// with block k: out (h, w, c) = in (h / k, w / k, ((h mod k) k + w mod k) OD + c).
// u8 serves k = 2, 3, 4 with OD <= 4 and k = 8 with OD = 1, OW >= 64, writing the
// output rows of input rows [first, end); u16 the same sizes, every row.
ZP_API void d2s_shortd_flatout_u8(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows, int32_t oh, int32_t ow,
                                  int32_t od, int32_t k, int32_t first, int32_t end);
ZP_API void d2s_shortd_flatout_u16(uint16_t* dst, const CroutonBatchDesc* src, int32_t block_rows, int32_t oh,
                                   int32_t ow, int32_t od, int32_t k);
// CRD order, block 2 only: out (h, w, c) = in (h / 2, w / 2, 4c + 2 (h mod 2) + w
// mod 2); u8 OD 1-8, u16 OD 2-8; OH and OW at least 2.
ZP_API void d2s_crd_shortd_flatout_u8(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows, int32_t oh,
                                      int32_t ow, int32_t od, int32_t k);
ZP_API void d2s_crd_shortd_flatout_u16(uint16_t* dst, const CroutonBatchDesc* src, int32_t block_rows, int32_t oh,
                                       int32_t ow, int32_t od, int32_t k);
// Short-depth depth to space into a crouton, DCR order, OD the destination depth;
// blocks 2 and 3, and 4 when the source depth is at most 32; nothing otherwise.
ZP_API void d2s_shortd_crouton_u8(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t block_rows,
                                  int32_t k, int32_t, int32_t);
