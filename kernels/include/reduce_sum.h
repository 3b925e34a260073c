#pragma once
// Reduce-sum kernels: exact sums of unsigned 8- or 16-bit elements, requantized
// with the offset word and scale word (their last two arguments) in the same
// pass. They never fail and check nothing.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Crouton cases (bits of the reduced axes: 1 batch, 2 height, 4 width, 6 both,
// 8 depth). out is the output's block-table cursor, its row blocks and column
// blocks out_row_stride and out_col_stride entries apart; in the first batch
// element's descriptor. Batch elements follow one another in both tables (case
// 1 names the input's entries per batch element). Output lanes outside the
// valid extents are written 0; the depth case writes each result to channels 0,
// 4, ..., 28.
ZP_API void sarn_reduce_sum_u8_case_1(uint8_t* const* out, const CroutonBatchDesc* in, int32_t batches,
                                      int32_t out_row_stride, int32_t out_col_stride, int32_t in_batch_entries,
                                      uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u16_case_1(uint8_t* const* out, const CroutonBatchDesc* in, int32_t batches,
                                       int32_t out_row_stride, int32_t out_col_stride, int32_t in_batch_entries,
                                       uint32_t offsets, uint32_t scale);
#define SARN_REDUCE_CASE(w, n)                                                                                      \
  ZP_API void sarn_reduce_sum_##w##_case_##n(uint8_t* const* out, const CroutonBatchDesc* in, int32_t batches,    \
                                             int32_t out_row_stride, int32_t out_col_stride, uint32_t offsets, \
                                             uint32_t scale);
SARN_REDUCE_CASE(u8, 2)
SARN_REDUCE_CASE(u8, 4)
SARN_REDUCE_CASE(u8, 6)
SARN_REDUCE_CASE(u8, 8)
SARN_REDUCE_CASE(u16, 2)
SARN_REDUCE_CASE(u16, 4)
SARN_REDUCE_CASE(u16, 6)
SARN_REDUCE_CASE(u16, 8)
#undef SARN_REDUCE_CASE

// Flat: out[o][m][k] = sum over a < A, b < B of in[o][a][m][b][k] (tensor
// objects, dense, I innermost); the 4-D forms ignore O (it must be 1).
ZP_API void sarn_reduce_sum_u8_requant(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                       int32_t I, uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u16_requant(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                        int32_t I, uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u8_5d_requant(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                          int32_t I, uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u16_5d_requant(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                           int32_t I, uint32_t offsets, uint32_t scale);

// Buffered (I = 1): out[o][m] = sum over a, b of in[o][a][m][b]. The 5-D forms
// take the outermost reductions R first and sum R, A and B of [R][O][A][M][B].
ZP_API void sarn_reduce_sum_u8_requant_buffered(void* out, const void* in, int32_t O, int32_t A, int32_t M, int32_t B,
                                                uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u16_requant_buffered(void* out, const void* in, int32_t O, int32_t A, int32_t M,
                                                 int32_t B, uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u8_5d_requant_buffered(void* out, const void* in, int32_t R, int32_t O, int32_t A,
                                                   int32_t M, int32_t B, uint32_t offsets, uint32_t scale);
ZP_API void sarn_reduce_sum_u16_5d_requant_buffered(void* out, const void* in, int32_t R, int32_t O, int32_t A,
                                                    int32_t M, int32_t B, uint32_t offsets, uint32_t scale);

// What the buffered kernels hand to their flush: up to 32 pending sums.
struct SarnReduceBuffer {
  uint8_t* out;      // where the next result goes
  int32_t count;     // sums pending
  int32_t stride;    // bytes per result (1 or 2)
  int32_t n;         // elements summed per result
  uint32_t scale;    // scale word
  uint32_t offsets;  // offset word
  int32_t reserved[2];
  alignas(16) SarnVector sums;  // 32 pending 32-bit sums
};

// Requantizes and stores the first count pending sums, advancing the cursor.
ZP_API void sarn_reduce_sum_u8_requant_flush(SarnReduceBuffer* state, int32_t count);
ZP_API void sarn_reduce_sum_u16_requant_flush(SarnReduceBuffer* state, int32_t count);

// Depth sums of a u8 crouton region into a flat u8 tensor: rows rows of the
// region's width, output rows out_row_length bytes apart.
ZP_API void sarn_reducesum_depth_u8(uint8_t* out, const CroutonBatchDesc* in, uint32_t offsets, uint32_t scale,
                                    int32_t rows, int32_t out_row_length);
