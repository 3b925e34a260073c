#pragma once
// Float16 add and subtract: the no-broadcast block path over whole crouton
// blocks (compiled once on VTCM croutons), the broadcasting tile walk, the
// flat add, and the conditional add that a predicate turns into a copy.
// Arithmetic as in ops/common/fp16_arith.h.
#include <cstdint>

#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"

namespace trisk::fp16_add {

// The in-block start position (the one-input walk's, ops/common).
using fp16_walk::start_position;

// Block counts (from the padded dims) and in-block start positions of the
// three croutons agree, and so do their logical dims: one block kernel can
// serve. The logical dims are compared too: equal block counts alone would
// combine blocks of differently shaped tensors element by element.
template <class TO, class TA, class TB>
bool blocks_line_up(TO const& out, TA const& a, TB const& b) {
  const unsigned n = out.blocktab_len();
  if (a.blocktab_len() != n || b.blocktab_len() != n) return false;
  const uint32_t p = start_position(out);
  if (start_position(a) != p || start_position(b) != p) return false;
  return ops_int::dims_of(out) == ops_int::dims_of(a) && ops_int::dims_of(out) == ops_int::dims_of(b);
}

// The block test, and every block there: a tensor left without storage by
// its serialized graph goes to the walk, which skips missing blocks, instead
// of the kernel, which would read them.
template <class TO, class TA, class TB>
bool block_kernel_serves(TO const& out, TA const& a, TB const& b) {
  return blocks_line_up(out, a, b) && !has_null_block(out) && !has_null_block(a) && !has_null_block(b);
}

// A crouton's block table, as the block kernels take it.
template <class T>
uint16_t* const* out_table(T& t) {
  return reinterpret_cast<uint16_t* const*>(t.storage_word());
}
template <class T>
uint16_t const* const* in_table(T const& t) {
  return reinterpret_cast<uint16_t const* const*>(t.storage_word());
}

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
