#pragma once
// Batch, layer and instance normalization over crouton regions.
//
// Batch-norm parameters, per 32-channel depth block, consecutive blocks one after
// the other: 64 signed 16-bit weights (channel d at halfwords 2d and 2d + 1, for
// the even and odd column of an interleaved pair), 32 signed 32-bit biases and,
// for the per-channel kernel, 32 scale words (Q15 multiplier in bits 16-31,
// pre-shift in bits 0-7).
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// out = sat16u(rounding shift by s1 of sat32 Q15(((x w + b) << s2), m)), mw as the scale word.
ZP_API void batchnorm_h_w1x1x1xd(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t mw,
                                 const int16_t* weights, const int32_t* biases);
// As above with m and s2 per channel and the shared final shift s1.
ZP_API void batchnorm_pcq_h_w1x1x1xd(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t s1,
                                     const int16_t* weights, const int32_t* biases, const uint32_t* scales);
// 8-bit data, block_rows rows per block (a power of two; 2048 / block_rows bytes
// a row); the result saturated to 16 bits, then to 0..255.
ZP_API void batchnorm_b_w1x1x1xd(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t block_rows,
                                 uint32_t mw, const int16_t* weights, const int32_t* biases);

// Per position (row r < height, column c < the descriptor's width, index
// r x width + c, those below n written): the sum over depth of the 16-bit
// values in `sums`, the 64-bit sum of squares as low and high words.
ZP_API void layernorm2d_reshaped_moments_h_crouton(int32_t* sums, uint32_t* sq_lo, uint32_t* sq_hi,
                                                   const CroutonBatchDesc* in, int32_t height, int32_t n);

// One column block of a block row, every depth block: out_blocks[i] and
// in_blocks[i] are the blocks of depth block i. Row r (row_vectors / 2 rows, at
// most 8) uses mean and rstd elements 2r, 2r + 1 (row_step 1) or 4r, 4r + 1
// (row_step 2): the first for columns 0 and 1, the second for columns 2 and 3.
// out = floor(t + 0.5) saturated to 0..65535, t = (x - mean) (gamma rstd) + beta.
// The broadcast control vector is what the vector unit needs to splat the
// scalars; this implementation reads no lane of it.
ZP_API void layernorm2d_normalize_h_crouton(uint8_t* const* out_blocks, const uint8_t* const* in_blocks,
                                            const float* mean, const float* rstd, const float* gamma,
                                            const float* beta, const SarnVector* control, int32_t depth,
                                            int32_t row_vectors, int32_t row_step);

// out = floor(x scale_d + shift_d + 0.5) saturated to 0..65535; the input's
// block table is walked like the output descriptor's.
ZP_API void instancenorm_apply_h_crouton(const CroutonBatchDesc* out, const uint32_t* in_table, const float* scale,
                                         const float* shift);
