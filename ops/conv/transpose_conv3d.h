#pragma once
// Reference 3-D transposed convolutions and the weight preparation that runs
// them as 2-D work: filter frames into output channels, and the
// block-diagonal matrix of one filter slice.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus frame_to_channel_out_weights_impl(T& out, T const& in, Int32Tensor const& frames);
template <class TOut, class TIn>
GraphStatus transpose_conv3d_rearrange_weights(TOut& out, TIn const& in, Tensor const& a, Tensor const& b,
                                               Tensor const& c);
template <class Ttype, class filt_Ttype>
GraphStatus transpose_conv3d_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& bias,
                                  Tensor const& stride, Tensor const& pad, Tensor const& unused, Tensor const& chscale);
template <class Ttype, class filt_Ttype>
GraphStatus transpose_conv3d_5d_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& bias,
                                     Tensor const& stride, Tensor const& pad, Tensor const& unused,
                                     Tensor const& chscale);
