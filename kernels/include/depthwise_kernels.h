#pragma once
// Depthwise convolution over crouton regions: out(y, x, c) = requantized
// (bias_c + sum of tap(ky, kx, c) x in(y s + ky, x s + kx, c)), the window
// starting at the input's element (0, 0), which the origin code places inside
// the first block (column + 8 row for 8-bit blocks, column + 4 row for 16-bit
// ones). Window positions past the input's height or width are left out.
//
// weights: tap groups in the depthwise weight layout, one group per 32-channel
// chunk (K rows x G 128-byte vectors, G = 1, 1, 2, 3 for K = 2, 3, 5, 7): per
// channel four bytes, the low bytes of three 10-bit taps and a byte of their
// 2-bit signed high fields; groups overlap by one column.
// params: per chunk 32 scale words (signed 7-bit shift in bits 6-0, signed Q15
// multiplier in bits 31-16) then 32 biases. shift_word: bits 4-0 the final
// rounding right shift.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// 8-bit, input in the standard crouton. Codes: 0 and 54 have their own bodies,
// any other code is read as 63.
ZP_API void dwconvbbb3x3t_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                  const int32_t* params, uint32_t shift_word, uint32_t code);
// Codes 63, 7 and 56 have their own bodies, any other code is read as 0.
ZP_API void dwconvbbb3x3t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                  const int32_t* params, uint32_t shift_word, uint32_t code);
// 8-bit, input in the spatial-major 2 x 2 form starting at its first block.
ZP_API void dwconvbbb5x5t_stride1_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                     const int32_t* params, uint32_t shift_word);
ZP_API void dwconvbbb5x5t_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                     const int32_t* params, uint32_t shift_word);
// block_rows: the op passes 8, the only value this layout has.
ZP_API void dwconvbbb7x7wt_stride2_00(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                      const int32_t* params, uint32_t shift_word, uint32_t block_rows);

// 16-bit. Code 31 has its own body; 26 the two-row body; any other is read as 0.
ZP_API void dwconvhbh3x3t_stride1(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                  const int32_t* params, uint32_t shift_word, uint32_t code);
// Code 0 has its own body; any other is read as 31.
ZP_API void dwconvhbh3x3t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                  const int32_t* params, uint32_t shift_word, uint32_t code);
// Origin 26 (two rows and columns).
ZP_API void dwconvhbh5x5t_stride1_22(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                     const int32_t* params, uint32_t shift_word);
// Codes 26 and 31; any other code writes nothing.
ZP_API void dwconvhbh5x5t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                  const int32_t* params, uint32_t shift_word, uint32_t code);
// Origin 21 (three rows and columns).
ZP_API void dwconvhbh7x7t_stride2_33(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                     const int32_t* params, uint32_t shift_word);
// Code 0 only; any other code writes nothing.
ZP_API void dwconvhbh2x2t_stride2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, const uint8_t* weights,
                                  const int32_t* params, uint32_t shift_word, uint32_t code);
