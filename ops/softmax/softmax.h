#pragma once
// Softmax over depth on quantized crouton tensors through the Sarn kernels:
// the scale fold (beta and the steps to mantissa-and-shift words), the 8-bit,
// sliced 16-bit and H1-wide walks, the compiled VTCM 16-bit record, and the
// small-depth dispatch.
#include <cstdint>

#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

// A kernel mantissa and its right shift: value = m 2^-s.
struct SoftmaxWord {
  uint32_t m;
  int32_t s;
};

// p = beta x (step_in x log2(e)), in that order.
float softmax_exponent_scale(float beta, float step_in);
// The 8-bit form of p (cap 14) and the 16-bit one (cap 22).
SoftmaxWord softmax_fold8(float p);
SoftmaxWord softmax_fold16(float p);
// The output step's form, uncapped.
SoftmaxWord softmax_fold_out(float step_out);

// The compiled record of the VTCM 16-bit op: fourteen words, the recompile
// link first.
struct softmax_params {
  RecompileNode node;  // op, next
  void* const* in_blocks;
  void* const* out_blocks;
  uint32_t b, h, w, d;
  int32_t beta_m, beta_s;
  int32_t out_m, out_s;
  uint32_t in_nblocks, out_nblocks;

  static constexpr bool recompile = true;

  template <class OpClass>
  bool compute(Graph& g, OpClass const& op);
  static GraphStatus run(softmax_params const& p, Graph* g, OsS oss);
  // No recompile while the graph runs its deferred compile pass.
  bool refresh(Graph& g, Op const& op) const;
};
static_assert(sizeof(softmax_params) == 56);
static_assert(__builtin_offsetof(softmax_params, in_blocks) == 8 && __builtin_offsetof(softmax_params, b) == 16 &&
              __builtin_offsetof(softmax_params, beta_m) == 32 && __builtin_offsetof(softmax_params, in_nblocks) == 48);

GraphStatus softmax_params_run(softmax_params const& p);

using Int32Sclr = TensorSclrDT<DType::Int32>;

template <class Tout, class Tin>
GraphStatus softmax_crouton_impl(Tout& out, Tin const& in, Tensor const& beta, OsS oss);
// The scratch forms take their work area as a second output (outputs first).
template <class Tout, class Tscratch, class Tin>
GraphStatus softmax_crouton_impl(Tout& out, Tscratch& scratch, Tin const& in, Tensor const& beta, OsS oss);
template <class Tout, class Tin, class P, class P2>
GraphStatus softmax_crouton_fixed_impl(Tout& out, Tin const& in, P const& p1, P2 const& p2, P2 const& p3, OsS oss);
template <class Tout, class Tscratch, class Tin>
GraphStatus softmax_crouton_fixed_impl(Tout& out, Tscratch& scratch, Tin const& in, Int32Sclr const& p1,
                                       Int32Sclr const& p2, Int32Sclr const& p3, OsS oss);
template <class Tout, class Tscratch, class Tin>
GraphStatus softmax_crouton_smalld_impl(Tout& out, Tscratch& scratch, Tin const& in, Tensor const& beta, OsS oss);

using SoftmaxCroutonCompiledOp =
    TypicalOpWithCompiler<&softmax_crouton_fixed_impl<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM,
                                                      Int32Tensor, Int32Tensor>,
                          softmax_params>;

}  // namespace trisk
