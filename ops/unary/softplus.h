#pragma once
// Softplus with a sharpness factor beta and a linear cut: (1 / beta)
// ln(1 + e^(beta x)), and x itself where beta x passes the threshold. Beta
// and the threshold are element (0, 0, 0, 0) of two operand tensors, read at
// each execution. The reference form evaluates the formula with the math
// library over any tensor types.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "ops/common/scalar_operand.h"

namespace trisk::softplus {

// Beta and the threshold as floats; false, with an error line of the op's
// file, when either tensor holds no element.
inline bool operands(Tensor const& beta, Tensor const& threshold, float* b, float* t, char const* kLogFile) {
  if (ops_int::scalar_value(beta, b) && ops_int::scalar_value(threshold, t)) return true;
  OPLOG_ERROR("Softplus: the beta or threshold operand holds no element");
  return false;
}

}  // namespace trisk::softplus

template <class T>
GraphStatus softplus_ref_impl(T& out, T const& x, Tensor const& beta, Tensor const& threshold);
