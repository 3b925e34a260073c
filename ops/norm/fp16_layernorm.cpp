// Float16 layer normalization, the IEEE-storing family: Welford, one-shot and
// hwd statistics, the depth and hwd normalize, the gamma copy.
#include "ops/norm/fp16_layernorm.h"

#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm_reg.h"
#include "ops/norm/fp16_layernorm_walks.h"
#include "ops/common/value_tensor.h"

namespace {

using IW = trisk::ops_int::welford::ieee_words;
namespace ln = trisk::fp16_ln;

// The first word of a PlainFloat operand.
template <class TE>
bool epsilon_of(TE const& t, float& eps) {
  // The word is taken by its bits, so the operand must hold an IEEE single; an integer 1 would be
  // read as a tiny denormal. A tensor with no element or a null data pointer gives false and
  // leaves eps as it was.
  ln::words<TE> w(t);
  if (!w.holds(1)) return false;
  eps = trisk::ops_int::bits_float(w.raw()[0]);
  return true;
}

}  // namespace

// The flags select the non-compat step and no finishing: chunk 0 is copied in as the starting
// means with M2 at 0, and the reciprocal table is read from its second vector on, though the size
// check still asks for the first. Row 1 receives M2 undivided, so a reduce has to run before a
// normalize can use these statistics; the 0.0f epsilon is never read. With depth 70 there are 3
// chunks, and the last one updates only 70 % 32 = 6 lanes.
template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_depth_sf_v(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                  TT const& meanw) {
  return ln::depth_moments<IW, false, false>("layernorm_2d_fp16_moments_sf", stats, in, recip, m2w, &meanw, 0.0f);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TS, class TC, class TT>
[[gnu::used]] GraphStatus compute_welford_partial_sums_depth_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                  TT const& meanw) {
  // The type arguments are spelled out because deduction from the operands would pick the
  // registered types again and instantiate a separate walk for each.
  return compute_welford_partial_sums_depth_sf_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TC>,
                                                 trisk::value_tensor_t<TT>>(stats, in, recip, m2w, meanw);
}

// One-shot statistics need no reduce: each vector is finished on the spot as M2 / D + eps, then
// inverted and rooted. With D = 64 and M2 = 128 the variance is 2, and row 1 gets about 0.707 for
// a small epsilon. Depths that are not a multiple of 32 are refused by the walk.
template <class TS, class TC, class TT, class TE>
GraphStatus compute_depth_moments_full_sf_v(TS& stats, TC const& in, TT const& recip, TT const& m2w, TE const& eps) {
  using namespace trisk::fp16_ln;
  float e = 0.0f;
  // Epsilon is checked before the walk starts, so a refusal here leaves the statistics untouched.
  if (!epsilon_of(eps, e)) {
    OPLOG_ERROR("layernorm_2d_fp16_oneshot_moments_sf: epsilon holds no element");
    return kRefused;
  }
  // The null table makes the walk use 0.5 as mean weight at all five merge levels, which holds
  // because full chunks give every lane the same sample count. The cast is required: TT cannot be
  // deduced from a bare nullptr.
  return ln::depth_moments<IW, false, true>("layernorm_2d_fp16_oneshot_moments_sf", stats, in, recip, m2w,
                                            static_cast<TT const*>(nullptr), e);
}
template <class TS, class TC, class TT, class TE>
[[gnu::used]] GraphStatus compute_depth_moments_full_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w, TE const& eps) {
  return compute_depth_moments_full_sf_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TC>,
                                         trisk::value_tensor_t<TT>, trisk::value_tensor_t<TE>>(stats, in, recip, m2w,
                                                                                               eps);
}

// The walk takes depth 64 only and treats each (row, column) as one sample per lane, so recip
// needs 32 words for each of the H W samples and m2w six vectors per batch. For 8 rows, 8 columns
// and 2 batches that is 2048 and 384 words. The last operand is accepted to keep the op's
// signature and is not read. Row 1 is M2, not yet an inverse deviation.
template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_hwd_sf_v(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                TT const&) {
  return ln::hwd_moments("layernorm_fp16_moments_hwd_sf", stats, in, recip, m2w);
}
template <class TS, class TC, class TT>
[[gnu::used]] GraphStatus compute_welford_partial_sums_hwd_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w, TT const& a4) {
  return compute_welford_partial_sums_hwd_sf_v<trisk::value_tensor_t<TS>, trisk::value_tensor_t<TC>,
                                               trisk::value_tensor_t<TT>>(stats, in, recip, m2w, a4);
}

