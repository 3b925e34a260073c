// Bfloat16 exponential, sigmoid and GELU.
#include "ops/unary/bf16_activations.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/activation_approx.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"
#include "ops/unary/bf16_lane_walks.h"
#include "ops/unary/interface_walk.h"

namespace {

constexpr char kLogFile[] = "bf16_activations";

namespace walk = trisk::fp16_walk;
namespace ew = trisk::bf16_ew;
using trisk::ops_int::bits_float;
using trisk::ops_int::dims_of;
using trisk::ops_int::float_bits;
using trisk::ops_int::zd;

// These bounds keep the exponential of the negated input finite: e^88.5 is about 2.7e38, below the
// single-precision maximum of about 3.4e38.
constexpr uint16_t kSigLo = 0xC2B1, kSigHi = 0x42B0;  // -88.5, 88.0

uint16_t narrow(float f) { return ew::narrow(float_bits(f)); }

}  // namespace

namespace trisk::bf16_act {

// The shared Newton division: the clamped inputs keep 1 + e finite and above
// 1, where it takes the bare Newton steps.
uint32_t div_newton(uint32_t n, uint32_t d) { return float_bits(trisk::approx::div_f32_newton(bits_float(n), bits_float(d))); }

// Mended: outside about [-87.3, 88.7] the pattern steps leave the single
// range; there the result saturates to +0 below and +inf above, and a NaN
// gives 0x7FA0.
uint16_t exp_lane(uint16_t x) { return narrow(trisk::fp16_methods::exp_of_single(ew::widen(x))); }

// Computes 1 / (1 + e^-x) on a clamped input. At the upper bound e is far too small to change
// 1.0f, so the divisor becomes 1 and the result settles there.
uint16_t sigmoid_lane(uint16_t x) {
  // A NaN fails the lower compare and takes the sigmoid of -88.5, 0x0028.
  const float v = ew::widen(x);
  // The operand order matters: with the test written as v < bound, a NaN would pass through both
  // clamps.
  float xc = v > ew::widen(kSigLo) ? v : ew::widen(kSigLo);
  if (xc > ew::widen(kSigHi)) xc = ew::widen(kSigHi);
  const float e = trisk::fp16_methods::exp_of_single(xc * -1.0f);
  return ew::narrow(div_newton(0x3F800000u, float_bits(1.0f + e)));
}

// The tanh form of GELU, 0.5 * v * (1 + tanh(k)) with k = 0.7978846 * (v + 0.044715 * v^3). Since
// 1 + tanh(k) equals 2 * sigmoid(2k), the code takes the sigmoid of t = 2k and doubles it, reusing
// the exponential and the Newton division of sigmoid_lane.
uint16_t gelu_lane(uint16_t x) {
  const float v = ew::widen(x);
  const float u = v + (bits_float(0x3D372713u) * v) * (v * v);
  const float k = u * bits_float(0x3F4C422Au);
  const float t = k + k;
  // For a large v the cube overflows to infinity, and the clamp brings t back into the range the
  // exponential can take. Unlike in sigmoid_lane, a NaN stays a NaN here, because std::max and
  // std::min return their first argument when the comparison fails.
  const float tc = std::min(std::max(t, bits_float(0xC2B10000u)), bits_float(0x42B00000u));
  const float e = trisk::fp16_methods::exp_of_single(tc * -1.0f);
  const float s = bits_float(div_newton(0x3F800000u, float_bits(1.0f + e)));
  return narrow(((s + s) * v) * 0.5f);
}

}  // namespace trisk::bf16_act

namespace act = trisk::bf16_act;
using trisk::bf16_walks::by_elements;
using trisk::bf16_walks::vector_aligned;
using trisk::bf16_walks::vector_of;

template <class TO, class TI>
GraphStatus bf16_exp(TO& out, TI const& x) {
  // The vector loop below steps by column pairs and groups of 32 channels from element 0, which
  // only meets whole vectors when both tensors are aligned and start at the same place in their
  // blocks. Other placements go through the element interfaces.
  if (!vector_aligned(x) || !vector_aligned(out) || ew::block_start(x) != ew::block_start(out))
    return by_elements(out, x, act::exp_lane);
  // The block check must pass before vector_of reads either block table.
  if (const int r = walk::check_blocks(out, x, "ElementWiseExp.bf16"); r != 0) return r;
  const auto e = dims_of(x);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned d = 0; d < e[3]; d += 32)
        for (unsigned w = 0; w < e[2]; w += 2) {
          uint16_t const* s = vector_of(x, b, h, w, d);
          uint16_t* o = vector_of(out, b, h, w, d);
          // With an odd width the last vector holds one real column. For width 5, the step at w =
          // 4 sets single.
          const bool single = w + 1 == e[2];
          // The two columns of a pair alternate lane by lane, so the odd lanes of a single column
          // lie outside the tensor. They are set to 0, since the exponential of zero padding would
          // otherwise leave ones there.
          for (unsigned k = 0; k < walk::kLanes; ++k) o[k] = single && (k & 1) != 0 ? 0 : act::exp_lane(s[k]);
        }
  return 0;
}

