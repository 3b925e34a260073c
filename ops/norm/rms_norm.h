#pragma once
// The split RMS normalization: per-token sums of the centred squares, gamma
// and beta folded with the output quantization, and the normalize with one
// multiply-add per code. 16-bit crouton, H1 wide and 16-in-8-out forms
// (rms_norm.cpp), 8-bit crouton (rms_norm_qu8.cpp). The normalization values
// between them are layernorm_va_moments.cpp's.
//
// Token order of the sums and the values, batch by batch: 16-bit crouton,
// 32 words per 4-column block (4 · h + w mod 4, rows up to 8, zero words past
// H); wide, 32 words per 32-column block and row; 8-bit, ⌈H/4⌉ vectors per
// 8-column block (8 · (h mod 4) + w mod 8, zero words after the last row).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// Half precision, ties to even, as a float (infinite past 65504).
float round_to_half(float y);

}  // namespace trisk::ops_int

template <class TS, class TI>
GraphStatus rms_norm_depth_q16_compute_norm_sarn(TS& sums, TI const& in);
template <class TS, class TI>
GraphStatus rms_norm_depth_q16_compute_norm_sarn_wide(TS& sums, TI const& in);
template <class TS, class TI>
GraphStatus rms_norm_depth_q8_compute_partial_sum_of_squares_sarn(TS& sums, TI const& in);

template <class TStep>
GraphStatus rmsnorm_gamma_adjust(PlainFloatTensor& out, PlainFloatTensor const& gamma, TStep const& output_step);
template <class TStep, class TOff>
GraphStatus rmsnorm_beta_adjust(PlainFloatTensor& out, PlainFloatTensor const& beta, TStep const& output_step,
                                TOff const& output_offset);

template <class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q16_normalize(TC& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta);
template <class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q16_normalize_wide(TC& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta);
template <class TO, class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q16_in_q8_out_normalize(TO& out, TC const& in, TG const& gamma, TN const& normvals,
                                            TB const& beta);
template <class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q8_apply(TC& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta);
