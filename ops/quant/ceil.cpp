// Ceil: integer fixed point on 16-bit elements, one tile at a time through
// the tile interface. Input steps the fixed-point scheme cannot hold (outside
// [2^-18, 2^14)) take an exact per-element path with the same truncating
// requantization.
#include "ops/quant/ceil.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/tile16_walk.h"
#include "kernels/include/sarn_conventions.h"

namespace {

constexpr char kLogFile[] = "ceil";


}  // namespace

namespace trisk::ceil_fixed {

SplitStep split_step(float f) {
  const MantissaSplit s = split_mantissa(f, 23);
  return {s.m, s.e};
}

CeilParams ceil_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step) {
  CeilParams p{in_off, out_off, in_step, split_step(in_step), split_step(out_inv_step), false};
  // The scheme needs 0 <= F and a fraction mask inside the shifts: e_in from -17 to 14.
  p.fixed = in_step >= 0x1p-18f && in_step < 0x1p14f && p.in.e >= -17 && p.in.e <= 14;
  return p;
}

namespace {

// c · (1 / out_step) truncated toward minus infinity, out_off added, saturated.
uint16_t requantize(CeilParams const& p, int64_t c) {
  const int64_t cm = int64_t{sarn::saturate<int32_t>(c)} * p.out_inv.M;  // below 2^54
  const int sh = p.out_inv.e - 23;
  int64_t o;
  if (sh >= 0) {
    o = sh >= 31 || (cm != 0 && (cm > (int64_t{INT32_MAX} >> sh) || cm < (int64_t{INT32_MIN} >> sh)))
            ? (cm > 0 ? INT32_MAX : cm < 0 ? INT32_MIN : 0)
            : cm << sh;
  } else {
    o = -sh >= 63 ? (cm < 0 ? -1 : 0) : cm >> -sh;  // arithmetic: floor
  }
  const int32_t q = sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(o)} + p.out_off);
  return static_cast<uint16_t>(q < 0 ? 0 : q > 65535 ? 65535 : q);
}

}  // namespace

uint16_t ceil_element(CeilParams const& p, uint16_t q) {
  const int32_t x = int32_t{q} - p.in_off;
  if (!p.fixed) {
    // Exact: the product of a 17-bit integer and a float is exact in double.
    const double r = static_cast<double>(x) * static_cast<double>(p.in_step);
    if (std::isnan(r)) return requantize(p, 0);
    const double c = std::ceil(r);
    return requantize(p, c >= 2147483647.0 ? INT32_MAX : c <= -2147483648.0 ? INT32_MIN : static_cast<int64_t>(c));
  }
  const int e = p.in.e;
  // 1: (x · 2^14) · (M · 2^8) / 2^31, the high part.
  const int64_t prod = (int64_t{x} * 16384) * (int64_t{p.in.M} * 256);
  const int32_t pv = static_cast<int32_t>(prod >> 31);
  // 2: down to F fractional bits, half up.
  const int R = e < 0 ? 8 : (8 - e > 0 ? 8 - e : 0);
  const int32_t y = R == 0 ? pv : static_cast<int32_t>(int64_t{sarn::saturate<int32_t>(int64_t{pv >> (R - 1)} + 1)} >> 1);
  // 3: the ceiling.
  const int F = 14 - e - R;
  const int32_t fl = F >= 32 ? (y < 0 ? -1 : 0) : (y >> F);
  const bool frac = F > 0 && (static_cast<uint32_t>(y) & ((F >= 32 ? 0xFFFFFFFFu : (1u << F) - 1))) != 0;
  const int32_t c = frac ? sarn::saturate<int32_t>(int64_t{fl} + 1) : fl;
  return requantize(p, c);
}

}  // namespace trisk::ceil_fixed

template <class Tt>
GraphStatus ceil_impl(Tt& out, Tt const& in) {
  using namespace trisk::ceil_fixed;
  const std::array<unsigned, 4> e = in.get_dims_4d();
  const trisk::ops_int::dims4 o = trisk::ops_int::dims_of(out);
  if (o[0] != e[0] || o[1] != e[1] || o[2] != e[2] || o[3] != e[3]) {
    OPLOG_ERROR("ceil: output %ux%ux%ux%u is not the input's %ux%ux%ux%u", o[0], o[1], o[2], o[3], e[0], e[1], e[2],
                e[3]);
    return -1;
  }
  if (e[0] == 0) return 0;
  const CeilParams p = ceil_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                   out.interface_scale_recip());
  trisk::ops_int::one_input_tiles<uint16_t>(out, in, o, trisk::ops_int::TileRows::min_height,
                                            [&p](uint16_t* dst, uint16_t const* src, unsigned n) {
                                              for (unsigned k = 0; k < n; ++k) dst[k] = ceil_element(p, src[k]);
                                            });
  return 0;
}

template GraphStatus ceil_impl(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus ceil_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Ceil", &ceil_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::Ceil", &ceil_impl<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::Ceil", &ceil_impl<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Ceil", &ceil_impl<QUint16CroutonTensor_TCM>, 4>);
