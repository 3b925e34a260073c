#pragma once
// Element-wise division. The quantized kernels never divide: they normalize
// both operands, take the reciprocal of the denominator from a four-segment
// quadratic and scale by shifts, so an exact quotient may come out one unit off
// (19 / 19 floors to 0). Division by zero saturates. The quantized kernels work
// on ceil(n / 128) whole vectors (callers pad all three buffers); n <= 0 does
// nothing.
#include <cstdint>

#include "zp/export.h"
#include "kernels/include/multiplier_word.h"

// Offset pair: numerator zero offset in bits 16-31, denominator's in bits 0-15
// (the 8-bit kernels use the low byte of each half). Division scale word: bits
// 0-15 a multiplier m with bit 14 set, bits 16-31 a signed exponent e; the
// factor is m / 32768 x 2^e.
ZP_API void sarn_divide_u8(uint8_t* out, const uint8_t* num, const uint8_t* den, int32_t n, uint32_t offsets,
                           int32_t out_offset, uint32_t scale);
ZP_API void sarn_divide_u16(uint16_t* out, const uint16_t* num, const uint16_t* den, int32_t n, uint32_t offsets,
                            int32_t out_offset, uint32_t scale);
// Floor of the real quotient; scale1 holds num step / den step, scale2 1 / out step.
ZP_API void sarn_floor_divide_u8(uint8_t* out, const uint8_t* num, const uint8_t* den, int32_t n, uint32_t offsets,
                                 int32_t out_offset, uint32_t scale1, uint32_t scale2);
ZP_API void sarn_floor_divide_u16(uint16_t* out, const uint16_t* num, const uint16_t* den, int32_t n,
                                  uint32_t offsets, int32_t out_offset, uint32_t scale1, uint32_t scale2);
// Exactly n quotients, rounded to nearest with halves away from zero. A zero
// denominator gives INT32_MAX for a positive numerator, INT32_MIN for a
// negative one and 1 for 0 / 0; quotients beyond the 32-bit range saturate.
ZP_API void sarn_divide_flat_i32(int32_t* out, const int32_t* num, const int32_t* den, int32_t n);

namespace sarn {
// The shared reciprocal: about 2^28 / D for 0x4000 <= D <= 0x7FFF.
int32_t divide_reciprocal(uint32_t D);
// The division scale word for a positive single-precision factor.
constexpr uint32_t division_scale_word(uint32_t float_bits) {
  const trisk::MantissaSplit s = trisk::split_mantissa_bits(float_bits);
  return static_cast<uint32_t>(s.m) | (static_cast<uint32_t>(s.e) << 16);
}
}  // namespace sarn
