#pragma once
// Average and maximum pooling over 8-bit ("b") and 16-bit ("h") crouton regions,
// requantized to the output's scale in the same pass (except the plain-maximum
// kernels). Every kernel writes the output region its descriptor describes
// (width x height x depth from the block origin) and nothing else.
//
// Words: zw = input zero offset z (bits 0-15; the 8-bit kernels use its low
// byte) | output offset o << 16; mw = multiplier M (bits 0-15) | shift s << 16 |
// pre-shift k << 24.
//
// Geometry of the fixed average kernels: output (y, x) averages input rows
// y*sh - pt ... and columns x*sw - pl ... of the window, pt and pl the kernel's
// padding code; positions above, left of, below or right of the input weigh 0
// and are not counted. Their "first input row" argument: 0 makes the rows above
// row 0 padding; any other value says the input is a slice whose rows above row
// 0 are data, held in the block row before the descriptor's first one.
//
// Origin codes of the maximum kernels: (r0, c0) = (code / 8, code % 8) for
// 8-bit, (code / 4, code % 4) for 16-bit, the window origin of output (0, 0)
// inside the first block. A nonzero r0 (c0) places input row (column) 0 at the
// next block boundary, so the window starts 8 - r0 rows (8 - c0, or 4 - c0 for
// 16-bit, columns) before the data: 63 (31) gives one row and column of
// padding, 54 two. Padding positions are left out of the maximum; a window
// with no input position takes 0 as its maximum.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Windowed averages with per-window counts.
ZP_API void avgpoolb2x2t_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
ZP_API void avgpoolb3x3t_stride2_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                    int32_t first_row);
ZP_API void avgpoolb3x3t_stride2_01(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                    int32_t first_row);
ZP_API void avgpoolb3x3t_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
// One 32-channel chunk per call.
ZP_API void avgpoolb3x3t_slice_stride1x1_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw,
                                            uint32_t mw, int32_t first_row);
ZP_API void avgpoolb3x3wt_slice_stride1_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw,
                                           uint32_t mw, int32_t first_row);
ZP_API void avgpoolb3x3wt_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
ZP_API void avgpoolb5x5t_stride1_22(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                    int32_t first_row);
ZP_API void avgpoolb5x5t_stride2_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                    int32_t first_row);
ZP_API void avgpoolb5x5t_stride2_22(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                                    int32_t first_row);
ZP_API void avgpoolb8x8t_stride1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
ZP_API void avgpoolh2x2t_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
ZP_API void avgpoolh3x3t_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
// One 32-channel chunk per call.
ZP_API void avgpoolh3x3t_slice_stride1x1_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw,
                                            uint32_t mw, int32_t first_row);

// Windows of bh x bw at stride sh x sw, no padding, one multiplier.
ZP_API void blockAvgb(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t bh,
                      int32_t bw, int32_t sh, int32_t sw);
ZP_API void blockAvgh(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw, int32_t bh,
                      int32_t bw, int32_t sh, int32_t sw);

// Average of the top-left rows x columns of the plane into output position
// (0, 0); every position of the chunk's first output vector gets it.
// block_rows: rows per input block (1, 2, 4 or 8; 2048 / block_rows bytes a
// row, 8 columns); other values read as 8.
ZP_API void avgpoolb_NxMto1x1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                              int32_t rows, int32_t cols, int32_t block_rows);
// The 16-bit form: block_rows likewise (2048 / block_rows bytes a row, 4
// columns); the callers within the engine pass 8 or leave it out.
ZP_API void avgpoolh_NxMto1x1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw,
                              int32_t rows, int32_t cols, int32_t block_rows = 8);

// Max-pooling dispatchers: a kernel by (window, stride, code), first match, per
// 32-channel chunk; combinations outside the table write nothing. Entries that
// match any code run at their fixed origin: 2x2 stride 2 at 0, 3x3 stride 1 at
// 63, 5x5 stride 1 at 54; 5x5 stride 2 takes the code.
ZP_API void maxpool_b_special(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t window, int32_t stride,
                              uint32_t zw, uint32_t mw, uint32_t code);
ZP_API void maxpool_h_special(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t window, int32_t stride,
                              uint32_t zw, uint32_t mw, uint32_t code);

// Fixed requantizing maxima (the trailing k of the op's calls is not read).
ZP_API void maxpoolb2x2t_slice_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw,
                                            uint32_t mw);
ZP_API void maxpoolb3x3t_slice_stride2x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw,
                                            uint32_t mw);
// 3x3 window, stride 1 x 2, origin (7, 7).
ZP_API void maxpoolb3x3t_stride1x2_11(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw, uint32_t mw);
ZP_API void maxpoolh7x7t_slice_stride3x3_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t zw,
                                            uint32_t mw);

// Plain maxima, values stay in the input's scale.
ZP_API void maxpoolb2x1t_slice_stride2x1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in);
ZP_API void maxpoolb1x2t_slice_stride1x2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in);
ZP_API void maxpoolb2x2t_slice_stride4n_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t sh,
                                           int32_t sw);
ZP_API void maxpoolh2x1t_slice_stride2x1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in);

// General maxima: window n x m, any origin code; `work` is not needed by this
// implementation and may be null.
ZP_API void maxpoolNxM_b_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, int32_t n,
                                 int32_t m, uint32_t zw, uint32_t mw, uint32_t code, void* work);
ZP_API void maxpoolNxM_h_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, int32_t n,
                                 int32_t m, uint32_t zw, uint32_t mw, uint32_t code, void* work);
ZP_API void maxpool_b_general(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, int32_t n,
                              int32_t m, int32_t sh, int32_t sw, uint32_t zw, uint32_t mw, uint32_t code, void* work);
ZP_API void maxpool_h_general(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, int32_t n,
                              int32_t m, int32_t sh, int32_t sw, uint32_t zw, uint32_t mw, uint32_t code, void* work);

// For vector `vec` of a spatial block: the maximum over all depth chunks
// (channels at or past `depth` count as 0), then across the 32 channels of each
// of the vector's four positions; every channel lane of the position gets it.
ZP_API void maxpool_ub_channels_sarn(uint8_t* out_block, const uint8_t* const* in_blocks, int32_t depth, int32_t vec);