// Row 1 of stats must already be the inverse deviation, from the one-shot op or a reduce; M2 there
// would pass every check and scale wrongly. Gamma shares the type TS with the statistics since
// both are read through the family's word form, while beta is read as plain floats. For x = 3,
// mean 1, inverse 0.5, gamma 2 and beta 0.25 the result is 2 * (2 * 0.5) + 0.25 = 2.25.
template <class TC, class TS, class TB>
GraphStatus layernorm_depth_normalize_full_sf_v(TC& out, TC const& in, TS const& gamma, TB const& beta,
                                              TS const& stats) {
  return ln::depth_normalize<IW>("layernorm_2d_fp16_normalize_sf", out, in, gamma, beta, stats);
}
template <class TC, class TS, class TB>
[[gnu::used]] GraphStatus layernorm_depth_normalize_full_sf(TC& out, TC const& in, TS const& gamma, TB const& beta, TS const& stats) {
  return layernorm_depth_normalize_full_sf_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TS>,
                                             trisk::value_tensor_t<TB>>(out, in, gamma, beta, stats);
}

// Gamma and beta are addressed without a batch index, so all batches share them, and each uses its
// own width and depth as strides. With gamma of width 5 and depth 64, row 2, column 3, chunk 1
// starts at word (2 * 5 + 3) * 64 + 32 = 864.
template <class TC, class TB>
GraphStatus layernorm_hwd_normalize_full_sf_v(TC& out, TC const& in, TB const& gamma, TB const& beta,
                                            TB const& stats) {
  return ln::hwd_normalize("layernorm_fp16_normalize_hwd_sf", out, in, gamma, beta, stats);
}
template <class TC, class TB>
[[gnu::used]] GraphStatus layernorm_hwd_normalize_full_sf(TC& out, TC const& in, TB const& gamma, TB const& beta, TB const& stats) {
  return layernorm_hwd_normalize_full_sf_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TB>>(out, in, gamma, beta,
                                                                                                 stats);
}

// The count comes from the allocated dims, not the logical ones, so padding words are carried
// along: a gamma of 40 values allocated as 64 yields 64 words, the two full vectors that the depth
// normalize reads for 40 channels. An allocated size of zero returns success with nothing written.
template <class TO, class TI>
GraphStatus layernorm_2d_fp16_preprocess_gamma_sf_v(TO& out, TI const& gamma) {
  return ln::preprocess_gamma<IW>("layernorm_2d_fp16_preprocess_gamma_sf", out, gamma);
}
template <class TO, class TI>
[[gnu::used]] GraphStatus layernorm_2d_fp16_preprocess_gamma_sf(TO& out, TI const& gamma) {
  return layernorm_2d_fp16_preprocess_gamma_sf_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TI>>(out, gamma);
}

namespace {

using namespace trisk::fp16_ln::reg;

}  // namespace

// The bodies the registrations use, also called directly by the tests.
#define ZP_LN_DEPTH(fn, TS, TC, TT) template GraphStatus fn<TS, TC, TT>(TS&, TC const&, TT const&, TT const&, TT const&)
#define ZP_LN_ONESHOT(fn, TS, TC, TT, TE) \
  template GraphStatus fn<TS, TC, TT, TE>(TS&, TC const&, TT const&, TT const&, TE const&)
