#pragma once
// Arcsine and arctangent of unsigned 16-bit quantized elements, 64 per
// 128-byte vector: |q - zp_in| scaled to a fixed-point magnitude, piecewise
// polynomials in Q15 radians, the angle requantized around zp_out (mirrored
// for inputs below zp_in). The kernels encode their multipliers from the
// steps; nvec whole vectors are read and written.
#include <cstdint>

#include "zp/export.h"

ZP_API void asin_u16_core(uint16_t* out, uint16_t const* in, uint32_t nvec, float s_in, int32_t zp_in,
                          float inv_s_out, int32_t zp_out);
// `unused` is not read.
ZP_API void atan_u16_core(uint16_t* out, uint16_t const* in, uint32_t nvec, float s_in, uint32_t unused,
                          int32_t zp_in, float inv_s_out, int32_t zp_out);

