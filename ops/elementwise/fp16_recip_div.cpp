// Float16 floor division, minimum and maximum.
#include "ops/elementwise/fp16_recip_div.h"

#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/fp16_walk_mixes.h"

namespace {

constexpr char kLogFile[] = "fp16_recip_div";

namespace fp16 = trisk::ops_int::fp16;
using trisk::ops_int::bits_float;
using trisk::ops_int::float_bits;

// A positive finite single split as m x 2^E, m in [0.5, 1); values below
// 2^-125 are scaled by 2^23 first and their exponent corrected.
struct split {
  double m;
  int e;
};
split split_of(float v) {
  int corr = 0;
  if (((float_bits(v) >> 23) & 0xFF) < 2) {
    v *= 8388608.0f;
    corr = 23;
  }
  const uint32_t w = float_bits(v);
  return {bits_float((w & 0x7FFFFFu) | 0x3F000000u), static_cast<int>((w >> 23) & 0xFF) - 126 - corr};
}

struct floor_div_op {
  uint16_t operator()(uint16_t a, uint16_t b) const { return trisk::fp16_floor_div::floor_div_lane(a, b); }
};

struct min_lane {
  uint16_t operator()(uint16_t a, uint16_t b) const { return fp16::min(a, b); }
};
struct max_lane {
  uint16_t operator()(uint16_t a, uint16_t b) const { return fp16::max(a, b); }
};

}  // namespace

namespace trisk::fp16_floor_div {

uint16_t floor_div_lane(uint16_t a, uint16_t b) {
  if (fp16::is_nan(a) || fp16::is_nan(b)) return fp16::nan_of(a, b);
  const uint16_t sign = (a ^ b) & 0x8000;
  const uint16_t ma = a & 0x7FFF, mb = b & 0x7FFF;
  // Mended: a zero divisor and infinite operands give IEEE floor(a / b)
  // (x / 0 and inf / x infinite, 0 / 0 and inf / inf invalid, x / inf a zero
  // or -1 for a negative quotient), where the mantissa steps would give
  // patterns of no meaning.
  if (mb == 0) return ma == 0 ? fp16::kInvalid : uint16_t(sign | 0x7C00);
  if (ma == 0x7C00) return mb == 0x7C00 ? fp16::kInvalid : uint16_t(sign | 0x7C00);
  if (ma == 0) return sign;
  if (mb == 0x7C00) return sign != 0 ? fp16::kMinusOne : uint16_t{0};
  const split sa = split_of(fp16::value(ma)), sb = split_of(fp16::value(mb));
  // y0 = 48/17 - 32/17 m_b, then three Newton steps. The qf32 chain is held
  // in double precision: a quotient that single precision holds exactly
  // comes out exact, so an integer quotient is not floored one below.
  double y = double(bits_float(0x4034B4B5u)) + double(bits_float(0xBFF0F0F1u)) * sb.m;
  for (int i = 0; i < 3; ++i) y = y * (2.0 - sb.m * y);
  const uint32_t qm = float_bits(static_cast<float>(sa.m * y));
  const int e = (sa.e - sb.e) + static_cast<int>((qm >> 23) & 0xFF) - 127;
  const uint32_t s32 = uint32_t{sign} << 16;
  // Mended: beyond the single range the quotient is an infinity, not the
  // NaN pattern of exponent 255 with every fraction bit set.
  if (e > 127) return sign | 0x7C00;
  uint32_t q;
  if (e < -126) {
    const uint32_t sig = 0x800000u | (qm & 0x7FFFFFu);
    const int sh = std::min(-126 - e, 24);
    q = s32 | (sh >= 24 ? 0 : sig >> sh);
  } else {
    q = s32 | (static_cast<uint32_t>(e + 127) << 23) | (qm & 0x7FFFFFu);
  }
  // The floor on the single bits; -0.0 stays -0.0.
  float f;
  const uint32_t qmag = q & 0x7FFFFFFFu;
  if (e >= 23) {
    f = bits_float(q);
  } else if (e >= 0) {
    const uint32_t low = (1u << (23 - e)) - 1;
    f = bits_float(q & ~low);
    if (sign != 0 && (q & low) != 0) f -= 1.0f;
  } else {
    f = qmag == 0 ? bits_float(q) : sign != 0 ? -1.0f : 0.0f;
  }
  return fp16::narrow(f);
}

}  // namespace trisk::fp16_floor_div

template <class T>
GraphStatus elementwise_floor_div_fp16_sarn(T& out, T const& a, T const& b) {
  using trisk::ops_int::dims_of;
  // Mended: b (and the output) of another shape than a is refused before
  // anything is read or written; the walk reads b at a's coordinates.
  if (dims_of(b) != dims_of(a) || dims_of(out) != dims_of(a)) {
    OPLOG_ERROR("ElementwiseFloorDiv.fp16: the operands are not of one shape");
    return trisk::fp16_walk::kTileRefused;
  }
  return trisk::fp16_walk::same_shape_by_tiles(out, a, b, floor_div_op{});
}

template GraphStatus elementwise_floor_div_fp16_sarn(PlainFloat16Tensor&, PlainFloat16Tensor const&,
                                                     PlainFloat16Tensor const&);
template GraphStatus elementwise_floor_div_fp16_sarn(F16CroutonTensor&, F16CroutonTensor const&,
                                                     F16CroutonTensor const&);

template <class TO, class TA, class TB>
GraphStatus elementwise_min_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask) {
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, min_lane{});
}
template <class TO, class TA, class TB>
GraphStatus elementwise_max_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask) {
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, max_lane{});
}

#define ZP_FP16_MINMAX_FN(TO, TA, TB, Fn) \
  template GraphStatus Fn<TO, TA, TB>(TO&, TA const&, TB const&, Int32Tensor const&)
ZP_FP16_WALK_MIXES(ZP_FP16_MINMAX_FN, ZP_SEMICOLON, elementwise_min_by_tiles_fp16);
ZP_FP16_WALK_MIXES(ZP_FP16_MINMAX_FN, ZP_SEMICOLON, elementwise_max_by_tiles_fp16);
#undef ZP_FP16_MINMAX_FN

#define ZP_FP16_MINMAX_OP(TO, TA, TB, Name, Fn) trisk::op<Name, &Fn<TO, TA, TB>, 0x4>
ZP_REGISTER_OPS(trisk::op<"q::ElementwiseFloorDiv.fp16", &elementwise_floor_div_fp16_sarn<PlainFloat16Tensor>, 0x4>,
                trisk::op<"q::ElementwiseFloorDiv.fp16.tcm", &elementwise_floor_div_fp16_sarn<PlainFloat16Tensor_TCM>, 0x4>,
                trisk::op<"q::ElementwiseFloorDiv.fp16", &elementwise_floor_div_fp16_sarn<F16CroutonTensor>, 0x4>,
                trisk::op<"q::ElementwiseFloorDiv.fp16.tcm", &elementwise_floor_div_fp16_sarn<F16CroutonTensor_TCM>, 0x4>,
                ZP_FP16_WALK_MIXES(ZP_FP16_MINMAX_OP, ZP_COMMA, "q::Min.fp16", elementwise_min_by_tiles_fp16),
                ZP_FP16_WALK_MIXES(ZP_FP16_MINMAX_OP, ZP_COMMA, "q::Max.fp16", elementwise_max_by_tiles_fp16));
#undef ZP_FP16_MINMAX_OP
