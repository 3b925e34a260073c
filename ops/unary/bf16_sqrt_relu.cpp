// Bfloat16 square roots and ReLU with bounds.
#include "ops/unary/bf16_sqrt_relu.h"

#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/activation_approx.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/unary/bf16_lane_walks.h"

namespace {

constexpr char kLogFile[] = "bf16_sqrt_relu";

namespace walk = trisk::fp16_walk;
namespace ew = trisk::bf16_ew;
using trisk::ops_int::dims_of;
using trisk::ops_int::float_bits;

// A bound that cannot be read as a scalar counts as 0 and does not fail the op.
float scalar_or_zero(Tensor const& t) {
  float v = 0.0f;
  return trisk::ops_int::scalar_value(t, &v) ? v : 0.0f;
}

}  // namespace

namespace trisk::bf16_sqrt_relu {

// The seed has no meaning below zero, at infinity or NaN; those lanes take
// what sqrt gives (0x7FA0 for NaN and below zero, 1/sqrt(-0) +inf). +0 runs
// the steps as 2^-126: a root of 0 and the finite 1/sqrt(0) 0x6500.
uint16_t sqrt_lane(uint16_t x) {
  const uint16_t a = x & 0x7FFF;
  // The second half catches negative values, including minus infinity (0xFF80, where a is 0x7F80),
  // but lets -0 through because its a is 0.
  if (a > 0x7F80 || (a != 0 && (x & 0x8000) != 0)) return 0x7FA0;
  // Both 0x0000 and 0x8000 leave here as +0, before the Newton steps.
  if (a == 0) return 0;
  // Infinity needs its own exit: the product below would multiply a reciprocal root of 0 by
  // infinity and give a NaN.
  if (a == 0x7F80) return 0x7F80;
  const float v = ew::widen(x);
  // The root is formed as v * (1 / sqrt(v)), so only a reciprocal-root routine is needed. For
  // 0x4080 (4.0) that is 4 * 0.5 = 2, pattern 0x4000.
  return ew::narrow(float_bits(trisk::approx::rsqrt_f32_newton(v, 3) * v));
}

// Same order of tests as sqrt_lane, but only -0 is answered directly among the zeros; +0 goes on
// to the Newton steps.
uint16_t rsqrt_lane(uint16_t x) {
  const uint16_t a = x & 0x7FFF;
  if (a > 0x7F80 || (a != 0 && (x & 0x8000) != 0)) return 0x7FA0;
  if (x == 0x8000) return 0x7F80;
  if (a == 0x7F80) return 0;
  return ew::narrow(float_bits(trisk::approx::rsqrt_f32_newton(ew::widen(x), 2)));
}

// The vector unit's single-precision maximum and minimum: a NaN operand
// gives the other; otherwise the order of the values with -0 below +0, so
// max(-0, +0) is +0 and min(+0, -0) is -0 in every build (std::fmax and
// std::fmin leave the zero they return open).
inline float unit_max(float a, float b) {
  // a != a holds only for a NaN, so this relies on a build that keeps IEEE comparisons.
  if (a != a) return b;
  if (b != b) return a;
  // Equal operands can differ only as zeros of opposite sign, and the sign bit decides between
  // them.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline float unit_min(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// The lower bound is applied first, so when lo is above hi the result is hi: lo = 5 and hi = 2
// give 2. A NaN input takes lo before the upper bound applies, and a NaN bound has no effect. With
// bounds 0 and 6, -3 gives 0, 7 gives 6 and a NaN gives 0.
uint16_t clamp_lane(uint16_t x, float lo, float hi) {
  return ew::narrow(float_bits(unit_min(unit_max(ew::widen(x), lo), hi)));
}

}  // namespace trisk::bf16_sqrt_relu

namespace lanes = trisk::bf16_sqrt_relu;
using trisk::bf16_walks::by_elements;
using trisk::bf16_walks::vector_aligned;
using trisk::bf16_walks::vector_of;

// The flag picks the lane function at compile time and the rest is shared. Croutons go vector by
// vector, or element by element when the vectors do not line up; flat tensors go straight over
// their storage.
template <class T, bool Sqrt>
GraphStatus bf16_sqrt_rsqrt(T& out, T const& x) {
  constexpr auto lane = Sqrt ? lanes::sqrt_lane : lanes::rsqrt_lane;
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    // The steps of 2 columns and 32 channels below visit each vector once only if element 0 is at
    // a vector's first lane in both tensors.
    if (!vector_aligned(x) || !vector_aligned(out) || ew::block_start(x) != ew::block_start(out))
      return by_elements(out, x, lane);
    if (const int r = walk::check_blocks(out, x, Sqrt ? "Sqrt.bf16" : "RSqrt.bf16"); r != 0) return r;
    const auto e = dims_of(x);
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; w += 2)
          for (unsigned d = 0; d < e[3]; d += 32) {
            uint16_t const* s = vector_of(x, b, h, w, d);
            uint16_t* o = vector_of(out, b, h, w, d);
            // Every lane of the vector is converted, including lanes past the tensor's edge, such
            // as the second column of the last pair when the width is odd.
            for (unsigned k = 0; k < walk::kLanes; ++k) o[k] = lane(s[k]);
          }
  } else {
    if (const int r = walk::check_elements(out, x, Sqrt ? "Sqrt.bf16" : "RSqrt.bf16"); r != 0) return r;
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), lane);
  }
  return 0;
}