// The crouton type comes first here, unlike in the two macros above, and TS stands for both gamma
// and the statistics.
#define ZP_LN_NORM(fn, TC, TS, TB) template GraphStatus fn<TC, TS, TB>(TC&, TC const&, TS const&, TB const&, TS const&)
ZP_LN_DEPTH(compute_welford_partial_sums_depth_sf, I, CE, F);
ZP_LN_DEPTH(compute_welford_partial_sums_depth_sf, F, CE, F);
ZP_LN_DEPTH(compute_welford_partial_sums_depth_sf, IT, CT, FT);
ZP_LN_DEPTH(compute_welford_partial_sums_depth_sf, FT, CT, FT);
ZP_LN_DEPTH(compute_welford_partial_sums_hwd_sf, F, CE, F);
ZP_LN_DEPTH(compute_welford_partial_sums_hwd_sf, FT, CT, FT);
ZP_LN_ONESHOT(compute_depth_moments_full_sf, I, CE, F, F);
ZP_LN_ONESHOT(compute_depth_moments_full_sf, F, CE, F, F);
ZP_LN_ONESHOT(compute_depth_moments_full_sf, IT, CT, FT, F);
// FT statistics are instantiated with epsilon in either memory class, IT statistics with a
// main-memory epsilon only.
ZP_LN_ONESHOT(compute_depth_moments_full_sf, FT, CT, FT, FT);
ZP_LN_ONESHOT(compute_depth_moments_full_sf, FT, CT, FT, F);
ZP_LN_NORM(layernorm_depth_normalize_full_sf, CE, I, F);
ZP_LN_NORM(layernorm_depth_normalize_full_sf, CE, F, F);
ZP_LN_NORM(layernorm_depth_normalize_full_sf, CT, IT, FT);
ZP_LN_NORM(layernorm_depth_normalize_full_sf, CT, FT, FT);
template GraphStatus layernorm_hwd_normalize_full_sf<CE, F>(CE&, CE const&, F const&, F const&, F const&);
template GraphStatus layernorm_hwd_normalize_full_sf<CT, FT>(CT&, CT const&, FT const&, FT const&, FT const&);
template GraphStatus layernorm_2d_fp16_preprocess_gamma_sf<I, F>(I&, F const&);
#undef ZP_LN_DEPTH
#undef ZP_LN_ONESHOT
#undef ZP_LN_NORM

// An op name recurs once per set of operand types, and the .tcm names go with the _TCM tensors. A
// new type set needs its entry both here and in the instantiation list above.
ZP_REGISTER_OPS(
    ln_op<"q::layernorm_2d_fp16_moments_sf", &compute_welford_partial_sums_depth_sf<I, CE, F>>,
    ln_op<"q::layernorm_2d_fp16_moments_sf", &compute_welford_partial_sums_depth_sf<F, CE, F>>,
    ln_op<"q::layernorm_2d_fp16_moments_sf.tcm", &compute_welford_partial_sums_depth_sf<IT, CT, FT>>,
    ln_op<"q::layernorm_2d_fp16_moments_sf.tcm", &compute_welford_partial_sums_depth_sf<FT, CT, FT>>,
    ln_op<"q::layernorm_fp16_moments_hwd_sf", &compute_welford_partial_sums_hwd_sf<F, CE, F>>,
    ln_op<"q::layernorm_fp16_moments_hwd_sf.tcm", &compute_welford_partial_sums_hwd_sf<FT, CT, FT>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments_sf", &compute_depth_moments_full_sf<I, CE, F, F>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments_sf", &compute_depth_moments_full_sf<F, CE, F, F>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments_sf.tcm", &compute_depth_moments_full_sf<IT, CT, FT, F>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments_sf.tcm", &compute_depth_moments_full_sf<FT, CT, FT, FT>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments_sf.tcm", &compute_depth_moments_full_sf<FT, CT, FT, F>>,
    ln_op<"q::layernorm_2d_fp16_normalize_sf", &layernorm_depth_normalize_full_sf<CE, I, F>>,
    ln_op<"q::layernorm_2d_fp16_normalize_sf", &layernorm_depth_normalize_full_sf<CE, F, F>>,
    ln_op<"q::layernorm_2d_fp16_normalize_sf.tcm", &layernorm_depth_normalize_full_sf<CT, IT, FT>>,
    ln_op<"q::layernorm_2d_fp16_normalize_sf.tcm", &layernorm_depth_normalize_full_sf<CT, FT, FT>>,
    ln_op<"q::layernorm_fp16_normalize_hwd_sf", &layernorm_hwd_normalize_full_sf<CE, F>>,
    ln_op<"q::layernorm_fp16_normalize_hwd_sf.tcm", &layernorm_hwd_normalize_full_sf<CT, FT>>,
    ln_op<"q::layernorm_2d_fp16_preprocess_gamma_sf", &layernorm_2d_fp16_preprocess_gamma_sf<I, F>>);
