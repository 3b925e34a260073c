// Float16 group and instance normalization, the IEEE-storing family: the
// Welford partial sums per batch and channel, the grouped moments, the gamma
// pairs and the apply (with its ReLU form).
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_instance_norm.h"
#include "ops/common/value_tensor.h"

namespace {

using IW = trisk::ops_int::welford::ieee_words;
namespace in = trisk::fp16_in;

}  // namespace

// The statistics leave as IEEE singles, which the grouped moments below read directly as floats.
// The table needs one vector of 32 words per sample: an 8 x 4 input takes 32 vectors, or 1024
// words, and every chunk starts again at vector 0.
template <class TS, class TC, class TT>
GraphStatus welford_algorithm_hw_crouton_impl_v(TS& stats, TC const& input, TT const& recip) {
  return in::partial_sums<IW>("welford_algorithm_hw_crouton_impl", stats, input, recip);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TS, class TC, class TT>
[[gnu::used]] GraphStatus welford_algorithm_hw_crouton_impl(TS& stats, TC const& input, TT const& recip) {
  // The value types are spelled out because deduction would take the operands' own types and build
  // a body for each placement.
  return welford_algorithm_hw_crouton_impl_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TC>,
                                             trisk::value_tensor_t<TT>>(stats, input, recip);
}

// Merges each group of g channels into one mean and one M2, and repeats the group's inverse
// deviation for each of its channels. Channels past the last whole group stay unwritten: with an
// output depth of 10 and g = 4, only channels 0 to 7 are stored.
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_grouped_moments_sf_v(TS& out, TS const& m2w, TS const& meanw,
                                                                Tensor const& inv_n, PlainFloatTensor const& eps,
                                                                TS const& gamma, TensorSclrDT<DType::Int32> const& g,
                                                                TS const& stats) {
  // The true selects the guard for a tiny variance term. The 41 numbers the first of four debug
  // lines, 41 to 44, and has no effect on results.
  return in::grouped_moments<IW, true>("qf32_va_parallel_welford_reduce_grouped_moments_sf", "fp16_groupnorm", 41,
                                       out, m2w, meanw, inv_n, eps, gamma, g, stats);
}
template <class TS>
[[gnu::used]] GraphStatus qf32_va_parallel_welford_reduce_grouped_moments_sf(
    TS& out, TS const& m2w, TS const& meanw, Tensor const& inv_n, PlainFloatTensor const& eps, TS const& gamma,
    TensorSclrDT<DType::Int32> const& g, TS const& stats) {
  return qf32_va_parallel_welford_reduce_grouped_moments_sf_v<trisk::value_tensor_t<TS>>(out, m2w, meanw, inv_n, eps,
                                                                                         gamma, g, stats);
}

// Each gamma is written twice because a crouton interleaves two columns, so halves 2 l and 2 l + 1
// share channel l. Channel 3 lands in elements 6 and 7. The apply reads 64 halves per chunk, so 40
// channels need room for 128.
template <class TO, class TI>
GraphStatus preprocess_gamma_v(TO& out, TI const& gamma) {
  return in::gamma_pairs("preprocess_gamma", out, gamma);
}
template <class TO, class TI>
[[gnu::used]] GraphStatus preprocess_gamma(TO& out, TI const& gamma) {
  return preprocess_gamma_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TI>>(out, gamma);
}

template <bool Relu, class TC, class TS, class TG, class TB>
GraphStatus instance_norm_from_welfords_sf_fp16_core_v(TC& out, TC const& input, TS const& stats, TG const& gpair,
                                                     TB const& beta) {
  // Row 0 must already hold gamma times the mean and row 1 the inverse deviation, as the grouped
  // moments leave them, not raw partial sums. With x = 3, gamma = 2, mean = 1, inverse 0.5 and
  // beta = 1 the result is (6 - 2) 0.5 + 1 = 3.
  return in::apply<IW, Relu>(Relu ? "instance_norm_from_welfords_sf_fp16_core" : "instance_norm_from_welfords_sf_fp16",
                             out, input, stats, gpair, beta);
}
template <bool Relu, class TC, class TS, class TG, class TB>
[[gnu::used]] GraphStatus instance_norm_from_welfords_sf_fp16_core(TC& out, TC const& input, TS const& stats,
                                                                   TG const& gpair, TB const& beta) {
  return instance_norm_from_welfords_sf_fp16_core_v<Relu, trisk::value_tensor_t<TC>, trisk::value_tensor_t<TS>,
                                                    trisk::value_tensor_t<TG>, trisk::value_tensor_t<TB>>(
      out, input, stats, gpair, beta);
}

template <class TC, class TS, class TG, class TB>
GraphStatus instance_norm_from_welfords_sf_fp16_v(TC& out, TC const& input, TS const& stats, TG const& gpair,
                                                TB const& beta) {
  // Only Relu is given; the other types are deduced and are mapped to value types once more inside
  // the core form.
  return instance_norm_from_welfords_sf_fp16_core<false>(out, input, stats, gpair, beta);
}
template <class TC, class TS, class TG, class TB>
[[gnu::used]] GraphStatus instance_norm_from_welfords_sf_fp16(TC& out, TC const& input, TS const& stats,
                                                              TG const& gpair, TB const& beta) {
  return instance_norm_from_welfords_sf_fp16_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TS>,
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

// The header only declares these two templates, so direct callers depend on the all-DDR
// instantiations made here.
template GraphStatus welford_algorithm_hw_crouton_impl<F, CE, F>(F&, CE const&, F const&);
template GraphStatus instance_norm_from_welfords_sf_fp16<CE, F, H, F>(CE&, CE const&, F const&, H const&, F const&);

// The partial sums' signatures are lost: the plain name over the all-DDR
// placement, the ".tcm" name over every placement with an operand in VTCM
// (the candidates the operand types allow).
#define ZP_PS(NAME, TS, TC, TT) trisk::op<NAME, &welford_algorithm_hw_crouton_impl<TS, TC, TT>>
// Three operands in two placements give eight combinations; these seven leave out F, CE, F, which
// the plain name takes.
#define ZP_PS_TCM(NAME)                                                                                      \
  ZP_PS(NAME, FT, CE, F), ZP_PS(NAME, F, CT, F), ZP_PS(NAME, F, CE, FT), ZP_PS(NAME, FT, CT, F),             \
      ZP_PS(NAME, FT, CE, FT), ZP_PS(NAME, F, CT, FT), ZP_PS(NAME, FT, CT, FT)
// Unlike the partial sums, the apply's VTCM names take all four operands in VTCM, and the ReLU
// form exists only there.
ZP_REGISTER_OPS(
    ZP_PS("q::InstanceNorm.fp16.compute_welford_partial_sums_sf", F, CE, F),
    ZP_PS_TCM("q::InstanceNorm.fp16.compute_welford_partial_sums_sf.tcm"),
    trisk::op<"q::va_parallel_welford_reduce_grouped_moments_sf", &qf32_va_parallel_welford_reduce_grouped_moments_sf<F>>,
    trisk::op<"q::preprocess_gamma.fp16", &preprocess_gamma<H, H>>,
    trisk::op<"q::InstanceNorm_sf.fp16", &instance_norm_from_welfords_sf_fp16<CE, F, H, F>>,
    trisk::op<"q::InstanceNorm_sf.fp16.tcm", &instance_norm_from_welfords_sf_fp16<CT, FT, HT, FT>>,
    trisk::op<"q::InstanceNorm_sf.fp16.tcm.relu", &instance_norm_from_welfords_sf_fp16_core<true, CT, FT, HT, FT>>);
#undef ZP_PS_TCM
#undef ZP_PS