// There is no element-by-element path here: a nonzero result from the block check ends the op
// before anything is written.
template <class T>
GraphStatus relu_minmax_bf16_crouton(T& out, T const& x, Tensor const& lo, Tensor const& hi) {
  if (const int r = walk::check_blocks(out, x, "ReluMinMax.bf16"); r != 0) return r;
  // The bounds are read once, ahead of the walk, and captured by value, so all lanes use the same
  // pair.
  const float l = scalar_or_zero(lo), h = scalar_or_zero(hi);
  walk::each_block(out, x, [l, h](uint16_t v) { return lanes::clamp_lane(v, l, h); });
  return 0;
}

template <class T>
GraphStatus relu_minmax_bf16_flat(T& out, T const& x, Tensor const& lo, Tensor const& hi) {
  if (const int r = walk::check_elements(out, x, "ReluMinMax.bf16"); r != 0) return r;
  const float l = scalar_or_zero(lo), h = scalar_or_zero(hi);
  // The lane count comes from the input's storage, so the output must already have passed the
  // element check.
  walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                     x.total_storage_elements(), [l, h](uint16_t v) { return lanes::clamp_lane(v, l, h); });
  return 0;
}

using CG = BFloat16CroutonTensor;
using CGT = BFloat16CroutonTensor_TCM;
using FG = PlainBFloat16Tensor;
using FGT = PlainBFloat16Tensor_TCM;

// The Sqrt flag cannot be deduced from the arguments, so these lines spell out both template
// arguments.
template GraphStatus bf16_sqrt_rsqrt<FG, true>(FG&, FG const&);
template GraphStatus bf16_sqrt_rsqrt<FG, false>(FG&, FG const&);
template GraphStatus bf16_sqrt_rsqrt<FGT, true>(FGT&, FGT const&);
template GraphStatus bf16_sqrt_rsqrt<FGT, false>(FGT&, FGT const&);
template GraphStatus bf16_sqrt_rsqrt<CG, true>(CG&, CG const&);
template GraphStatus bf16_sqrt_rsqrt<CG, false>(CG&, CG const&);
template GraphStatus bf16_sqrt_rsqrt<CGT, true>(CGT&, CGT const&);
template GraphStatus bf16_sqrt_rsqrt<CGT, false>(CGT&, CGT const&);
template GraphStatus relu_minmax_bf16_crouton(CG&, CG const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_bf16_crouton(CGT&, CGT const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_bf16_flat(FG&, FG const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_bf16_flat(FGT&, FGT const&, Tensor const&, Tensor const&);

// Flat and crouton tensors share each op name. For the roots, one template serves both layouts;
// for ReluMinMax, each layout has its own function.
ZP_REGISTER_OPS(trisk::op<"q::Sqrt.bf16", &bf16_sqrt_rsqrt<FG, true>, 0x4>,
                trisk::op<"q::Sqrt.bf16.tcm", &bf16_sqrt_rsqrt<FGT, true>, 0x4>,
                trisk::op<"q::RSqrt.bf16", &bf16_sqrt_rsqrt<FG, false>, 0x4>,
                trisk::op<"q::RSqrt.bf16.tcm", &bf16_sqrt_rsqrt<FGT, false>, 0x4>,
                trisk::op<"q::Sqrt.bf16", &bf16_sqrt_rsqrt<CG, true>, 0x4>,
                trisk::op<"q::Sqrt.bf16.tcm", &bf16_sqrt_rsqrt<CGT, true>, 0x4>,
                trisk::op<"q::RSqrt.bf16", &bf16_sqrt_rsqrt<CG, false>, 0x4>,
                trisk::op<"q::RSqrt.bf16.tcm", &bf16_sqrt_rsqrt<CGT, false>, 0x4>,
                trisk::op<"q::ReluMinMax.bf16", &relu_minmax_bf16_crouton<CG>, 0x4>,
                trisk::op<"q::ReluMinMax.bf16.tcm", &relu_minmax_bf16_crouton<CGT>, 0x4>,
                trisk::op<"q::ReluMinMax.bf16", &relu_minmax_bf16_flat<FG>, 0x4>,
                trisk::op<"q::ReluMinMax.bf16.tcm", &relu_minmax_bf16_flat<FGT>, 0x4>);
