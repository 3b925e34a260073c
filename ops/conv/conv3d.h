#pragma once
// Reference 3-D convolutions (plain with groups, batched) and the weights
// that fold the kernel's frames into its input channels.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

template <class Ttype, class filt_Ttype>
GraphStatus conv3d_impl(Ttype& out, Ttype const& in, filt_Ttype const& weights, Tensor const& bias,
                        Tensor const& strides, Tensor const& pads, Tensor const& groups, Tensor const& dilations,
                        Tensor const& wscale);
template <class Ttype, class filt_Ttype>
GraphStatus conv3d_5d_impl(Ttype& out, Ttype const& in, filt_Ttype const& weights, Tensor const& bias,
                           Tensor const& strides, Tensor const& pads, Tensor const& groups, Tensor const& dilations,
                           Tensor const& wscale);
template <class T>
GraphStatus frame_to_depth_weights_impl(T& out, T const& in, Int32Tensor const& factor);
