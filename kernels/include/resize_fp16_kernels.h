#pragma once
// Float16 bilinear resize at fixed ratios over one batch of croutons, every
// depth chunk (output record first; the output record carries the input's
// depth). Intermediates are single precision, rounded to float16 at the points
// each kernel names. Each step writes whole vectors (the x2, x4 and x8 kernels
// whole blocks), so rows and columns past the output's extent inside its last
// blocks are written too: they are crouton padding.
//
// Every input position is kept inside the input: the start row and column as
// well as their neighbours read the last row or column when they would pass it.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Plain grids from input column 0: output (y, x) samples input
// (start_row + y / N, x / N). Horizontal v(j) + (t / N)(v(j') - v(j)) per
// phase t; the vertical pass from the unrounded rows; one rounding at the store.
ZP_API void resizebilin_hf_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row);
ZP_API void resizebilin_hf_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row);
// Rows t of a block from H0 by adding 0.125 (H1 - H0) t times.
ZP_API void resizebilin_hf_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row);

// x2 with half-pixel centres. The codes are the row and column offsets
// truncated toward zero (negative ones 0); code c starts at input 0 when c is
// 0, else at c + 1. Rounded after the horizontal and after the vertical pass;
// at the first and last input row the even and odd output row is the
// horizontal row itself. The two give equal results; the 8-row form reuses
// the six input rows of a block when they all lie inside the input.
ZP_API void resizebilin_hf_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_code,
                                  uint32_t col_code);
ZP_API void resizebilin_hf_hpc_x2_8row(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_code,
                                       uint32_t col_code);

// Subsampling by 2: output (y, x) = input (start_row + 2y, (start_col & ~1) + 2x),
// copied. For an odd output width the partner of the last column gets 0.
ZP_API void resizebilin_hf_xhalf(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t start_row,
                                 uint32_t start_col);
