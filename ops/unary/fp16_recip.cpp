// The float16 scalar and vector reciprocals.
#include "ops/unary/fp16_recip.h"
#include "ops/unary/fp16_unary_types.h"
#include "kernels/include/sarn_conventions.h"

#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "fp16_recip";

// The cubic's coefficients by segment (the two leading fraction bits).
constexpr int32_t kC3[4] = {-10589, -4493, -2348, -1306};
constexpr int32_t kC2[4] = {31252, 22793, 16481, 11849};
constexpr int32_t kC1[4] = {32706, 30635, 27505, 24054};
constexpr int32_t kC0[4] = {32769, 32590, 32066, 31205};


struct recip_op {
  uint16_t operator()(uint16_t v) const { return trisk::fp16_recip::recip_lane(v); }
};

}  // namespace

namespace trisk::fp16_recip {

// 32768 P(f) = c0 - c1 f + c2 f^2 + 2 c3 f^3 by Horner's rule on the leading
// 16 fraction bits u (f = u / 65536), each step saturating to 16 bits:
// c2 + 2 c3 f, then -c1 + f (..), then c0 + f (..) (c0 reaches 32769, so the
// last step saturates unsigned).
uint16_t recip_lane(uint16_t v) {
  const uint16_t s = v & 0x8000, a = v & 0x7FFF;
  if (a <= 0x0100) return s | 0x7BFF;
  // An infinity or a NaN widens to exponent 255, below the float16 range of
  // the reciprocal: a zero with the input's sign (below).
  const uint32_t w = trisk::ops_int::float_bits(trisk::ops_int::fp16::value(a));
  const int e = static_cast<int>((w >> 23) & 0xFF);
  const int32_t u = static_cast<int32_t>((w >> 7) & 0xFFFF);
  const unsigned k = static_cast<unsigned>(u) >> 14;
  int32_t t = kC3[k];
  t = sarn::saturate<int16_t>(kC2[k] + ((t * u) >> 15));
  t = sarn::saturate<int16_t>(-kC1[k] + ((t * u) >> 16));
  const int32_t p = sarn::saturate<uint16_t>(kC0[k] + ((t * u) >> 16));
  // p / 32768 in (0.5, 1]: its leading one at bit 14 or 15; the 10 bits after
  // it are the fraction, the rest truncated.
  const int lead = p >= 32768 ? 15 : 14;
  const int field = (127 - e) + (lead - 15) + 15;
  if (field < 1) return s;
  return static_cast<uint16_t>(s | (field << 10) | ((p >> (lead - 10)) & 0x3FF));
}

}  // namespace trisk::fp16_recip

template <class T>
GraphStatus scalar_recip_fp16(T& out, T const& x) {
  // A tensor without its element is refused, not read.
  if (!trisk::ops_int::holds_depth(x, 1) || !trisk::ops_int::holds_depth(out, 1)) {
    OPLOG_ERROR("Scalar_recip.fp16: an operand holds no element");
    return trisk::graph_status::failure;
  }
  const Float16 v = *static_cast<Float16 const*>(trisk::ops_int::element_at(x, 0, 0, 0, 0, nullptr));
  const uint16_t vb = v.bits();
  if ((vb & 0x7FFF) == 0)
    OPLOG_WARN("the scalar divisor is a zero...");
  else if ((vb & 0x7FFF) > 0x7C00)
    OPLOG_WARN("the scalar divisor is a nan...");
  const Float16 r = Float16::from_bits(0x3C00) / v;
  if ((r.bits() & 0x7FFF) == 0x7C00) OPLOG_WARN("the division by this scalar divisor is an inf...");
  *static_cast<Float16*>(trisk::ops_int::element_at(out, 0, 0, 0, 0, nullptr)) = r;
  return 0;
}

template <class TO, class TX, int V>
GraphStatus elementwise_recip_by_tiles_fp16(TO& out, TX const& x) {
  return trisk::fp16_walk::unary_by_tiles(out, x, recip_op{});
}

template GraphStatus elementwise_recip_by_tiles_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 0>(PlainFloat16Tensor&,
                                                                                                 PlainFloat16Tensor const&);
template GraphStatus elementwise_recip_by_tiles_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 1>(PlainFloat16Tensor&,
                                                                                                 PlainFloat16Tensor const&);
template GraphStatus elementwise_recip_by_tiles_fp16<F16CroutonTensor, F16CroutonTensor, 0>(F16CroutonTensor&,
                                                                                             F16CroutonTensor const&);
template GraphStatus scalar_recip_fp16(PlainFloat16Tensor&, PlainFloat16Tensor const&);
template GraphStatus scalar_recip_fp16(PlainFloat16Tensor_TCM&, PlainFloat16Tensor_TCM const&);
template GraphStatus scalar_recip_fp16(F16CroutonTensor&, F16CroutonTensor const&);
template GraphStatus scalar_recip_fp16(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&);

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

// One variant's four placements; the VTCM ones served by the same code.
#define ZP_RECIP_OPS(Name, TcmName, V)                                                    \
  trisk::op_paired<Name, "", &elementwise_recip_by_tiles_fp16<FE, FE, V>, 0x4, V>,        \
      trisk::op_paired<TcmName, "", &elementwise_recip_by_tiles_fp16<FT, FT, V>, 0x4, V>, \
      trisk::op_paired<Name, "", &elementwise_recip_by_tiles_fp16<CE, CE, V>, 0x4, V>,    \
      trisk::op_paired<TcmName, "", &elementwise_recip_by_tiles_fp16<CT, CT, V>, 0x4, V>

ZP_REGISTER_OPS(trisk::op<"q::Scalar_recip.fp16", &scalar_recip_fp16<PlainFloat16Tensor>, 0x4>,
                trisk::op<"q::Scalar_recip.fp16.tcm", &scalar_recip_fp16<PlainFloat16Tensor_TCM>, 0x4>,
                trisk::op<"q::Scalar_recip.fp16", &scalar_recip_fp16<F16CroutonTensor>, 0x4>,
                trisk::op<"q::Scalar_recip.fp16.tcm", &scalar_recip_fp16<F16CroutonTensor>, 0x4>,
                trisk::op<"q::Scalar_recip.fp16.tcm", &scalar_recip_fp16<F16CroutonTensor_TCM>, 0x4>,
                ZP_RECIP_OPS("q::Recip.fp16", "q::Recip.fp16.tcm", 0),
                ZP_RECIP_OPS("q::Recip.fp16^010", "q::Recip.fp16.tcm^010", 1));
#undef ZP_RECIP_OPS
