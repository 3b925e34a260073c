// Float16 layer normalization, the compat family: the same walks with qf32
// words in the statistics, the tables and the preprocessed gamma, the Welford
// step from chunk 0 on, and the two-step inverse square root.
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm.h"
#include "ops/norm/fp16_layernorm_reg.h"
#include "ops/norm/fp16_layernorm_walks.h"

namespace {

using QW = trisk::ops_int::welford::qf32_words;
namespace ln = trisk::fp16_ln;

}  // namespace

// Unlike the IEEE family, chunk 0 also runs through the Welford step from a zero mean, so the
// first vector of recip is really read and must be filled in. Even a depth of 32 needs it. All
// three tables are decoded as qf32 words, and M2 leaves undivided in the same form for the reduce.
template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_depth(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                               TT const& meanw) {
  return ln::depth_moments<QW, true, false>("layernorm_2d_fp16_moments", stats, in, recip, m2w, &meanw, 0.0f);
}

// Epsilon stays an IEEE single.
template <class TS, class TC, class TT, class TE>
GraphStatus compute_depth_moments_full(TS& stats, TC const& in, TT const& recip, TT const& m2w, TE const& eps) {
  using namespace trisk::fp16_ln;
  // The size test comes before the read because it also counts a null data pointer as no storage.
  ln::words<TE> e(eps);
  if (!e.holds(1)) {
    OPLOG_ERROR("layernorm_2d_fp16_oneshot_moments: epsilon holds no element");
    return kRefused;
  }
  // Only epsilon is taken by its IEEE bits; 1/D is passed through the qf32 table form before it
  // scales M2. The compat flag also switches the finish to the two-step root, so results need not
  // match the IEEE family bit for bit.
  return ln::depth_moments<QW, true, true>("layernorm_2d_fp16_oneshot_moments", stats, in, recip, m2w,
                                           static_cast<TT const*>(nullptr), trisk::ops_int::bits_float(e.raw()[0]));
}

// Gamma has to come from the compat preprocess op and stats from the compat one-shot or reduce.
// Both families use Int32Tensor for these operands, so mixing them compiles and passes the size
// checks but misreads the words. Beta stays IEEE.
template <class TC, class TS, class TB>
GraphStatus layernorm_depth_normalize_full(TC& out, TC const& in, TS const& gamma, TB const& beta, TS const& stats) {
  return ln::depth_normalize<QW>("layernorm_2d_fp16_normalize", out, in, gamma, beta, stats);
}

// The source is IEEE singles and the output qf32 words, so running the op on its own output would
// encode the values twice.
template <class TO, class TI>
GraphStatus layernorm_2d_fp16_preprocess_gamma(TO& out, TI const& gamma) {
  return ln::preprocess_gamma<QW>("layernorm_2d_fp16_preprocess_gamma", out, gamma);
}

namespace {

using namespace trisk::fp16_ln::reg;

}  // namespace

// The bodies the registrations use, also called directly by the tests.
template GraphStatus compute_welford_partial_sums_depth<I, CE, F>(I&, CE const&, F const&, F const&, F const&);
template GraphStatus compute_welford_partial_sums_depth<IT, CT, FT>(IT&, CT const&, FT const&, FT const&, FT const&);
template GraphStatus compute_depth_moments_full<I, CE, F, F>(I&, CE const&, F const&, F const&, F const&);
template GraphStatus compute_depth_moments_full<IT, CT, FT, F>(IT&, CT const&, FT const&, FT const&, F const&);
template GraphStatus layernorm_depth_normalize_full<CE, I, F>(CE&, CE const&, I const&, F const&, I const&);
template GraphStatus layernorm_depth_normalize_full<CT, IT, FT>(CT&, CT const&, IT const&, FT const&, IT const&);
template GraphStatus layernorm_2d_fp16_preprocess_gamma<I, F>(I&, F const&);

ZP_REGISTER_OPS(
    ln_op<"q::layernorm_2d_fp16_moments", &compute_welford_partial_sums_depth<I, CE, F>>,
    ln_op<"q::layernorm_2d_fp16_moments.tcm", &compute_welford_partial_sums_depth<IT, CT, FT>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments", &compute_depth_moments_full<I, CE, F, F>>,
    ln_op<"q::layernorm_2d_fp16_oneshot_moments.tcm", &compute_depth_moments_full<IT, CT, FT, F>>,
    ln_op<"q::layernorm_2d_fp16_normalize", &layernorm_depth_normalize_full<CE, I, F>>,
    ln_op<"q::layernorm_2d_fp16_normalize.tcm", &layernorm_depth_normalize_full<CT, IT, FT>>,
    ln_op<"q::layernorm_2d_fp16_preprocess_gamma", &layernorm_2d_fp16_preprocess_gamma<I, F>>);
