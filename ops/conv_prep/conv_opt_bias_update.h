#pragma once
// The bias with the input's zero offset folded in: bias - offset x (sum of
// each output channel's signed weights), computed from weights already in a
// matrix-unit layout, in three weight modes (plain 8-bit, rounded and scaled
// down, 16-bit weights as two byte planes).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

namespace conv_opt_bias_update {

struct Params {
  int32_t offset;
  int32_t weight_mode;
  uint32_t option_bits;
};

// The correction of a weight sum: the product with the low 16 bits of the
// offset, exact (mode 0 and below) or rounded half up over 2^(s + 1).
int32_t correction(int32_t sum, int32_t offset, int32_t weight_mode, uint32_t option_bits);

// A 16-bit weight's sum from its two planes: low + 256 high, wrapping.
inline int32_t plane_sum(int32_t lo, int32_t hi) {
  return static_cast<int32_t>(static_cast<uint32_t>(lo) + (static_cast<uint32_t>(hi) << 8));
}

}  // namespace conv_opt_bias_update

// Outputs and bias are refused (a line and 255, nothing written) when they
// do not hold the rows written or read, the weights when they do not hold
// the groups summed.
template <class Out, class W, class Off>
GraphStatus sumweight_bias_update(Out& out, W const& weights, Off const& offset,
                                  TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                  QuantInt32Tensor const& bias);
template <class Out, class W, class Bias, class Off>
GraphStatus sumweight_bias_update_new(Out& out, W const& weights, Off const& offset,
                                      TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                      Bias const& bias);
template <class Out, class W>
GraphStatus sumweight_bias_update_shape(Out& out, W const& weights, TensorShape<4> const& offset,
                                        TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                        QuantInt32Tensor const& bias);
template <class Out, class W, class Bias, class Off>
GraphStatus sumweight_bias_update_updateable(Out& out, W const& weights, Off const& unused,
                                             TensorSclrDT<DType::Int32> const& weight_mode, Tensor const& options,
                                             Bias const& bias);
