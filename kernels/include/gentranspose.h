#pragma once
// The generic transpose engine and the batched 2-D transposer under it.
//
// A transpose plan is 21 words: 0 strategy (1-6), 1 dimensions of the collapsed
// problem (4 adds dimension row 2, 5 rows 2 and 3), 2 outer count, 3 total bytes
// (strategy 1), 4 and 5 outer source and destination steps, 6 bytes of the
// innermost run (strategies 2, 3) or the element size (4-6), 7-8 not read, then
// dimension rows 0-3 at words 9, 12, 15, 18 as (count, source stride,
// destination stride). Counts and strides are trusted: the op that made the plan
// guarantees them. Source and destination must not overlap.
#include <cstdint>

#include "zp/export.h"

// 0, or 255 (logged, destination untouched) for a bad strategy code or an
// interleave factor outside 2-4.
ZP_API int gentranspose_run(const int32_t* plan, void* dst, const void* src);
// Strategy 4: batched 2-D transposes through a 16 KiB stack scratch.
ZP_API void gentranspose_bulk(const int32_t* plan, void* dst, const void* src);

// Batched transposer. Descriptor: matrix count, rows R, columns K, element size
// E (1, 2, 4, 8, 16), source row stride, source matrix stride, destination row
// stride, destination matrix stride (bytes). dst[m][c][r] = src[m][r][c].
// Null scratch: returns the scratch bytes needed (-1 for a bad E). Otherwise
// returns 0 (nothing done for a zero count), or -1 for a bad E.
ZP_API int sarn_transpose_tiled(void* dst, const void* src, void* scratch, const int32_t* desc);
// Transposes in place the rows x cols block of E-byte elements held at the
// start of the 128-byte rows of `block`; N = max(rows, cols, 8) above 128 does
// nothing.
ZP_API void sarn_transpose_block_vshuff(void* block, uint32_t elem, uint32_t rows, uint32_t cols);
