#pragma once
// The float16 crouton bilinear resize (out, in, align corners, half-pixel
// centres, vertical step and start, horizontal step and start); Flag 1 picks
// the 8-row half-pixel kernel for outputs taller than 5 rows and the v81 row
// kernel.
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

template <class T, int Flag>
int fp16_resize_bilinear_opt(T& out, T const& in, Tensor const& align_corners, Tensor const& half_pixel,
                             Tensor const& v_step, Tensor const& v_start, Tensor const& h_step, Tensor const& h_start);

extern template int fp16_resize_bilinear_opt<F16CroutonTensor, 0>(F16CroutonTensor&, F16CroutonTensor const&,
                                                                  Tensor const&, Tensor const&, Tensor const&,
                                                                  Tensor const&, Tensor const&, Tensor const&);
