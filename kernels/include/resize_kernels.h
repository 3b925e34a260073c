#pragma once
// Bilinear and nearest resize at fixed ratios over crouton regions: one batch
// element and one slice of output rows per call. The output descriptor gives
// the slice (width, height, depth from its first block), the input descriptor
// the whole input plane of the batch element (width, height).
//
// Source rows count from `first_row`; a neighbour row or column of -1 reads row
// or column 0 and one past the last reads the last. Asymmetric xN: output row y
// reads source rows first_row + y / N and the next, phase y mod N. Half-pixel
// xN: row y reads k - 1, k (phase below N / 2) or k, k + 1, with
// k = first_row + 1 + y / N; columns likewise with `first_col` (-1 at the left
// edge). Only the slice's own rows and columns are written.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

ZP_API void resizebilin_b_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
// The centre phase is the rounded mean of two rounded means (may be one above
// the 8-bit kernel's four-term mean).
ZP_API void resizebilin_h_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
ZP_API void resizebilin_b_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
ZP_API void resizebilin_h_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
// Asymmetric x8; output column x reads source column first_col + x / 8.
ZP_API void resizebilin_b_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                             int32_t first_col);
ZP_API void resizebilin_h_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                             int32_t first_col);
ZP_API void resizebilin_b_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                                 int32_t first_col);
ZP_API void resizebilin_h_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                                 int32_t first_col);
ZP_API void resizebilin_b_hpc_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                                 int32_t first_col);
ZP_API void resizebilin_h_hpc_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                                 int32_t first_col);
ZP_API void resizebilin_h_hpc_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                                 int32_t first_col);
// out(y, x) = (sum of the 2 x 2 block at source (first_row + 2y, 2x) + 2) >> 2.
ZP_API void resizebilin_b_xhalf(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t);
ZP_API void resizebilin_h_xhalf(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t);
// Input pixel (0, 0) to every output position.
ZP_API void resizebilin_b_1x1toNxM(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t);
ZP_API void resizebilin_h_1x1toNxM(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t);

// Ratio 128/513 (16-bit) and 65/513 (8-bit): row positions in 32.32 from
// (first_row : row_frac) by the step (step_hi : step_lo); 15-bit weights.
ZP_API void resizebilin_h_128to513(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_frac,
                                   int32_t first_row, uint32_t step_lo, uint32_t step_hi);
// Columns and rows after the first of a run sharing one source pair advance
// by the step's own weight instead of taking their own.
ZP_API void resizebilin_b_65to513(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_frac,
                                  int32_t first_row, uint32_t step_lo, uint32_t step_hi);
// Half-pixel 128/513 through the first/count/weight tables; first_row -1 at the
// top edge, table_offset added to the source row when indexing the tables,
// first_out_row the absolute index of the slice's first output row.
ZP_API void resizebilin_h_128to513_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t unused,
                                       int32_t first_row, int32_t table_offset, int32_t first_out_row);

// Nearest: out(y, x) = in(first_row + y / N, first_col + x / N).
ZP_API void resizenear_b_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
ZP_API void resizenear_h_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
ZP_API void resizenear_b_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row);
ZP_API void resizenear_b_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row,
                            int32_t first_col);

// Flat 8-bit tensors (batch, row, column, channel dense): bilinear x4
// asymmetric and x2 half-pixel. `in` is the first batch's row 0 (in_rows rows
// of in_width x depth bytes per batch), `out` the first batch's first slice row
// (out_rows rows of out_width x depth per batch); source rows count from
// first_row as in the crouton kernels, columns from 0. pack3: depth 3.
ZP_API void resizebilin_b_x4_flat(uint8_t* out, const uint8_t* in, int32_t batches, int32_t out_rows, int32_t out_width,
                                  int32_t in_rows, int32_t in_width, int32_t depth, int32_t first_row);
ZP_API void resizebilin_b_hpc_x2_flat(uint8_t* out, const uint8_t* in, int32_t batches, int32_t out_rows,
                                      int32_t out_width, int32_t in_rows, int32_t in_width, int32_t depth,
                                      int32_t first_row);
ZP_API void resizebilin_b_x4_flat_pack3(uint8_t* out, const uint8_t* in, int32_t batches, int32_t out_rows,
                                        int32_t out_width, int32_t in_rows, int32_t in_width, int32_t depth,
                                        int32_t first_row);

// One output row of a float16 bilinear resize over one 32-channel depth chunk
// of 16-bit crouton blocks. out_blocks[j x out_stride] is output column block
// j; upper_table / lower_table [j x in_stride] the input column blocks of the
// two source rows, whose rows inside the block are upper_row / lower_row.
// Column x has position first_pos + x step (signed 32.32, clamped at 0); w_x is
// its fraction to 23 bits, w_y = max(wy_plus_one - 1, 0). Per element, in
// single precision: t = a + w_x (b - a), u = c + w_x (d - c),
// out = t (1 - w_y) + u w_y, rounded to half precision.
ZP_API void resizeBL_highprecision_row(uint8_t* const* out_blocks, const uint32_t* upper_table,
                                       const uint32_t* lower_table, int32_t out_stride, int32_t in_stride,
                                       int32_t out_cols, int32_t in_width, int32_t upper_row, int32_t lower_row,
                                       uint32_t wy_plus_one, int64_t first_pos, int64_t step, int32_t out_row);
// The same values (the newer vector unit's instruction sequence).
ZP_API void resizeBL_highprecision_row_v81(uint8_t* const* out_blocks, const uint32_t* upper_table,
                                           const uint32_t* lower_table, int32_t out_stride, int32_t in_stride,
                                           int32_t out_cols, int32_t in_width, int32_t upper_row, int32_t lower_row,
                                           uint32_t wy_plus_one, int64_t first_pos, int64_t step, int32_t out_row);

// Anti-aliased downscale by N = 2, 4, 8 (8-bit, half-pixel centres): output
// (y, x) = sat8u(sat16(((sum over i, j < 2N of in(first_row + N y + i,
// first_col + N x + j) htaps[2N x + j] vtaps[2N y + i]) >> 8) >> 8)), the sums
// in 32 bits, positions outside the input reading 0. The op passes the upper
// words of its height and width offsets as first_row and first_col.
ZP_API void resizebilin_aa_b_xhalf_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps,
                                       const uint8_t* htaps, int32_t first_row, int32_t first_col);
ZP_API void resizebilin_aa_b_xqtr_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps,
                                      const uint8_t* htaps, int32_t first_row, int32_t first_col);
ZP_API void resizebilin_aa_b_xEighth_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* vtaps,
                                         const uint8_t* htaps, int32_t first_row, int32_t first_col);
