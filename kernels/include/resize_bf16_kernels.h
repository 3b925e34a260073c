#pragma once
// Bfloat16 bilinear resize over one batch of croutons, all depth chunks
// (output record first). Both interpolate in single precision and narrow to
// bfloat16 to nearest, ties to even, NaNs 0x7FA0.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Output (y, x) samples input row h_off + 2^-22 + y h_scale and column
// w_off + 2^-22 + x w_scale, all 32.32 fixed point. A coordinate below 0
// reads row (column) 0 with weight 0; one at or past the last row (column)
// reads the last one. Only column x's halfword of each word is written.
ZP_API void resizebilin_bf_general(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int64_t h_scale,
                                   int64_t w_scale, int64_t h_off, int64_t w_off);
// Exact x2 with half-pixel centres: output rows 2i, 2i + 1 and columns 2j,
// 2j + 1 from input (start_row + i, start_col + j) and its neighbours (edges
// replicated, positions past the input read the last row or column). The
// horizontal pass is narrowed to bfloat16 before the vertical one. Only the
// output's own rows and columns are written.
ZP_API void resizebilin_bf_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row,
                                  uint32_t start_col);
