#pragma once
// The bfloat16 crouton bilinear resize (out, in, align corners, half-pixel
// centres, height scale and offset, width scale and offset).
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

template <class T>
int bf16_resize_bilinear_opt(T& out, T const& in, Tensor const& align_corners, Tensor const& half_pixel,
                             Tensor const& h_scale, Tensor const& h_off, Tensor const& w_scale, Tensor const& w_off);

extern template int bf16_resize_bilinear_opt<BFloat16CroutonTensor>(BFloat16CroutonTensor&,
                                                                    BFloat16CroutonTensor const&, Tensor const&,
                                                                    Tensor const&, Tensor const&, Tensor const&,
                                                                    Tensor const&, Tensor const&);
