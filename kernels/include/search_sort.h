#pragma once
// Arg-min/max, best-score search, threshold masks and bitonic sorts. Every
// kernel is a leaf that cannot fail and checks nothing. Ties go to the lowest
// index; a direction of 0 searches the minimum, any other value the maximum.
// Output indices are 32-bit unless a kernel says otherwise.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Per row r < rows: the best of count elements from in[r x row_stride + first]
// (stride in elements). Writes the element's index in the row (first + offset;
// low 24 bits for bytes, 16 for halfwords), or with packed set (value << 24) |
// index for bytes and (value << 16) | index for halfwords.
ZP_API void sarn_find_max_and_index_in_depth_b(int32_t* out, const uint8_t* in, int32_t rows, int32_t row_stride,
                                               int32_t first, int32_t count, int32_t direction, int32_t packed);
ZP_API void sarn_find_max_and_index_in_depth_h(int32_t* out, const uint16_t* in, int32_t rows, int32_t row_stride,
                                               int32_t first, int32_t count, int32_t direction, int32_t packed);

// Index along depth of every pixel of a crouton region (its first element at
// row 0, column 0 of the first block); each output row holds width words, the
// next row follows directly. rows_per_block is a power of two (8 normally).
ZP_API void sarn_argminmax_depth_crouton_b(int32_t* out, const CroutonBatchDesc* in, int32_t rows_per_block,
                                           int32_t direction);
// The same for a depth of at most 32.
ZP_API void sarn_argminmax_depth_dLE32_crouton_b(int32_t* out, const CroutonBatchDesc* in, int32_t rows_per_block,
                                                 int32_t direction);
// The same for 16-bit blocks of 8 rows.
ZP_API void sarn_argminmax_depth_crouton_h(int32_t* out, const CroutonBatchDesc* in, int32_t direction);

// The state through which sarn_argminmax_depth_flat_h hands its last partial
// group of results to the flush: pending words hold (value << 16) | index.
struct SarnArgFlatState {
  int32_t* out;       // where the next result goes
  int32_t free;       // result slots left in the group
  int32_t pending;    // results collected
  int32_t reserved;
  alignas(16) SarnVector keys;     // 32 pending key words
  alignas(16) SarnVector indices;  // the depth index of each, as a word
};

// Index along depth of a flat u16 tensor, one word per pixel.
ZP_API void sarn_argminmax_depth_flat_h(int32_t* out, const uint16_t* in, int32_t direction, int32_t batches,
                                        int32_t height, int32_t width, int32_t depth);
// Writes the first count pending results of the state (the low 16 bits of each
// pending key word) at its output cursor.
ZP_API void sarn_argminmax_flat_h_flush(SarnArgFlatState* state, int32_t count);

// Depth at most 32: for every block of the tables and every pixel of its first
// rows_per_block rows, the 8-bit index along depth goes to depth lane 0 of the
// output position; lanes 1-31 are cleared.
ZP_API void sarn_argminmax_depth_short_b(uint8_t* const* out, const uint8_t* const* in, int32_t depth,
                                         int32_t blocks, int32_t direction, int32_t rows_per_block);

// An axis that is not innermost: column c of step a is at in + a x stride (bytes)
// + c elements. One index per column.
ZP_API void sarn_argminmax_strided_1(const uint8_t* in, int32_t length, int32_t columns, int32_t stride, int32_t* out,
                                     int32_t direction);
ZP_API void sarn_argminmax_strided_2(const uint16_t* in, int32_t length, int32_t columns, int32_t stride,
                                     int32_t* out, int32_t direction);

// One position of a crouton tensor's two remaining axes (the coordinate on the
// reduced axis passed as 0), channels first_channel .. + lanes - 1 (first a
// multiple of 32, lanes 1-32): the index along axis (0 batch, 1 height, 2
// width) of each channel, written to the flat 32-bit output at element
// ((batch x H + row) x W + column) x D + first_channel of its dims. Both tensors
// are tensor objects (sarn_tensor_view.h).
ZP_API void sarn_argminmax_block_1(void* out, const void* in, int32_t axis, int32_t batch, int32_t row, int32_t column,
                                   int32_t first_channel, int32_t lanes, int32_t direction);
ZP_API void sarn_argminmax_block_2(void* out, const void* in, int32_t axis, int32_t batch, int32_t row, int32_t column,
                                   int32_t first_channel, int32_t lanes, int32_t direction);

// Stores the first n bytes of the 256-byte pair (v0, v1) at dst, any alignment;
// no byte past n changes.
ZP_API void sarn_store_vector_bytes(void* dst, int32_t n, SarnVector v0, SarnVector v1);

// For each of rows 128-byte rows (contiguous, aligned): copies the row to
// copy + r x copy_stride and writes its 16-byte mask to mask + r x mask_stride,
// bit k (byte k / 8, bit k mod 8) set when byte k > threshold (unsigned).
ZP_API void sarn_make_masks_pipelined_b(const uint8_t* in, uint8_t* copy, uint8_t* mask, int32_t copy_stride,
                                        int32_t mask_stride, int32_t rows, int32_t threshold);

// Sorts the 256 bytes of the two vectors ascending, in place: a the 128 smallest.
ZP_API void sarn_nonzero_bitonic_step_b(uint8_t* a, uint8_t* b);

// Two independent best-32 lists of u32 keys: kept0 takes new0, kept1 new1.
// fillmax keeps the 32 smallest ascending, fillzero the 32 largest descending.
// With bit 0 of flag clear both lists are first filled with all-ones (fillmax)
// or zero keys (fillzero). The _aligned entries are the second entry points,
// for callers whose stack is already aligned.
ZP_API void sarn_bitonic_sort_u32_fillmax(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                          SarnVector new1);
ZP_API void sarn_bitonic_sort_u32_fillzero(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                           SarnVector new1);
ZP_API void sarn_bitonic_sort_u32_fillmax_aligned(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                                  SarnVector new1);
ZP_API void sarn_bitonic_sort_u32_fillzero_aligned(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                                   SarnVector new1);

// Top-1 along the depth of one batch element of an 8-bit crouton of depth at
// most 32: for every (h, w) < (H, W) the greatest (largest 1) or least
// (largest 0) of the D values and its d, the larger d among equal values,
// into values_row[h * W + w] and index_row[h * W + w]. params: the batch's
// block-table address, depth blocks, blocks per block row, W, H, D;
// block_height is the block's row count (8).
ZP_API void sarn_top1_qu8_dLE32_cr2flt(uint8_t* values_row, int32_t* index_row, uint32_t const* params,
                                       int32_t block_height, int32_t largest);
