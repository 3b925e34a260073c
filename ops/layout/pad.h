#pragma once
// The padding ops' execute functions, for the registrations of pad.cpp and
// for tests that call them directly.
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus pad_impl(T& out, T const& in, Tensor const& paddings);
template <class T>
GraphStatus pad_value_impl(T& out, T const& in, Tensor const& paddings, Tensor const& value);

template <class T>
GraphStatus slicepad_shape_impl(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                TensorShape<4> const& R, Tensor const& ignored);
template <class T>
GraphStatus slicepad_shape_5d_impl(T& out, T const& in, TensorShape<5> const& P, TensorShape<5> const& Q,
                                   TensorShape<5> const& R, Int32Tensor const& pad);
template <class T>
GraphStatus slicepad_shape_5d_impl_generic_padval(T& out, T const& in, TensorShape<5> const& P,
                                                  TensorShape<5> const& Q, TensorShape<5> const& R, Tensor const& pad);

template <class T>
GraphStatus padzap_inplace_impl(T& out, T const& in, LayoutTensor<typename T::layout> const& y);
template <class T>
GraphStatus compat_padzap(T& out, T const& in);
template <class T>
GraphStatus compat_maxpool_padzap(T& out, T const& in);
template <class T>
GraphStatus compat_free_padzap(T& out, T const& in);
template <class T>
GraphStatus padzap_generic(T& out, T const& in, T const& third);
GraphStatus compat_padzap_generic(Tensor& out, Tensor const& in);
template <class O, class T>
int padzap_inplace_alloc(Graph& g, O& op);

template <class T>
GraphStatus depth_pad_zap_inplace_impl(T& out, T const& in, Int32Tensor const& count);
template <class O, class T>
int depth_pad_zap_inplace_alloc(Graph& g, O& op);

template <class T, class U, class S>
GraphStatus slicepad_shape_va_impl(T& out, T const& in, S const& P, S const& Q, S const& R, U const& pad);
template <class T, class U, class S>
GraphStatus slicepad_shape_va_wide_impl(T& out, T const& in, S const& P, S const& Q, S const& R, U const& pad);

template <class T, class U>
GraphStatus slicepad_shfl_weights_impl(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                       TensorShape<4> const& R, U const& pad);
template <class T, class U>
GraphStatus slicepad_deep_weights_impl(T& out, T const& in, TensorShape<4> const& P, TensorShape<4> const& Q,
                                       TensorShape<4> const& R, U const& pad);
