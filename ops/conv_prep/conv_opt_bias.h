#pragma once
// Biases for the matrix unit's accumulators: real biases into 32-bit integers
// in accumulator units (with the zero-offset tail up to whole groups of 32),
// shifted biases, and the per-channel bias/scale table the convolution reads.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

namespace conv_opt_bias {

// Half away from zero as a 64-bit integer: NaN 0, saturated.
int64_t round_away_i64(float q);
int64_t trunc_i64(float q);
// Arithmetic right shift for s > 0, else left by -s; 64 or more give the
// sign (right) or 0 (left).
int64_t shift_by(int64_t r, int32_t s);
// The shift operand: its 32-bit value through single precision and back.
int32_t shift_of(int32_t v);

}  // namespace conv_opt_bias

// Every op refuses (a line and 255, nothing written) tensors whose storage
// does not hold what it reads or writes.
GraphStatus bias_convert_both(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a,
                              PlainFloatTensor const& b, Tensor const& value, TensorSclrDT<DType::Int32> const& shift);
GraphStatus bias_convert_both_updateable(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a,
                                         PlainFloatTensor const& b, Tensor const& value,
                                         TensorSclrDT<DType::Int32> const& shift);
template <class Shift>
GraphStatus bias_convert_v73(QuantInt32Tensor& out, Tensor const& bias, PlainFloatTensor const& a, Shift const& shift);
template <class Out, class F>
GraphStatus bias_convert_simple(Out& out, TensorShape<4> const& shape, F const& a, F const& b, Tensor const& value,
                                TensorSclrDT<DType::Int32> const& shift);
GraphStatus bias_adjust(QuantInt32Tensor& out, QuantInt32Tensor const& in, TensorSclrDT<DType::Int32> const& shift);

// The bias/scale table (1, G, K, W), W = 64 or 128.
template <class Bias>
GraphStatus conv_scale_bias_shuff(Int32Tensor& out, Int32Tensor const& scales, Bias const& bias);
template <class Bias>
GraphStatus conv_scale_bias_shuff_a16w16(Int32Tensor& out, Int32Tensor const& scales, Bias const& bias);
template <class Bias>
GraphStatus conv_scale_bias_shuff_ex(Int32Tensor& out, Int32Tensor const& scales, Bias const& bias,
                                     Tensor const& mode);
GraphStatus conv_scale_bias_shuff_vtcm(Int32Tensor_TCM& out, Int32Tensor const& scales, QuantInt32Tensor const& bias,
                                       Tensor const& mode);
