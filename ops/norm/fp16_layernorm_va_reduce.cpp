// The reduce of partial layer-norm statistics, IEEE words: the partials
// merged in list order, finished into mean and the three-step inverse
// deviation.
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm.h"
#include "ops/norm/fp16_layernorm_reg.h"
#include "ops/norm/fp16_layernorm_walks.h"

// Merge step s takes vector s of both tables, so the list order must be the order the tables were
// built for. Three partials mean two entries in more and 64 words per table; an empty list just
// finishes the first partial. The position count is the first partial's last dimension, which must
// be a multiple of 32: 48 rounds up to 64 and is refused.
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_sf(TS& out, Tensor const& inv_n, PlainFloatTensor const& eps,
                                               TS const& m2w, TS const& meanw, TS const& first,
                                               Vector<TS const*> const& more) {
  return trisk::fp16_ln::reduce<trisk::ops_int::welford::ieee_words, true>(
      "layernorm_2d_fp16_va_reduce_sf", out, inv_n, eps, m2w, meanw, first, more);
}

#define ZP_LN_REDUCE(T)                                                                                    \
  template GraphStatus qf32_va_parallel_welford_reduce_sf<T>(T&, Tensor const&, PlainFloatTensor const&, T const&, \
                                                             T const&, T const&, Vector<T const*> const&)
// Epsilon remains a main-memory tensor in all four, including those whose statistics are in TCM.
ZP_LN_REDUCE(Int32Tensor);
ZP_LN_REDUCE(Int32Tensor_TCM);
ZP_LN_REDUCE(PlainFloatTensor);
ZP_LN_REDUCE(PlainFloatTensor_TCM);
#undef ZP_LN_REDUCE

namespace {

using namespace trisk::fp16_ln::reg;

}  // namespace

ZP_REGISTER_OPS(
    ln_op<"q::layernorm_2d_fp16_va_reduce_sf", &qf32_va_parallel_welford_reduce_sf<Int32Tensor>>,
    ln_op<"q::layernorm_2d_fp16_va_reduce_sf.tcm", &qf32_va_parallel_welford_reduce_sf<Int32Tensor_TCM>>,
    ln_op<"q::layernorm_2d_fp16_va_reduce_sf", &qf32_va_parallel_welford_reduce_sf<PlainFloatTensor>>,
    ln_op<"q::layernorm_2d_fp16_va_reduce_sf.tcm", &qf32_va_parallel_welford_reduce_sf<PlainFloatTensor_TCM>>);
