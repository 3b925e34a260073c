#pragma once
// Float16 arg-min/max along one axis of a rank-4 tensor (flat or crouton),
// positions as Int32. IS_MAX false is Argmin; VERSION 1 (the "^010" ops)
// differs from 0 only in the depth-2 rule of flat inputs.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class OType, class IType, bool IS_MAX, int VERSION>
GraphStatus argminmax_fp16(OType& out, IType const& in, Int32Tensor const& axis);
