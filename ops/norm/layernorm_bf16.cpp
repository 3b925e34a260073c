// Bfloat16 layer normalization over crouton blocks: per-position Welford
// statistics, one-shot statistics, whole-tensor (hwd) statistics, and the two
// normalizes. The walks are the float16 ones (fp16_layernorm_walks.h) over
// bfloat16 elements: widened exactly, narrowed nearest even with NaN 0x7FA0.
// A short operand or table is refused with status 7 and an error line, and
// nothing is written.
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm_walks.h"

namespace {

// Binds the bfloat16 layer normalization ops to shared walks. Each wrapper forwards its operands
// to a walk in ln together with the op's name for messages, and hands the walk's status back to
// the graph. The moments wrappers fill a statistics tensor, and the normalizes take statistics as
// an input along with gamma and beta. No state is kept between calls.
constexpr char kLogFile[] = "layernorm_bf16";

using IW = trisk::ops_int::welford::ieee_words;
namespace ln = trisk::fp16_ln;

using CE = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_depth_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                  TT const& meanw) {
  // The mean table goes in by address because the walk takes a pointer there, which the one-shot
  // form below leaves null. The closing 0.0f fills the epsilon argument, as this form has no
  // epsilon operand.
  return ln::depth_moments<IW, false, false>("layernorm_2d_bf16_moments", stats, in, recip, m2w, &meanw, 0.0f);
}

template <class TS, class TC, class TT, class TE>
GraphStatus compute_depth_moments_full_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w, TE const& eps) {
  ln::words<TE> w(eps);
  // Has to come before the raw()[0] read below, which needs one element to exist.
  if (!w.holds(1)) {
    OPLOG_ERROR("layernorm_2d_bf16_oneshot_moments: epsilon holds no element");
    return ln::bf16_elems::refused;
  }
  // Epsilon is handed over as the float whose bits are its first word; later elements are not
  // looked at. The null pointer is cast so that it still carries the table type.
  return ln::depth_moments<IW, false, true>("layernorm_2d_bf16_oneshot_moments", stats, in, recip, m2w,
                                            static_cast<TT const*>(nullptr),
                                            trisk::ops_int::bits_float(w.raw()[0]));
}

template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_hwd_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                TT const&) {
  // The hwd walk gets no mean table, so the fifth operand stays unnamed, and the IW policy of the
  // depth walks is not passed either.
  return ln::hwd_moments("layernorm_bf16_moments_hwd", stats, in, recip, m2w);
}

template <class TC, class TS, class TB>
GraphStatus layernorm_depth_normalize_full_sf(TC& out, TC const& in, TS const& gamma, TB const& beta,
                                              TS const& stats) {
  return ln::depth_normalize<IW>("layernorm_2d_bf16_normalize", out, in, gamma, beta, stats);
}

template <class TC, class TS, class TB>
GraphStatus layernorm_hwd_normalize_full_sf(TC& out, TC const& in, TS const& gamma, TB const& beta,
                                            TS const& stats) {
  return ln::hwd_normalize("layernorm_bf16_normalize_hwd", out, in, gamma, beta, stats);
}

// One alias for the whole table below, so a change to its last argument reaches every op of this
// file.
template <trisk::fixed_string Name, auto Fn>
using ln_op = trisk::op<Name, Fn, 0x4>;

}  // namespace

// Epsilon keeps the plain float type F even in the .tcm one-shot op, while the statistics and
// tables there use the TCM type.
ZP_REGISTER_OPS(
    ln_op<"q::layernorm_2d_bf16_moments", &compute_welford_partial_sums_depth_sf<F, CE, F>>,
    ln_op<"q::layernorm_2d_bf16_moments.tcm", &compute_welford_partial_sums_depth_sf<FT, CT, FT>>,
    ln_op<"q::layernorm_2d_bf16_oneshot_moments", &compute_depth_moments_full_sf<F, CE, F, F>>,
    ln_op<"q::layernorm_2d_bf16_oneshot_moments.tcm", &compute_depth_moments_full_sf<FT, CT, FT, F>>,
    ln_op<"q::layernorm_bf16_moments_hwd", &compute_welford_partial_sums_hwd_sf<F, CE, F>>,
    ln_op<"q::layernorm_bf16_moments_hwd.tcm", &compute_welford_partial_sums_hwd_sf<FT, CT, FT>>,
    ln_op<"q::layernorm_2d_bf16_normalize", &layernorm_depth_normalize_full_sf<CE, F, F>>,
    ln_op<"q::layernorm_2d_bf16_normalize.tcm", &layernorm_depth_normalize_full_sf<CT, FT, FT>>,
    ln_op<"q::layernorm_bf16_normalize_hwd", &layernorm_hwd_normalize_full_sf<CE, F, F>>,
    ln_op<"q::layernorm_bf16_normalize_hwd.tcm", &layernorm_hwd_normalize_full_sf<CT, FT, FT>>);
