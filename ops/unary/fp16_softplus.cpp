// Float16 softplus with beta and threshold.
#include "ops/unary/fp16_softplus.h"
#include "ops/unary/fp16_unary_types.h"

#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Evaluates ln(1 + e^(beta x)) / beta for each float16 lane by choosing among an exponential tail,
// a quartic and the identity. The op entry reads beta and threshold once, turns them into per-lane
// constants and captures these in a lambda. That lambda then runs over crouton blocks or flat
// storage, depending on the tensor type, after the matching check has passed.
constexpr char kLogFile[] = "fp16_softplus";

namespace fp16 = trisk::ops_int::fp16;
namespace walk = trisk::fp16_walk;
using trisk::ops_int::bits_float;

constexpr int kBadParameter = 7;

// The quartic fit of ln(1 + e^y) on [-2, 5].
constexpr uint32_t kC0 = 0xBA2EB406u, kC1 = 0xBB9715BCu, kC2 = 0x3DDEE03Fu, kC3 = 0x3F034098u, kC4 = 0x3F33FEEBu;

// An operand without a readable value counts as 0: for beta that means refusal, for threshold a
// cut at 0.
float scalar_or_zero(Tensor const& t) {
  float v = 0.0f;
  return trisk::ops_int::scalar_value(t, &v) ? v : 0.0f;
}

}  // namespace

namespace trisk::fp16_softplus {

uint16_t softplus_lane(uint16_t x, uint16_t bh, float rb, float T) {
  // The product of two float16 values fits in single precision, so y is exact for finite operands.
  const float y = fp16::value(x) * fp16::value(bh);
  float s;
  if (y < -2.0f) {
    // Far below zero ln(1 + e^y) approaches e^y, so the exponential alone serves.
    s = trisk::fp16_methods::exp_of_single(y);
  } else if (y > T) {
    s = y;
  } else {
    // Horner's rule with kC0 as the coefficient of y^4 and kC4 as the constant term. A NaN y fails
    // both comparisons and also lands here.
    s = bits_float(kC0) * y + bits_float(kC1);
    s = s * y + bits_float(kC2);
    s = s * y + bits_float(kC3);
    s = s * y + bits_float(kC4);
  }
  // The division by beta comes last: with beta = 2, cut = 5 and x = 3, y = 6 passes through and 6
  // * 0.5 gives 3.
  return fp16::narrow(s * rb);
}

}  // namespace trisk::fp16_softplus

template <class T>
GraphStatus softplus_fp16_impl(T& out, T const& x, Tensor const& beta, Tensor const& threshold) {
  const float b = scalar_or_zero(beta), thr = scalar_or_zero(threshold);
  // Mended: at beta = 0 the function has no limit (1 / beta is infinite);
  // refused before anything is written.
  if (b == 0.0f) {
    OPLOG_ERROR("Softplus_fp16: beta is 0");
    return kBadParameter;
  }
  const uint16_t bh = fp16::narrow(b);
  const float rb = 1.0f / b;
  // The cut stays within 0 to 5, so the quartic is not used above its fitted range. A threshold of
  // 3 is kept, while 20, -1 or NaN gives 5.
  const float cut = thr >= 0.0f && thr < 5.0f ? thr : 5.0f;
  auto lane = [bh, rb, cut](uint16_t v) { return trisk::fp16_softplus::softplus_lane(v, bh, rb, cut); };
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    if (const int r = walk::check_blocks(out, x, "Softplus_fp16"); r != 0) return r;
    walk::each_block(out, x, lane);
  } else {
    if (const int r = walk::check_elements(out, x, "Softplus_fp16"); r != 0) return r;
    // The flat walk covers all of x's storage elements, padding included.
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), lane);
  }
  return 0;
}

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

template GraphStatus softplus_fp16_impl(CE&, CE const&, Tensor const&, Tensor const&);
template GraphStatus softplus_fp16_impl(CT&, CT const&, Tensor const&, Tensor const&);
template GraphStatus softplus_fp16_impl(FE&, FE const&, Tensor const&, Tensor const&);
template GraphStatus softplus_fp16_impl(FT&, FT const&, Tensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Softplus_fp16", &softplus_fp16_impl<CE>, 0x4>,
                trisk::op<"q::Softplus_fp16", &softplus_fp16_impl<CT>, 0x4>,
                trisk::op<"q::Softplus_fp16", &softplus_fp16_impl<FE>, 0x4>,
                trisk::op<"q::Softplus_fp16", &softplus_fp16_impl<FT>, 0x4>);
