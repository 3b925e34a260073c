// Dequantize: quantized codes to float32 or float16 real values, (q - z) x s.
// The float32 bodies assemble correctly rounded products with integer
// arithmetic; the half-precision bodies round the exact product once.
#include "ops/quant/dequantize.h"

#include <bit>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"

namespace trisk {

namespace {
constexpr uint32_t exponent_field(float s) { return (std::bit_cast<uint32_t>(s) >> 23) & 0xFF; }
constexpr uint32_t mantissa_field(float s) { return std::bit_cast<uint32_t>(s) & 0x7FFFFF; }
}  // namespace

// The fields drop the sign and carry no hidden bit of their own, so the words describe s only when
// it is positive and normal; exact_path_applies sends other steps to the slow path. For s = 0.5, E
// is 126 and the words are 0x40000000 and 142, from which dequant_exact_16 rebuilds the double
// exponent 142 - 16 + 896 = 1022.
DequantExactParams dequant_exact_params_16(float s, int32_t z) {
  return {z, 0x40000000u | (mantissa_field(s) << 7), static_cast<int32_t>(exponent_field(s)) + 16, 0};
}

// Signed codes and their offset both move up by 128, which leaves the difference unchanged: q = -3
// and z = -5 become 125 and 123, still 2 apart. The xor in dequant_exact_8 does this for the code,
// so mask and offset must change together.
DequantExactParams dequant_exact_params_8(float s, int32_t z, bool signed_in) {
  return {signed_in ? z + 128 : z, 0x800000u | mantissa_field(s), static_cast<int32_t>(exponent_field(s)) + 8,
          signed_in ? 0x80808080u : 0u};
}

// Example: s = 0.5, z = 128, q = 131 gives d = 3, pr = 0x1800000, c = 7, exponent 126 + 8 - 7 =
// 127 and mantissa 0x400000, which is 1.5.
uint32_t dequant_exact_8(uint8_t q, DequantExactParams const& p) {
  const int32_t x = (q ^ p.xor_mask) & 0xFF;
  const int32_t d = x - (p.zero_offset & 0xFF);
  // A zero product has no leading bit, and __builtin_clz is undefined for 0.
  if (d == 0) return 0;
  // At most 255 times a 24-bit mantissa, so the product fits in 32 bits.
  const uint32_t pr = p.mantissa * static_cast<uint32_t>(d < 0 ? -d : d);
  const int c = __builtin_clz(pr);
  // The leading one moves to bit 31 and the low 8 bits fall below the float's mantissa; adding
  // half of their unit rounds ties away from zero. The sum needs 64 bits to keep the carry.
  const uint64_t r = (uint64_t{pr} << c) + 0x80;
  uint32_t mant;
  int32_t exp = p.exponent_base - c;
  if (r >> 32) {
    mant = 0;
    exp += 1;
  } else {
    mant = static_cast<uint32_t>(r >> 8) & 0x7FFFFFu;
  }
  // dequantize_f_from_x8_tile admits E up to 246, so the exponent field stays at or below 254 and
  // cannot spill into the sign.
  return (d < 0 ? 0x80000000u : 0u) | static_cast<uint32_t>(exp) << 23 | mant;
}

uint16_t half_from_float_rne(uint32_t s) { return Float16::from_float_bits(s); }

// Rounding straight from the double avoids the second rounding that a detour through float could
// add.
uint16_t half_from_exact_double(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  const uint64_t u = bits & 0x7FFFFFFFFFFFFFFFull;
  if (u > 0x7FF0000000000000ull) return sign | 0x7E00;  // NaN
  if (u >= 0x7FF0000000000000ull) return sign | 0x7C00;
  if (u == 0) return sign;
  const int e = static_cast<int>(u >> 52) - 1023;  // the products here are normal doubles
  const uint64_t m = (u & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  // Units of the half result: 2^(e - 10) for normal halves, 2^-24 below 2^-14.
  const int shift = e >= -14 ? 42 : 28 - e;
  // The value is far below half of 2^-24, and shifting a 64-bit word by 64 or more is undefined.
  if (shift >= 64) return sign;
  uint64_t q = m >> shift;
  const uint64_t rest = m & ((1ull << shift) - 1), half = 1ull << (shift - 1);
  // Ties go to the even neighbour: 2049 lies between 2048 and 2052's lower neighbour 2050, and
  // becomes 2048.
  if (rest > half || (rest == half && (q & 1))) ++q;
  uint32_t out;
  if (e >= -14) {
    int ex = e + 15;
    // Rounding up from 0x7FF leaves the 11-bit range, so the significand halves and the exponent
    // grows.
    if (q == 0x800) {
      q = 0x400;
      ++ex;
    }
    // Tested after the carry, because rounding alone can overflow: 65520 is 2047.5 units of 32,
    // rounds to 0x800 and becomes infinity, while 65519 stays 0x7BFF.
    if (ex >= 31) return sign | 0x7C00;
    out = static_cast<uint32_t>(ex) << 10 | (q & 0x3FF);
  } else {
    out = static_cast<uint32_t>(q);  // a carry into bit 10 is the smallest normal
  }
  return static_cast<uint16_t>(sign | out);
}

}  // namespace trisk

namespace {

using namespace trisk;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

}  // namespace

// Dequantize_good pairs blocks by index and needs one block structure in both tensors;
// Dequantize_fallback addresses each element by its coordinates. Dequantize_better converts a
// double product with a plain float cast, so an exact tie can differ in the last bit from
// dequant_exact_16, which rounds ties away from zero.
ZP_REGISTER_OPS(
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<F, QuantUint16Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<FT, QuantUint16Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<F, QUint16CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x16_tile<FT, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QuantUint8Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QUint8CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QuantInt8Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QuantInt8Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<F, QInt8CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_f_from_x8_tile<FT, QInt8CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_impl<Tensor>>,
    trisk::op<"q::Dequantize", &dequant_uint16_fp16_op<PlainFloat16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::Dequantize", &dequant_uint16_fp16_op<PlainFloat16Tensor_TCM, QuantUint16Tensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_good", &dequant_uint16_fp16_op<F16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op_as<"q::Dequantize", "Dequantize_good",
                 &dequant_uint16_fp16_op<F16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_fallback",
                 &dequant_uint16_fp16_op_fallback<F16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op_as<"q::Dequantize", "Dequantize_fallback",
                 &dequant_uint16_fp16_op_fallback<F16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_flat<PlainFloat16Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_flat<PlainFloat16Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_crouton<F16CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::Dequantize", &dequantize_u8_to_hf_crouton<F16CroutonTensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_better", &dequant_uint16_fp32_flat_op<FT, QuantUint16Tensor_TCM>>,
    trisk::op_as<"q::Dequantize", "Dequantize_better", &dequant_uint16_fp32_flat_op<F, QuantUint16Tensor>>,
    trisk::op_as<"q::Dequantize", "Dequantize_better", &dequant_uint16_fp32_flat_op<F, QuantUint16Tensor_TCM>>);
