#pragma once
// im2col with the float32-to-float16 narrowing on the way: the filter
// patches of one batch of a flat single-precision image into the depth of a
// float16 crouton (nearest even, as the float16 conversion rounds).
//
// Patch order as im2col_u16: output channel (r pw + c) D + ch of position
// (y, x) holds input (y sh + r, x sw + c, ch); channels from ph pw D to 32
// are 0, and so are input rows at or past H and columns at or past W (the
// kernels read nothing outside the H x W x D image). Positions of the
// descriptor (width x height) are written in whole 32-channel slots.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

ZP_API void im2col_cast_general(const CroutonBatchDesc* out, const float* in, int32_t H, int32_t W, int32_t D,
                                int32_t ph, int32_t pw, int32_t sh, int32_t sw);
// Fixed shapes: (out, input, row pitch in elements (W D), H).
ZP_API void im2col_cast_3x3x3_stride2(const CroutonBatchDesc* out, const float* in, int32_t pitch, int32_t H);
ZP_API void im2col_cast_3x3x3_stride1(const CroutonBatchDesc* out, const float* in, int32_t pitch, int32_t H);
ZP_API void im2col_cast_3x3x1_stride1(const CroutonBatchDesc* out, const float* in, int32_t pitch, int32_t H);
