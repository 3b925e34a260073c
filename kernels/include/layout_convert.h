#pragma once
// Layout converters: flat <-> crouton for 8-, 16- and 32-bit elements and the
// 16-bit H1 wide crouton, re-basing of croutons that start inside a block, the
// 16-bit split into two 8-bit planes and back, the spatial-major 2 x 2 form, the
// plane transposes and the half to single widening.
//
// Contract shared by every routine here. Nothing is checked: the calling op
// guarantees valid descriptors, extents and buffers. Descriptors are read, never
// written. A flat source is read in whole vectors: up to 127 bytes past its last
// element may be read (never used as data unless a routine says so), so callers
// keep them readable. Crouton destinations are written in whole 32-channel slots
// of the positions a routine names; padding channels of a slot get what the
// routine states. Flat destinations get exactly their valid bytes. Block rows and
// columns a routine does not name are left as they were.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Flat (height x width x depth bytes, rows of width x depth) to an 8-bit crouton
// with `block_rows` rows per block (rows of 2048 / block_rows bytes; the ops pass
// 8). Rows past the height are not written; in the last group of four columns the
// missing columns are 0. Channel padding: depths up to 32 write 0; a 1 x 1 region
// writes its first vector (the chunk's bytes, 0 past the depth, then 96 zero
// bytes); other depths copy the source bytes that follow each pixel.
ZP_API void convert_to_crouton_b(const CroutonBatchDesc* dst, int32_t block_rows, const uint8_t* src);

// Flat 16-bit to the 16-bit crouton. Depths up to 32 and multiples of 64 go to
// their specializations; the rest to convert_to_crouton_h. Padding as for the
// 8-bit converter (depth multiples of 64 repeat the row's first position in the
// missing columns of the last group).
ZP_API void convert_to_crouton_h_wrapper(const CroutonBatchDesc* dst, const uint16_t* src);
ZP_API void convert_to_crouton_h(const CroutonBatchDesc* dst, const uint16_t* src);

// Flat 16-bit to the H1 wide crouton (blocks of 1 row x 32 columns).
ZP_API void convert_to_h1wide_crouton_h(const CroutonBatchDesc* dst, const uint16_t* src);
// H1 wide crouton back to flat; `pitch` in elements. Exactly width x depth
// elements per row.
ZP_API void convert_from_h1wide_crouton_h(uint16_t* dst, const CroutonBatchDesc* src, int32_t pitch);

// 8-bit crouton to flat rows of width x depth bytes, `pitch` bytes apart; exactly
// the valid bytes of each row. convert_from_crouton_b dispatches on the depth
// (up to 16, 32 and 64 have their own bodies), then to _align when depth,
// destination and pitch are multiples of 128 and the width a multiple of 4,
// else to the general body, which _wrapper enters directly.
ZP_API void convert_from_crouton_b(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows, int32_t pitch);
ZP_API void convert_from_crouton_b_wrapper(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows,
                                           int32_t pitch);
ZP_API void convert_from_crouton_b_align(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows,
                                         int32_t pitch);

// 16-bit crouton to flat, exactly width x depth elements per row; `pitch` in
// elements.
ZP_API void convert_from_crouton_h(uint16_t* dst, const CroutonBatchDesc* src, int32_t pitch);

// One batch of an H1 wide crouton to flat rows `pitch` elements apart, columns
// `depth` elements apart: exactly width x depth elements per row.
ZP_API void copy_from_h1wide_crouton_h(uint16_t* dst, const CroutonBatchDesc* src, int32_t pitch);

// 32-bit crouton to flat; `pitch` in elements.
ZP_API void convert_from_crouton_w(uint32_t* dst, const CroutonBatchDesc* src, int32_t pitch);

// 8-bit croutons of height and width 1: the first 32 bytes of consecutive table
// entries (ceil(depth / 32) per batch) become `batches` runs of `depth` bytes.
ZP_API void flatten_crouton_b_1x1(uint8_t* dst, const uint32_t* table, int32_t depth, int32_t batches);

// Half-precision crouton (16 < depth <= 32) to flat single precision, exact;
// `pitch` in elements.
ZP_API void convert_cast_from_crouton_h_17to32(float* dst, const CroutonBatchDesc* src, int32_t pitch);

// Re-basing: destination (h, w, k) = source (h + r0, w + c0, k) for the
// destination's extents, in whole slots. 8-bit code c0 + 8 r0; 16-bit column
// offset 0-3 and row offset 0-7.
ZP_API void align_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code);
ZP_API void align_crouton_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t c0, uint32_t r0);

// 16-bit crouton <-> two 8-bit croutons in the column-interleaved order (byte
// 4k + c of each half row: column c, channel k): low bytes in the first, high
// bytes `distance` table entries further. Whole half rows of min(8, height) rows.
ZP_API void convert_u16_to_batched(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);
ZP_API void convert_u16_from_batched(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t distance);

// 8-bit crouton to the spatial-major 2 x 2 form: destination (r, c, k) = source
// (r + r0, c + c0, k), code c0 + 8 r0 (c0 = 0 or 4-7). Counts from the source
// descriptor; whole destination vectors of ceil(height / 2) row pairs; source
// positions past the valid extents give 0.
ZP_API void crouton_cm_to_sm2x2(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t code);

// Plane transposes of croutons starting at row 0, column 0 (extents of the
// source): hxw gives destination (w, h, d) = source (h, w, d); wxd gives
// destination (h, d, w) = source (h, w, d). The selector is not read.
ZP_API void transpose_b_hxw(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t selector);
ZP_API void transpose_h_hxw(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t selector);
ZP_API void transpose_b_wxd(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t selector);
ZP_API void transpose_h_wxd(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t selector);
