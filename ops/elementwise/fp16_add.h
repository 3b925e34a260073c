#pragma once
// Float16 add and subtract: the no-broadcast block path over whole crouton
// blocks (compiled once on VTCM croutons), the broadcasting tile walk, the
// flat add, and the conditional add that a predicate turns into a copy.
// Arithmetic as in ops/common/fp16_arith.h.
#include <cstdint>

#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_add {

// Block counts (from the padded dims) and in-block start positions of the
// three croutons agree, and so do their logical dims: one block kernel can
// serve. The start position is the halfword of the start offsets (h, w, d)
// inside a block; the batch offset is not part of it.
template <class T>
uint32_t start_position(T const& t);
template <class T>
bool blocks_line_up(T const& out, T const& a, T const& b);

}  // namespace trisk::fp16_add

// The compile-time record of the VTCM no-broadcast ops: five words.
struct addsubf16_param {
  uint16_t* const* out_blocks;
  uint16_t const* const* in1_blocks;
  uint16_t const* const* in2_blocks;
  uint32_t n_blocks;
  uint32_t b_scale;  // a float16: 0xBC00 (-1.0) add, 0x3C00 (+1.0) subtract

  template <class OpClass>
  bool compute(Graph& g, OpClass const& op);
  template <class OpClass>
  static GraphStatus run_of(addsubf16_param const& p, Graph* g, trisk::OsS oss);
};
static_assert(sizeof(addsubf16_param) == 20 && __builtin_offsetof(addsubf16_param, n_blocks) == 12 &&
              __builtin_offsetof(addsubf16_param, b_scale) == 16);

// The no-broadcast ops (operands out, a, b, mask): the mask is only passed on
// to the tile walk when the block test fails.
template <class T>
GraphStatus fp16_add_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask);
template <class T>
GraphStatus fp16_sub_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask);
template <class T, int V>
GraphStatus fp16_addrelu_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask);
template <class T, int V>
GraphStatus fp16_subrelu_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask);

// The broadcasting tile walk with a + b (Add) or a - b.
template <class TO, class TA, class TB, bool Add>
GraphStatus elementwise_addsub_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask);

// a + b over the elements of equal-shaped flat inputs, else the tile walk.
template <class T>
GraphStatus elementwise_add_flat_impl(T& out, T const& a, T const& b, Int32Tensor const& mask);

// out = x + y when the predicate's value is exactly 1.0, else x copied to out
// by DMA (nothing when out is x).
template <class P, class T>
GraphStatus conditional_add_flat_fp16(T& out, T const& x, T const& y, P const& p);
template <class P, class T>
GraphStatus conditional_add_crt_fp16(T& out, T const& x, T const& y, P const& p);

namespace trisk::fp16_add {

template <auto F>
using compiled_op = TypicalOpWithCompiler<F, addsubf16_param, 0x4>;
using AddTcmOp = compiled_op<&fp16_add_no_broadcast<F16CroutonTensor_TCM>>;
using SubTcmOp = compiled_op<&fp16_sub_no_broadcast<F16CroutonTensor_TCM>>;
template <int V>
using AddReluTcmOp = compiled_op<&fp16_addrelu_no_broadcast<F16CroutonTensor_TCM, V>>;
template <int V>
using SubReluTcmOp = compiled_op<&fp16_subrelu_no_broadcast<F16CroutonTensor_TCM, V>>;

}  // namespace trisk::fp16_add
