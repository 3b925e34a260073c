#pragma once
// Filter rotation by 180 degrees in its height-width plane and the reference
// 2-D transposed convolution.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"

template <class T, class E>
GraphStatus rotate_filter_180_flat(T& out, T const& in);
GraphStatus rotate_filter_180(Tensor& out, Tensor const& in);
template <class Ttype, class filt_Ttype>
GraphStatus transpose_conv2d_ref_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& bias,
                                      Tensor const& stride, Tensor const& chscale);
