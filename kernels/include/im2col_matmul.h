#pragma once
// im2col, the small-depth 16-bit crouton conversions and the vector matmuls.
//
// Contract: nothing is checked; the calling op guarantees the geometry. Flat
// sources are read in whole vectors (up to 127 bytes past a row's last patch
// byte may be read, never used). Crouton outputs are written for the output
// positions of the descriptor (width x height) in whole 32-channel slots.
//
// Patch order: output channel (i FW + j) Cin + c holds input[oh SH + i][ow SW +
// j][c]; channels from FH FW Cin to the next multiple of 32 are 0, and input rows
// at or past the input height contribute 0.
#include <cstddef>
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

ZP_API void im2col_u8(const CroutonBatchDesc* out, int32_t block_rows, const uint8_t* in, int32_t in_h, int32_t in_w,
                      int32_t cin, int32_t fh, int32_t fw, int32_t sh, int32_t sw);
ZP_API void im2col_u8_och_gt_32(const CroutonBatchDesc* out, int32_t block_rows, const uint8_t* in, int32_t in_h,
                                int32_t in_w, int32_t cin, int32_t fh, int32_t fw, int32_t sh, int32_t sw);
// 16-bit; note the filter width before the height.
ZP_API void im2col_u16(const CroutonBatchDesc* out, const uint16_t* in, int32_t in_h, int32_t in_w, int32_t cin,
                       int32_t fw, int32_t fh, int32_t sh, int32_t sw);

// Fixed shapes: (out, flat input, row pitch (bytes for _b, elements for _h),
// input height, word). The word is the channel count for im2col_b_4x4xn_stride4
// and is not read by the others; the input width is the pitch over the channels.
#define ZP_IM2COL_FIXED(name, T) \
  ZP_API void name(const CroutonBatchDesc* out, const T* in, int32_t pitch, int32_t in_h, int32_t word);
ZP_IM2COL_FIXED(im2col_b_3x3x3_stride2, uint8_t)
ZP_IM2COL_FIXED(im2col_b_3x3x3_stride1, uint8_t)
ZP_IM2COL_FIXED(im2col_b_3x3x1_stride2, uint8_t)
ZP_IM2COL_FIXED(im2col_b_2x2x3_stride2, uint8_t)
ZP_IM2COL_FIXED(im2col_b_4x4xn_stride4, uint8_t)
ZP_IM2COL_FIXED(im2col_b_8x8x1_stride8, uint8_t)
ZP_IM2COL_FIXED(im2col_h_3x3x3_stride2, uint16_t)
ZP_IM2COL_FIXED(im2col_h_3x3x3_stride1, uint16_t)
ZP_IM2COL_FIXED(im2col_h_3x3x1_stride1, uint16_t)
ZP_IM2COL_FIXED(im2col_h_2x2x1_stride2, uint16_t)
ZP_IM2COL_FIXED(im2col_h_4x4x1_stride4, uint16_t)
ZP_IM2COL_FIXED(im2col_h_8x8x1_stride8, uint16_t)
#undef ZP_IM2COL_FIXED

// Flat 16-bit of depth 1, 2, 3, 4 (the descriptor's width, height and depth) to
// the 16-bit crouton; channels past the depth are 0, and so are the missing
// columns of the last group of four.
ZP_API void convert_to_crouton_h_dEQ1(const CroutonBatchDesc* out, const uint16_t* in);
ZP_API void im2col_h_1x1x2_stride1(const CroutonBatchDesc* out, const uint16_t* in);
ZP_API void im2col_h_1x1x3_stride1(const CroutonBatchDesc* out, const uint16_t* in);
ZP_API void im2col_h_1x1x4_stride1(const CroutonBatchDesc* out, const uint16_t* in);
// Depth 4 to 16; the two control vectors are not needed by this gather.
ZP_API void convert_to_crouton_h_dEQ4to16(const CroutonBatchDesc* out, const uint16_t* in, const SarnVector* ctrl);
// Depth a multiple of 64; the missing columns of the last group of four repeat
// the row's first position.
ZP_API void convert_to_crouton_h_dEQ64m(const CroutonBatchDesc* out, const uint16_t* in);

// Packed weights, per group of 32 output columns: for each 4 consecutive k, 128
// bytes holding B[k..k+3][j] for j = 0..31; a group is K (rounded up to 4) x 32
// bytes.
//
// out[n] = init[n] + sum_k a[k] B[k][n], K = 128 kblocks + 4 kgroups; 32 words of
// init and out per group. Zero groups do nothing.
ZP_API void matmul_qu8xqi8_32(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* init,
                              int32_t groups, int32_t kblocks, int32_t kgroups);
// The same for `rows` rows at once (row r's activations at act + r act_stride,
// its outputs at out + r out_stride): each row reads act_len bytes, capped at
// K, the rest of its K read as 0. The weights are read once per few rows.
ZP_API void matmul_qu8xqi8_32_rows(int32_t* out, size_t out_stride, const uint8_t* act, size_t act_stride,
                                   uint32_t act_len, uint32_t rows, const int8_t* weights, const int32_t* init,
                                   int32_t groups, int32_t kblocks, int32_t kgroups);
// out[n] = bias[n] + K zA zB + sum_k a[k] B[k][n] - zB sum_k a[k], 32-bit
// wrapping; the -zA sum_k B[k][n] term is the op's (folded into the bias). A last
// group of fewer than 4 activations reads the whole weight group with the missing
// activations 0.
ZP_API void matmul_qu8xqu8_32(int32_t* out, const uint8_t* act, const uint8_t* weights, const int32_t* bias,
                              int32_t zb, int32_t za, int32_t k, int32_t groups);
// The same for `rows` rows at once (row r's activations at act + r act_stride,
// its outputs at out + r out_stride), tiles tile_groups groups of four apart
// (at least (k + 3) / 4). The weights are read once per few rows.
ZP_API void matmul_qu8xqu8_32_rows(int32_t* out, size_t out_stride, const uint8_t* act, size_t act_stride,
                                   uint32_t rows, const uint8_t* weights, uint32_t tile_groups, const int32_t* bias,
                                   int32_t zb, int32_t za, int32_t k, int32_t groups);
// 64-bit results per group as 32 low words then 32 high words (bias likewise).
// Per 256 (last: 128) activations: lo = sum a_lo B - zB sum a_lo, hi likewise
// for the high bytes; lo + (hi << 8) as a signed 32-bit value is added to the
// accumulator, which starts at bias + K zA zB. K is a multiple of 128.
ZP_API void matmul_qu16xqu8_64(uint32_t* out, const uint16_t* act, const uint8_t* weights, const uint32_t* bias,
                               int32_t groups, int32_t k, int32_t zb, int32_t za);
