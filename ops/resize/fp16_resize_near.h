/*
 * Declares the float16 resize entry points and names three template instances that are compiled
 * elsewhere. An includer can call those three without seeing a template body; another type or V
 * combination needs its definition or an instance of its own.
 */
#pragma once
// Float16 nearest resize on the 16-bit nearest-resize paths (4-D: height and
// width records; 5-D: the outermost record first), the VTCM 2x op, and the
// trilinear resize (eight parameters, the third and fifth the height and
// width scales).
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

// V appears in no parameter, so it cannot be deduced: callers spell out TOut, TIn and V, in that
// order.
template <class TOut, class TIn, int V>
int resize_near_slice_fp16(TOut& out, TIn const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);
template <class TOut, class TIn, int V>
int resize_near_slice_5d_fp16(TOut& out, TIn const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                              Int32Tensor const& w_params);
// Not a template: both tensors must be TCM croutons.
int resize_near_slice_special_fp16(F16CroutonTensor_TCM& out, F16CroutonTensor_TCM const& in,
                                   Int32Tensor const& h_params, Int32Tensor const& w_params);
// The eight trailing operands are positional; the unnamed ones must still be passed, or the scales
// shift places.
template <class T>
int fp16_resize_trilinear_opt(T& out, T const& in, Tensor const&, Tensor const&, Tensor const& h_scale, Tensor const&,
                              Tensor const& w_scale, Tensor const&, Tensor const&, Tensor const&);

// The extern form stops each includer from instantiating this combination itself; the linker needs
// exactly this signature and V = 0.
extern template int resize_near_slice_fp16<F16CroutonTensor, F16CroutonTensor, 0>(F16CroutonTensor&,
                                                                                  F16CroutonTensor const&,
                                                                                  Int32Tensor const&,
                                                                                  Int32Tensor const&);
extern template int resize_near_slice_5d_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 1>(
    PlainFloat16Tensor&, PlainFloat16Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
extern template int fp16_resize_trilinear_opt<F16CroutonTensor>(F16CroutonTensor&, F16CroutonTensor const&,
                                                                Tensor const&, Tensor const&, Tensor const&,
                                                                Tensor const&, Tensor const&, Tensor const&,
                                                                Tensor const&, Tensor const&);
