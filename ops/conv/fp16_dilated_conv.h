#pragma once
// Float16 and bfloat16 weights of the dilated Tolm convolution: a flat filter
// into 2,048-byte blocks, each filter row's columns in reverse order.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class WT, class PT>
GraphStatus dilated_weights_prepare_chunks(WT& out, PT const& in, Tensor const& unused);
