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
extern template int fp16_resize_bilinear_opt<F16CroutonTensor, 1>(F16CroutonTensor&, F16CroutonTensor const&,
                                                                  Tensor const&, Tensor const&, Tensor const&,
                                                                  Tensor const&, Tensor const&, Tensor const&);

// Flat half-pixel resize by 2 or 4 (out, in, two unread parameters, the first
// output row of the slice).
template <class T>
int fp16_resize_bilinear_flat_hpc(T& out, T const& in, Tensor const&, Tensor const&, Tensor const& first_row);
extern template int fp16_resize_bilinear_flat_hpc<PlainFloat16Tensor>(PlainFloat16Tensor&, PlainFloat16Tensor const&,
                                                                      Tensor const&, Tensor const&, Tensor const&);

// Fused 4x upscale and arg-max over channels (labels, scores, coarse labels,
// align corners, half-pixel centres, divisor, first input row, two unread).
template <class TL, class TS>
int fp16_resize_bilinear_argmax_opt(TL& out, TS const& in, TL const& coarse, Tensor const& align_corners,
                                    Tensor const& half_pixel, Tensor const& h_step, Tensor const& first_row,
                                    Tensor const&, Tensor const&);
extern template int fp16_resize_bilinear_argmax_opt<Int32Tensor, F16CroutonTensor>(
    Int32Tensor&, F16CroutonTensor const&, Int32Tensor const&, Tensor const&, Tensor const&, Tensor const&,
    Tensor const&, Tensor const&, Tensor const&);
