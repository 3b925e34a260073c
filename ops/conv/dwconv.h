#pragma once
// Reference depthwise convolutions: valid or same placement, a depth
// multiplier, per-channel scale, optional bias and activation.
#include "engine/tensor/tensor.h"

namespace trisk::dwconv_ref {

template <class T>
T nop(T y);
template <class T>
T relu(T y);
template <class T>
T relu6(T y);

}  // namespace trisk::dwconv_ref

template <bool same, class Ttype, class filt_Ttype>
int dwconv_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& chscale);
template <bool same, class Ttype, float (*activation)(float), class filt_Ttype>
int dwconv_layer_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                      Tensor const& chscale);
