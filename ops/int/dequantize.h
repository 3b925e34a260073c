#pragma once
// The exact float32 conversions of quantized codes, for the ops of other
// files that need the same numbers.
#include <cstdint>

namespace trisk {

// What the exact workers receive, four words in this order.
struct DequantExactParams {
  int32_t zero_offset;    // z, or z + 128 for signed 8-bit inputs
  uint32_t mantissa;      // 16-bit inputs: 0x40000000 | m << 7 (Q30); 8-bit: 0x800000 | m
  int32_t exponent_base;  // E + 16 (16-bit inputs) or E + 8 (8-bit inputs)
  uint32_t xor_mask;      // 0, or 0x80 in every byte for signed 8-bit inputs
};
static_assert(sizeof(DequantExactParams) == 16);

// The parameters for a step s and offset z.
DequantExactParams dequant_exact_params_16(float s, int32_t z);
DequantExactParams dequant_exact_params_8(float s, int32_t z, bool signed_in);

// (q - z) x s rounded to nearest with ties away from zero, as float32 bits.
uint32_t dequant_exact_16(uint16_t q, DequantExactParams const& p);
uint32_t dequant_exact_8(uint8_t q, DequantExactParams const& p);

// Float32 bits to half precision, nearest even (the step of the 8-bit half paths).
uint16_t half_from_float_rne(uint32_t s);
// An exact double (a product of a 16-bit integer and a float) to half
// precision with one rounding, nearest even.
uint16_t half_from_exact_double(double v);

}  // namespace trisk
