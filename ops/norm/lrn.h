#pragma once
// Local response normalization, y = x (bias + alpha S)^-beta with S the sum
// of squares over a clipped window: one op over real values, and the 8- and
// 16-bit pipeline of squares, channel window sums, one multiplier per
// element and the requantizing apply.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::lrn {

// The bias of the pipeline's power: bias / (alpha s_in^2) in single
// precision, 1e-7 added in double, rounded to float.
float k_of(float alpha, float bias, float s_in);
// ln(v) and e^t of the vector multiplier form.
float ln_vec(float v);
float exp_vec(float t);

}  // namespace trisk::lrn

template <class T>
GraphStatus lrn_impl(T& out, T const& in, Int32Tensor const& radius, PlainFloatTensor const& bias,
                     PlainFloatTensor const& alpha, PlainFloatTensor const& beta, Tensor const& region);
template <class TSq, class TIn>
GraphStatus lrn_opt_tile_reduce(TSq& squares, TIn const& in);
template <class TSq, class TIn>
GraphStatus lrn_q16_opt_tile_reduce(TSq& squares, TIn const& in);
template <class TSq, class TIn>
GraphStatus lrn_ref_tile_reduce(TSq& squares, TIn const& in);
template <class TSum, class TSq>
GraphStatus lrn_sum_opt(TSum& sums, TSq const& squares, Int32Tensor const& radius);
template <class TSum, class TSq>
GraphStatus lrn_sum_ref(TSum& sums, TSq const& squares, Int32Tensor const& radius);
template <class TM, class TSum>
GraphStatus lrn_param_reduce_opt(TM& multipliers, TSum const& sums, PlainFloatTensor const& alpha,
                                 PlainFloatTensor const& bias, PlainFloatTensor const& beta,
                                 TensorSclrDT<DType::Float32> const& output_step,
                                 TensorSclrDT<DType::Float32> const& input_step);
template <class TM, class TSum>
GraphStatus lrn_param_reduce_ref(TM& multipliers, TSum const& sums, PlainFloatTensor const& alpha,
                                 PlainFloatTensor const& bias, PlainFloatTensor const& beta,
                                 TensorSclrDT<DType::Float32> const& output_step,
                                 TensorSclrDT<DType::Float32> const& input_step);
template <class T>
GraphStatus lrn_apply(T& out, T const& in, PlainFloatTensor const& multipliers);
template <class T, class TM>
GraphStatus lrn_apply_q8(T& out, T const& in, TM const& multipliers);
template <class T, class TM>
GraphStatus lrn_apply_q16(T& out, T const& in, TM const& multipliers);
