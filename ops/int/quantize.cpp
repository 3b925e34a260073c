// Quantize ops: real-valued tensors to 8-bit and 16-bit codes (a reference
// loop, whole-tensor vector kernels and a fixed-point tile converter) and the
// 8-bit to 8-bit requantizing form.
#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "conversion_kernels.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/int/op_util.h"
#include "ops/int/quantize.h"

namespace trisk {

quant16_tile_params make_quant16_tile_params(float s, int32_t z, bool signed_out) {
  quant16_tile_params p;
  p.p0 = signed_out ? z + 32768 : z;
  const int32_t maxdist = signed_out ? std::max(z + 32768, 32767 - z) : std::max(p.p0, 65535 - p.p0);
  p.p1 = static_cast<float>(maxdist) * s;
  const uint32_t sb = std::bit_cast<uint32_t>(s);
  const float m = std::bit_cast<float>((sb & 0x807FFFFFu) | (126u << 23));
  const uint32_t scale_bits =
      (std::bit_cast<uint32_t>(p.p1) + std::bit_cast<uint32_t>(64.0f) - (sb & 0x7F800000u)) & 0x7F800000u;
  const float f = (1.0f / m) * std::bit_cast<float>(scale_bits);
  p.p2 = static_cast<int32_t>(std::nearbyint(f));
  p.p3 = signed_out ? 0x80008000u : 0u;
  return p;
}

uint16_t quant16_tile_element(uint32_t x, quant16_tile_params const& p) {
  const int32_t a_bits = static_cast<int32_t>(x & 0x7FFFFFFFu);
  const int32_t sgn = (x >> 31) != 0 ? -1 : 0;
  const int32_t p1_bits = static_cast<int32_t>(std::bit_cast<uint32_t>(p.p1));
  const int32_t mm = a_bits < p1_bits ? a_bits : p1_bits;
  const int32_t e = mm >> 23;
  const int32_t sig = (1 << 30) + ((mm & 0x7FFFFF) << 7);
  const int32_t e_p1 = p1_bits >> 23;
  int32_t shift = e == 0 ? 31 : e_p1 - e;
  if (shift > 31) shift = 31;
  const int32_t a = ((sig + sgn) ^ sgn) >> shift;
  int64_t prod = (int64_t{a} * p.p2 + (int64_t{1} << 30)) >> 31;
  prod = prod > INT32_MAX ? INT32_MAX : prod < INT32_MIN ? INT32_MIN : prod;
  int64_t q = (prod + int64_t{p.p0} * 64 + 32) >> 6;
  q = q < 0 ? 0 : q > 65535 ? 65535 : q;
  return static_cast<uint16_t>(q ^ (p.p3 & 0xFFFFu));
}

}  // namespace trisk

namespace {

using trisk::quantize_f_to_x16_tile;
using trisk::quantize_impl;
using trisk::quantize_sarn_impl;

}  // namespace

ZP_REGISTER_OPS(
    trisk::op<"q::Quantize_uint8", &quantize_impl<QuantUint8Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint8Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint8Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_impl<QuantUint8Tensor, QuantUint8Tensor>>,
    // The VTCM form of the 8-bit requantization computes the same requantization.
    trisk::op<"q::Quantize", &quantize_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_sarn_impl<QuantUint16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op_as<"q::Quantize", "Quantize_tile", &quantize_f_to_x16_tile<QuantUint16Tensor, PlainFloatTensor>>,
    trisk::op_as<"q::Quantize", "Quantize_tile",
                 &quantize_f_to_x16_tile<QuantUint16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QUint16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QUint16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize.crt", &quantize_f_to_x16_tile<QUint16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize.crt", &quantize_f_to_x16_tile<QUint16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QuantInt16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Quantize", &quantize_f_to_x16_tile<QuantInt16Tensor_TCM, PlainFloatTensor_TCM>>);
