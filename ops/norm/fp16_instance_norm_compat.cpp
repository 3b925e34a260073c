// Float16 group and instance normalization, the compat family: the partial
// sums read their reciprocal table and store mean and M2 as qf32 words; the
// grouped moments read IEEE singles, take the bare three-step inverse root
// and store gamma mean and the inverse deviation as qf32 words; the apply
// reads both statistics rows as qf32 words and beta as IEEE singles.
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_instance_norm.h"
#include "ops/common/value_tensor.h"

namespace {

using QW = trisk::ops_int::welford::qf32_words;
namespace in = trisk::fp16_in;

}  // namespace

template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_v(TS& stats, TC const& input, TT const& recip) {
  return in::partial_sums<QW>("compute_welford_partial_sums", stats, input, recip);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TS, class TC, class TT>
[[gnu::used]] GraphStatus compute_welford_partial_sums(TS& stats, TC const& input, TT const& recip) {
  return compute_welford_partial_sums_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TC>,
                                        trisk::value_tensor_t<TT>>(stats, input, recip);
}

template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_grouped_moments_v(TS& out, TS const& m2w, TS const& meanw,
                                                             Tensor const& inv_n, PlainFloatTensor const& eps,
                                                             TS const& gamma, TensorSclrDT<DType::Int32> const& g,
                                                             TS const& stats) {
  return in::grouped_moments<QW, false>("qf32_va_parallel_welford_reduce_grouped_moments", "fp16_groupnorm_compat",
                                        43, out, m2w, meanw, inv_n, eps, gamma, g, stats);
}
template <class TS>
[[gnu::used]] GraphStatus qf32_va_parallel_welford_reduce_grouped_moments(TS& out, TS const& m2w, TS const& meanw,
                                                                          Tensor const& inv_n,
                                                                          PlainFloatTensor const& eps, TS const& gamma,
                                                                          TensorSclrDT<DType::Int32> const& g,
                                                                          TS const& stats) {
  return qf32_va_parallel_welford_reduce_grouped_moments_v<trisk::value_tensor_t<TS>>(out, m2w, meanw, inv_n, eps,
                                                                                      gamma, g, stats);
}

template <class TC, class TS, class TG, class TB>
GraphStatus instance_norm_from_welfords_fp16_v(TC& out, TC const& input, TS const& stats, TG const& gpair,
                                             TB const& beta) {
  return in::apply<QW, false>("instance_norm_from_welfords_fp16", out, input, stats, gpair, beta);
}
template <class TC, class TS, class TG, class TB>
[[gnu::used]] GraphStatus instance_norm_from_welfords_fp16(TC& out, TC const& input, TS const& stats, TG const& gpair,
                                                           TB const& beta) {
  return instance_norm_from_welfords_fp16_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TS>,
                                            trisk::value_tensor_t<TG>, trisk::value_tensor_t<TB>>(out, input, stats,
                                                                                                  gpair, beta);
}

namespace {

using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;
using H = PlainFloat16Tensor;
using HT = PlainFloat16Tensor_TCM;

}  // namespace

// As the IEEE twin: the plain name over the all-DDR placement, the ".tcm"
// name over every placement with an operand in VTCM.
#define ZP_PS(NAME, TS, TC, TT) trisk::op<NAME, &compute_welford_partial_sums<TS, TC, TT>>
#define ZP_PS_TCM(NAME)                                                                                      \
  ZP_PS(NAME, FT, CE, F), ZP_PS(NAME, F, CT, F), ZP_PS(NAME, F, CE, FT), ZP_PS(NAME, FT, CT, F),             \
      ZP_PS(NAME, FT, CE, FT), ZP_PS(NAME, F, CT, FT), ZP_PS(NAME, FT, CT, FT)
ZP_REGISTER_OPS(ZP_PS("q::InstanceNorm.fp16.compute_welford_partial_sums", F, CE, F),
                ZP_PS_TCM("q::InstanceNorm.fp16.compute_welford_partial_sums.tcm"),
                trisk::op<"q::va_parallel_welford_reduce_grouped_moments",
                          &qf32_va_parallel_welford_reduce_grouped_moments<F>>,
                trisk::op<"q::InstanceNorm.fp16", &instance_norm_from_welfords_fp16<CE, F, H, F>>,
                trisk::op<"q::InstanceNorm.fp16.tcm", &instance_norm_from_welfords_fp16<CT, FT, HT, FT>>);
#undef ZP_PS_TCM
#undef ZP_PS
