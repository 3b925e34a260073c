/*
 * Declares the convolution entry points as templates over the tensor types, with the activation
 * passed as a function pointer template argument, so each activation gives its own instance and is
 * bound at compile time. Apart from the activations, the functions take their output as the first,
 * non-const reference and return an int.
 */
#pragma once
// Reference 2-D convolutions of any layout (plain, dilated, packed stride 2)
// and the activations their instances name.
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor.h"

namespace trisk::conv_ref {

// All three have the signature float(float), which is what the activation template parameter below
// accepts.
float nop(float y);
float relu(float y);
float relu6(float y);

}  // namespace trisk::conv_ref

template <bool same_shape, class Ttype, class filt_Ttype>
int conv_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& scale);
template <bool same_shape, class Ttype, float (*activation)(float), class filt_Ttype>
int conv_layer_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                    Tensor const& scale, Tensor const&, Tensor const&);
// Unlike conv_layer_impl and conv_layer_impl_s2 it has no same_shape parameter, so the activation
// is its second template argument.
template <class Ttype, float (*activation)(float), class filt_Ttype>
int conv_layer_dil_impl(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                        Tensor const& scale, Tensor const& dilation);
template <bool same_shape, class Ttype, float (*activation)(float), class filt_Ttype>
int conv_layer_impl_s2(Ttype& out, Ttype const& in, filt_Ttype const& filt, Tensor const& stride, Tensor const& bias,
                       Tensor const& scale);
template <class TType>
int conv_depthtospace(TType& out, TType const& in, TensorShape<4> const& shape);
template <class TType>
int conv_depthtospace_wtile(TType& out, TType const& in, TensorShape<4> const& shape, Tensor const& tile);
int slicing_weights_impl(Tensor& out, Tensor const& in, Tensor const& offset);
int bcast_replicate(Tensor& out, Tensor const& in);
