#pragma once
// Float16 input staging of the first-layer convolutions: the patches of a
// flat single-precision image narrowed into a float16 crouton's depth (the
// space-to-depth and 16-bit im2col instances are those of conv_tpl.h).
#include "engine/graph/ops/executable.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

template <class Out, class In>
GraphStatus inconv_im2col_cast(Out& out, In const& in, TensorShape<4> const& filter, Tensor const& strides);
