#pragma once
// Index-pair convolution: features times each kernel offset's weights,
// accumulated into the output points its pairs name.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class TOut, class TIn>
GraphStatus indice_conv_ref(TOut& out, TIn const& features, TIn const& filters, Int32Tensor const& pairs,
                            Int32Tensor const& counts, Int32Tensor const& out_count, Int32Tensor const& submanifold);
