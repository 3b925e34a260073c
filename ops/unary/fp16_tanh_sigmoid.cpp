// The float16 tanh and sigmoids, entered by every thread of the op with the
// same tensors; each computes its share of vectors, blocks or tiles.
#include "ops/unary/fp16_tanh_sigmoid.h"

#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/activation_approx.h"
#include "ops/common/activation_walk.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/unary/fp16_unary_types.h"

namespace trisk {
namespace {

// Computes tanh and the logistic function on float16 tensors, split among the threads that enter
// an op together. A lane function turns one 16-bit value into another, and the tensor type decides
// at compile time how it is spread: flat storage by vectors, crouton tensors by blocks. The
// table-based op can also split by tiles when the block tables of output and input do not line up.
// Each thread makes the same checks on the same tensors and so takes the same branch, which the
// shares need to fit together.
constexpr char kLogFile[] = "fp16_tanh_sigmoid";
namespace fp16 = ops_int::fp16;

// Computes 1 / (1 + e^-x) with x clamped first. From 10 up the result is 0.99995, which rounds to
// 1 in float16; at the lower bound the exact value, about 2.94e-8, is under half the smallest
// float16 subnormal. The clamp thus keeps the exponential's argument small without losing results.
// For x = 0 the divisor is 2 and the result 0.5.
uint16_t sigmoid_fp32_lane(uint16_t x) {
  const uint16_t xc = fp16::max(fp16::min(x, 0x4900), 0xCC56);  // [-17.34375, 10]
  const float z = fp16::value(xc) * -1.0f;
  const float den = 1.0f + approx::exp_f32_fast(z);
  return fp16::narrow(approx::div_f32_newton(1.0f, den));
}

// The text in what labels the check's message. Every thread repeats the check, and oss tells
// flat_share which part of the storage is the caller's.
template <class T, class L>
GraphStatus flat_run(T& out, T const& in, OsS oss, L const& lane, char const* what) {
  if (const int r = fp16_walk::check_elements(out, in, what)) return r;
  auto* po = static_cast<uint16_t*>(out.raw_data());
  auto const* px = static_cast<uint16_t const*>(fp16_walk::data_of(in));
  act_walk::flat_share(po, px, out.total_storage_elements(), oss, lane);
  return 0;
}

// Overloads on the pointer type let if constexpr ask about T with a null pointer, without a tensor
// object. A further tensor type needs its own overload here before the templates below compile for
// it.
constexpr bool is_crouton(PlainFloat16Tensor const*) { return false; }
constexpr bool is_crouton(PlainFloat16Tensor_TCM const*) { return false; }
constexpr bool is_crouton(F16CroutonTensor const*) { return true; }
constexpr bool is_crouton(F16CroutonTensor_TCM const*) { return true; }

}  // namespace

template <class T, bool IsTanh>
GraphStatus tanh_by_fp16_fast(T& out, T const& in, OsS oss) {
  const auto lane = [](uint16_t x) {
    return IsTanh ? approx::tanh_fp16_table(x) : approx::sigmoid_fp16_via_tanh(x);
  };
  if constexpr (!is_crouton(static_cast<T const*>(nullptr))) {
    return flat_run(out, in, oss, lane, IsTanh ? "Tanh.fp16" : "Sigmoid.fp16");
  } else {
    // The block split pairs the blocks of both tensors by index, so it needs tables of equal
    // length, the same start position and no missing block. Any other pair takes the tile split,
    // whose status is returned.
    if (out.blocktab_len() != in.blocktab_len() ||
        fp16_walk::start_position(out) != fp16_walk::start_position(in) || has_null_block(out) ||
        has_null_block(in)) {
      OPLOG_WARN("Oops: offset mismatch, fallback...");
      OPLOG_WARN("fp16 tanh using tile code...");
      return act_walk::tile_share(out, in, oss, lane);
    }
    act_walk::block_share(out, in, oss, lane);
    return 0;
  }
}

template <class T>
GraphStatus sigmoid_fp32_impl(T& out, T const& in, OsS oss) {
  if constexpr (!is_crouton(static_cast<T const*>(nullptr))) {
    return flat_run(out, in, oss, sigmoid_fp32_lane, "Sigmoid.fp32");
  } else {
    // Walked over the input's blocks: the output must have them all.
    if (const int r = fp16_walk::check_blocks(out, in, "Sigmoid.fp32")) return r;
    act_walk::block_share(out, in, oss, sigmoid_fp32_lane);
    return 0;
  }
}

// Expanded inside namespace trisk, after the definitions, because an explicit instantiation needs
// both.
#define ZP_TANH_SIGMOID_INST(T)                                               \
  template GraphStatus tanh_by_fp16_fast<T, true>(T&, T const&, OsS);         \
  template GraphStatus tanh_by_fp16_fast<T, false>(T&, T const&, OsS);        \
  template GraphStatus sigmoid_fp32_impl<T>(T&, T const&, OsS);
ZP_TANH_SIGMOID_INST(PlainFloat16Tensor)
ZP_TANH_SIGMOID_INST(PlainFloat16Tensor_TCM)
ZP_TANH_SIGMOID_INST(F16CroutonTensor)
ZP_TANH_SIGMOID_INST(F16CroutonTensor_TCM)
#undef ZP_TANH_SIGMOID_INST

}  // namespace trisk

using namespace trisk::fp16_unary_types;

ZP_REGISTER_OPS(trisk::op<"q::Tanh.fp16", &trisk::tanh_by_fp16_fast<FE, true>, 0x4>,
                trisk::op<"q::Tanh.fp16.tcm", &trisk::tanh_by_fp16_fast<FT, true>, 0x4>,
                trisk::op<"q::Tanh.fp16", &trisk::tanh_by_fp16_fast<CE, true>, 0x4>,
                trisk::op<"q::Tanh.fp16.tcm", &trisk::tanh_by_fp16_fast<CT, true>, 0x4>,
                trisk::op<"q::Sigmoid.fp16", &trisk::tanh_by_fp16_fast<FE, false>, 0x4>,
                trisk::op<"q::Sigmoid.fp16.tcm", &trisk::tanh_by_fp16_fast<FT, false>, 0x4>,
                trisk::op<"q::Sigmoid.fp16", &trisk::tanh_by_fp16_fast<CE, false>, 0x4>,
                trisk::op<"q::Sigmoid.fp16.tcm", &trisk::tanh_by_fp16_fast<CT, false>, 0x4>,
                trisk::op<"q::Sigmoid.fp32", &trisk::sigmoid_fp32_impl<FE>, 0x4>,
                trisk::op<"q::Sigmoid.fp32.tcm", &trisk::sigmoid_fp32_impl<FT>, 0x4>,
                trisk::op<"q::Sigmoid.fp32", &trisk::sigmoid_fp32_impl<CE>, 0x4>,
                trisk::op<"q::Sigmoid.fp32.tcm", &trisk::sigmoid_fp32_impl<CT>, 0x4>);
