// FloorQ16: integer fixed point on 16-bit elements, one tile at a time
// through the tile interface, like Ceil.
#include "ops/quant/floor_q16.h"

#include <algorithm>
#include <array>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"

namespace {

// Rounds each 16-bit quantized element down to a whole real value and requantizes it, with integer
// arithmetic per element. floor_params splits the two float steps into mantissa and exponent once
// per call, and floor_element uses them for each code, with shift32 doing the saturating and
// flooring shifts. floor_impl_q16 rejects an output of other extents, then runs floor_element over
// the tiles.
constexpr char kLogFile[] = "floor_q16";


// v · 2^s, saturated to 32 bits for s > 0; floor (arithmetic) for s < 0.
int64_t shift32(int64_t v, int s) {
  // Zero is returned first so that a huge shift does not saturate it; from 32 up, any other value
  // is out of range anyway.
  if (s >= 0) return v == 0 ? 0 : s >= 32 ? (v > 0 ? INT32_MAX : INT32_MIN) : sarn::saturate<int32_t>(v * (int64_t{1} << s));
  return s <= -63 ? (v < 0 ? -1 : 0) : v >> -s;
}

}  // namespace

namespace trisk::floor_fixed {

FloorParams floor_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step) {
  return {in_off, out_off, ceil_fixed::split_step(in_step), ceil_fixed::split_step(out_inv_step)};
}

// With M = 2^22, e = 0 on the input (step 0.5) and M = 2^22, e = 2 on the output (inverse step 2),
// q − in_off = 3 gives value 24576, v 96, f 6, fl 1 and o 2. For −3, fl is −2.
uint16_t floor_element(FloorParams const& p, uint16_t q) {
  const int gin = p.in.e;
  const int F = gin < 0 ? 8 : std::max(8 - gin, 0);
  // (x − offIn) · 2^14 in a 32-bit lane (wrapping), times M · 2^8 / 2^31.
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(int64_t{q} - p.in_off) << 14);
  const int64_t value = (int64_t{t} * (int64_t{p.in.M} << 8)) >> 31;
  // Rounding before the floor absorbs truncation in the multiply: with f = 6, a value within 1/128
  // below a whole number counts as that number.
  const int64_t v = F > 0 ? ((value >> (F - 1)) + 1) >> 1 : value;
  // f fraction bits are left; below 0 the value is a whole number already.
  const int f = 14 - gin - F;
  const int64_t fl = shift32(v, -f);
  const int gout = p.out_inv.e;
  // A positive exponent is applied before the multiply and a negative one after it, so neither
  // loses low bits early.
  const int64_t up = shift32(fl, std::max(gout, 0));
  const int64_t o = shift32((up * (int64_t{p.out_inv.M} << 8)) >> 31, -std::max(-gout, 0));
  return static_cast<uint16_t>(std::clamp<int64_t>(sarn::saturate<int32_t>(o + p.out_off), 0, 65535));
}

}  // namespace trisk::floor_fixed

template <class T>
GraphStatus floor_impl_q16(T& out, T const& in) {
  using namespace trisk::floor_fixed;
  const std::array<unsigned, 4> e = in.get_dims_4d();
  const trisk::ops_int::dims4 o = trisk::ops_int::dims_of(out);
  if (o[0] != e[0] || o[1] != e[1] || o[2] != e[2] || o[3] != e[3]) {
    OPLOG_ERROR("FloorQ16: output %ux%ux%ux%u is not the input's %ux%ux%ux%u", o[0], o[1], o[2], o[3], e[0], e[1],
                e[2], e[3]);
    return -1;
  }
  if (e[0] == 0 || e[1] == 0) return 0;
  const FloorParams p = floor_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                     out.interface_scale_recip());
  trisk::ops_int::one_input_tiles<uint16_t>(out, in, o, trisk::ops_int::TileRows::min_height,
                                            [&p](uint16_t* dst, uint16_t const* src, unsigned n) {
                                              for (unsigned k = 0; k < n; ++k) dst[k] = floor_element(p, src[k]);
                                            });
  return 0;
}

template GraphStatus floor_impl_q16(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus floor_impl_q16(QUint16CroutonTensor&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::FloorQ16", &floor_impl_q16<QuantUint16Tensor>, 4>,
                trisk::op<"q::FloorQ16", &floor_impl_q16<QUint16CroutonTensor>, 4>,
                trisk::op<"q::FloorQ16.tcm", &floor_impl_q16<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::FloorQ16.tcm", &floor_impl_q16<QUint16CroutonTensor_TCM>, 4>);
