#pragma once
// Decimation (keep every n-th row and column from row 0, column 0, optionally
// requantizing), depth and height concatenation of croutons, and the Dreb entry
// points.
//
// Contract: nothing is checked. Descriptors are read, never written. Decimation
// writes whole block rows (every column and all 32 channels of the column blocks
// that hold valid columns) for the valid output rows; a source column block past
// the end of its block row reads as the row's last block.
// Requantization uses the offset and scale words of sarn_conventions.h; a scale
// word of 0 copies.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Workers: output (y, x) takes input (f y, 2 x) or (2 y, x); blocks of
// `block_rows` rows of 256 bytes. Output depth 0 returns at once.
ZP_API void decimate_cols2_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows, int32_t f);
ZP_API void decimate_cols2_requant_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t offset_word,
                                     uint32_t scale_word, int32_t block_rows, int32_t f);
ZP_API void decimate_rows2_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows);
ZP_API void decimate_rows2_requant_b(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t offset_word,
                                     uint32_t scale_word, int32_t block_rows);

// 8-bit entries (destination, source, offset word, scale word, ...). Words marked
// unused are not read.
ZP_API void decimate2x2_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                             uint32_t scale_word, uint32_t unused0, uint32_t unused1);
ZP_API void decimate2x1_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                             uint32_t scale_word, uint32_t unused0, uint32_t unused1);
ZP_API void decimate1x2_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                             uint32_t scale_word, uint32_t unused0, uint32_t unused1);
ZP_API void decimate_hx2_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                              uint32_t scale_word, int32_t height_step, uint32_t unused);
ZP_API void decimate2x2wt_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t block_rows, uint32_t unused);
ZP_API void decimate2x1wt_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t block_rows, uint32_t unused);
ZP_API void decimate1x2wt_b_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t block_rows, uint32_t unused);
// Any steps and any source origin (code c0 + 8 r0).
ZP_API void decimate_general_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t offset_word,
                               uint32_t scale_word, int32_t height_step, int32_t width_step, uint32_t code);
// 16-bit, copying; the further words are not read.
ZP_API void decimate_h_stride2x2_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t);
ZP_API void decimate_h_stride2x1_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t);
ZP_API void decimate_h_stride1x2_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t);
ZP_API void decimate_h_stride3x3_00(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, uint32_t, uint32_t);

// Depth concatenation: source channel c lands at output channel offset + c, for
// the source's rows and whole vectors of four columns and its depth in chunks of
// 32 (the last chunk's padding channels included, as far as the output has
// chunks); output channels below the offset in its first chunk are not written.
ZP_API void concat_depth_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset);
ZP_API void concat_depth_crouton_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset);
// The same for an 8-bit source whose first element lies inside its first block:
// origin word p + 32 c0 + 256 r0 (lane p, column c0, row r0; src->blocks is the
// entry of that block). For the source's valid rows and columns (up to a
// multiple of four for c0 = 0), source channel c lands at output channel
// offset + c; output channels below the offset are not written, output
// channels past the source's hold stale bytes (as above). With `low` (the
// input before: in the output's block grid, ending at the offset, its chunk 0
// at an output chunk) its whole chunks are copied along and the channels
// below the offset in the output's chunk offset / 32 come from its last
// lanes: output block by block, a chunk the two share written once; for the
// source's columns only (c0 = 0 or a width of whole vectors). Not exported.
void concat_depth_crouton_at_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t offset,
                               uint32_t origin, const CroutonBatchDesc* low = nullptr);
// The boundary chunk of two inputs (s = first depth mod 32; cursors at the chunks
// concerned): channel slot positions below s from the first, the others from the
// second moved up by s; for the output's rows and column groups.
ZP_API void concat_depth_crouton_n2_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* first,
                                      const CroutonBatchDesc* second);
ZP_API void concat_depth_crouton_n2_h(const CroutonBatchDesc* dst, const CroutonBatchDesc* first,
                                      const CroutonBatchDesc* second);
// Tile vectors: each of `count` source vectors moves up by offset mod 32 channels
// into the destination vector of the same number; channel positions below the
// shift are not written.
ZP_API void concat_depth_tile_b(uint8_t* dst, const uint8_t* src, int32_t offset, int32_t count);
ZP_API void concat_depth_tile_h(uint8_t* dst, const uint8_t* src, int32_t offset, int32_t count);
// Height concatenation: output row row_offset + h takes source row r0 + h (code
// c0 + 8 r0) for the source's valid rows, every chunk; whole rows for c0 = 0,
// the source's valid columns otherwise.
ZP_API void concat_height_crouton_b(const CroutonBatchDesc* dst, const CroutonBatchDesc* src, int32_t row_offset,
                                    uint32_t code);

// Entry points of the third compute unit: they return at once, reading and
// writing nothing.
ZP_API void dreb_maskedsoftmax_b_approx_crouton(...);
ZP_API void dreb_softmax_b_approx_crouton(...);
ZP_API void dreb_instancenorm_q16_normalize(...);
ZP_API void dreb_layernorm_q16_normalize(...);
ZP_API void dreb_swiglu_u16_crouton(...);
ZP_API void dreb_swish_u16_crouton(...);