template <class T>
GraphStatus sigmoid_bf16_impl(T& out, T const& x) {
  const auto e = dims_of(x);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "%s, dims=%zdx%zdx%zdx%zd\n",
             trisk::ops_int::joined_text<"GraphStatus sigmoid_bf16_impl(TType &, const TType &) [TType = ",
                                         trisk::ops_int::tensor_type_text<T>, "]">(),
             zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]));
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    // Only equal block starts are needed here, not vector alignment: whole blocks are converted
    // lane for lane, so it does not matter where in a vector element 0 sits.
    if (ew::block_start(x) != ew::block_start(out)) return by_elements(out, x, act::sigmoid_lane);
    if (const int r = walk::check_blocks(out, x, "Sigmoid.bf16"); r != 0) return r;
    walk::each_block(out, x, act::sigmoid_lane);
  } else {
    if (const int r = walk::check_elements(out, x, "Sigmoid.bf16"); r != 0) return r;
    // The flat form ignores the dimensions and converts as many lanes as the input's storage
    // holds, which is why the element check has to come first.
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), act::sigmoid_lane);
  }
  return 0;
}

template <class T>
int bf16_gelu(T& out, T const& x) {
  const auto e = dims_of(x);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "gelu execute... dims=(%zdx%zdx%zdx%zd)\n", zd(e[0]), zd(e[1]), zd(e[2]),
             zd(e[3]));
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "in=%p out=%p\n", static_cast<void const*>(&x), static_cast<void const*>(&out));
  if (ew::block_start(x) != ew::block_start(out)) return by_elements(out, x, act::gelu_lane);
  if (const int r = walk::check_blocks(out, x, "Gelu.bf16"); r != 0) return r;
  walk::each_block(out, x, act::gelu_lane);
  return 0;
}

// Uses the exact erf definition in double precision, not the tanh form of gelu_lane, so the two
// paths can differ slightly. For v = 1 it gives about 0.8413.
template <class T>
GraphStatus bf16_gelu_fallback(T& out, T const& x) {
  OPLOG_WARN("BF16 gelu using slow path!!");
  return trisk::unary_iface::each_value(
      kLogFile, out, x, [](double v) { return static_cast<float>(v * 0.5 * (std::erf(v / 1.4142135623730951) + 1.0)); });
}

using CG = BFloat16CroutonTensor;
using CGT = BFloat16CroutonTensor_TCM;
using FG = PlainBFloat16Tensor;
using FGT = PlainBFloat16Tensor_TCM;

template GraphStatus bf16_exp(CG&, CG const&);
template GraphStatus bf16_exp(CGT&, CGT const&);
template GraphStatus sigmoid_bf16_impl(FG&, FG const&);
template GraphStatus sigmoid_bf16_impl(FGT&, FGT const&);
template GraphStatus sigmoid_bf16_impl(CG&, CG const&);
template GraphStatus sigmoid_bf16_impl(CGT&, CGT const&);
template int bf16_gelu(CG&, CG const&);
template int bf16_gelu(CGT&, CGT const&);
template GraphStatus bf16_gelu_fallback(Tensor&, Tensor const&);

// The Gelu names are registered both for the crouton types and for the general Tensor, where the
// fallback runs.
ZP_REGISTER_OPS(trisk::op<"q::ElementWiseExp.bf16", &bf16_exp<CG, CG>, 0x4>,
                trisk::op<"q::ElementWiseExp.bf16.tcm", &bf16_exp<CGT, CGT>, 0x4>,
                trisk::op<"q::Sigmoid.bf16", &sigmoid_bf16_impl<FG>, 0x4>,
                trisk::op<"q::Sigmoid.bf16.tcm", &sigmoid_bf16_impl<FGT>, 0x4>,
                trisk::op<"q::Sigmoid.bf16", &sigmoid_bf16_impl<CG>, 0x4>,
                trisk::op<"q::Sigmoid.bf16.tcm", &sigmoid_bf16_impl<CGT>, 0x4>,
                trisk::op<"q::Gelu.bf16", &bf16_gelu<CG>, 0x4>, trisk::op<"q::Gelu.bf16.tcm", &bf16_gelu<CGT>, 0x4>,
                trisk::op<"q::Gelu.bf16", &bf16_gelu_fallback<Tensor>, 0x4>,
                trisk::op<"q::Gelu.bf16.tcm", &bf16_gelu_fallback<Tensor>, 0x4>);
