// The reduce of partial layer-norm statistics, qf32 words: epsilon stays an
// IEEE single, 1/N goes to a qf32 word, the two-step inverse square root.
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm.h"
#include "ops/norm/fp16_layernorm_reg.h"
#include "ops/norm/fp16_layernorm_walks.h"

// The partials and both merge tables are decoded from qf32, so they must come from the compat
// Welford op and matching tables. The false flag picks the two-step root. inv_n multiplies the
// fully merged M2, so it has to be the reciprocal of the sample count over all partials together;
// nothing checks it against the list.
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce(TS& out, Tensor const& inv_n, PlainFloatTensor const& eps, TS const& m2w,
                                            TS const& meanw, TS const& first, Vector<TS const*> const& more) {
  return trisk::fp16_ln::reduce<trisk::ops_int::welford::qf32_words, false>("layernorm_2d_fp16_va_reduce", out,
                                                                            inv_n, eps, m2w, meanw, first, more);
}

// Only the Int32 types appear, matching the statistics that the compat moments ops write.
template GraphStatus qf32_va_parallel_welford_reduce<Int32Tensor>(Int32Tensor&, Tensor const&, PlainFloatTensor const&,
                                                                   Int32Tensor const&, Int32Tensor const&,
                                                                   Int32Tensor const&, Vector<Int32Tensor const*> const&);
template GraphStatus qf32_va_parallel_welford_reduce<Int32Tensor_TCM>(Int32Tensor_TCM&, Tensor const&,
                                                                       PlainFloatTensor const&, Int32Tensor_TCM const&,
                                                                       Int32Tensor_TCM const&, Int32Tensor_TCM const&,
                                                                       Vector<Int32Tensor_TCM const*> const&);

namespace {

using namespace trisk::fp16_ln::reg;

}  // namespace

// The output has the layout of its partials, with row 1 now the inverse deviation, as the compat
// normalize expects.
ZP_REGISTER_OPS(ln_op<"q::layernorm_2d_fp16_va_reduce", &qf32_va_parallel_welford_reduce<Int32Tensor>>,
                ln_op<"q::layernorm_2d_fp16_va_reduce.tcm", &qf32_va_parallel_welford_reduce<Int32Tensor_TCM>>);
