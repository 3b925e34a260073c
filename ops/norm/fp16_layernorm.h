#pragma once
// Float16 layer normalization over crouton blocks, as a prepared graph chains
// it: statistics per position (Welford, or one-shot mean and inverse
// deviation) or per batch over rows, columns and channels (hwd), an optional
// reduce of partial statistics, then the normalize. Two families: `_sf`
// stores IEEE singles, the compat ops qf32 words (qf32_encode's form) in the
// statistics, the prepared tables and the preprocessed gamma.
//
// Statistics tensor: flat 32-bit words in two rows, row 0 at word 0 (mean),
// row 1 at word D, D its last dimension (M2 after Welford statistics, the
// inverse deviation after one-shot statistics or a reduce). Position
// p = (b H + h) W4 + w over the width rounded up to 4; whole vectors of 32
// positions, the words after the last position zero. The hwd statistics of
// batch b sit at word 32 b of each row.
//
// Every walk refuses (status 2, an error line, nothing written) operands
// shorter than what it reads.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_depth_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                  TT const& meanw);
template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_depth(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                               TT const& meanw);
template <class TS, class TC, class TT, class TE>
GraphStatus compute_depth_moments_full_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w, TE const& eps);
template <class TS, class TC, class TT, class TE>
GraphStatus compute_depth_moments_full(TS& stats, TC const& in, TT const& recip, TT const& m2w, TE const& eps);
template <class TS, class TC, class TT>
GraphStatus compute_welford_partial_sums_hwd_sf(TS& stats, TC const& in, TT const& recip, TT const& m2w,
                                                TT const& unused);
template <class TC, class TS, class TB>
GraphStatus layernorm_depth_normalize_full_sf(TC& out, TC const& in, TS const& gamma, TB const& beta,
                                              TS const& stats);
template <class TC, class TS, class TB>
GraphStatus layernorm_depth_normalize_full(TC& out, TC const& in, TS const& gamma, TB const& beta, TS const& stats);
template <class TC, class TB>
GraphStatus layernorm_hwd_normalize_full_sf(TC& out, TC const& in, TB const& gamma, TB const& beta,
                                            TB const& stats);
template <class TO, class TI>
GraphStatus layernorm_2d_fp16_preprocess_gamma_sf(TO& out, TI const& gamma);
template <class TO, class TI>
GraphStatus layernorm_2d_fp16_preprocess_gamma(TO& out, TI const& gamma);

// The reduce of partial statistics: the fifth input, then the list.
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_sf(TS& out, Tensor const& inv_n, PlainFloatTensor const& eps,
                                               TS const& m2w, TS const& meanw, TS const& first,
                                               Vector<TS const*> const& more);
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce(TS& out, Tensor const& inv_n, PlainFloatTensor const& eps,
                                            TS const& m2w, TS const& meanw, TS const& first,
                                            Vector<TS const*> const& more);

// Layer normalization of 2^K channels in one pass, block by block.
template <unsigned K>
GraphStatus fp16_layernorm_short_depth(F16CroutonTensor_TCM& out, F16CroutonTensor_TCM const& in,
                                       PlainFloatTensor_TCM const& gamma, PlainFloatTensor_TCM const& beta,
                                       Tensor const& eps);
