#pragma once
// Float16 batch normalization of a crouton: out = in x scale_c + bias_c per
// channel (Scalar: entry 0 of each for every channel; else scale entries 2c
// and 2c + 1 for even and odd columns, bias c), then ReLU when asked; status
// 2 when the parameters are short of the depth or the output's shape differs.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <bool Scalar, class TC, class TS, class TB, bool Relu>
GraphStatus batch_norm_fp16(TC& out, TC const& in, TS const& scale, TB const& bias);
