#pragma once
// BiasAdd: a per-channel bias added to a 4-D tensor.
#include "engine/graph/ops/executable.h"

class Tensor;

// 0, or 2 when the channel counts differ or the output's dims are not the input's.
template <class T>
GraphStatus biasadd_impl(T& out, T const& in, Tensor const& bias);
