#pragma once
// Grid sampling: the coordinate mapping every grid sample op shares, the
// float reference over any tensor type and the fixed-point bilinear body of
// the flat 8- and 16-bit forms.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::grid_sample {

// Padding modes of the "padding_mode" operand; any other value pads with zeros.
constexpr int32_t kBorder = 1;
constexpr int32_t kReflection = 2;

// The input position (in pixels, float32) of normalised grid value g along an
// axis of extent s.
float map_coord(float g, unsigned s, bool align_corners, int32_t padding);

// Words of the coefficient table that the fixed-point forms read.
constexpr unsigned kCoefWords = 4;
constexpr unsigned kCoefWordsReflection = 17;

// The live code range of one axis in the 16-bit early exit: grid codes
// outside [lo, hi] cannot touch the image.
struct LiveRange {
  int32_t lo, hi;
};
LiveRange live_range(int32_t zero_offset, float step, unsigned s, bool align_corners);

// The fixed-point steps the volumetric, scratch and double-buffered forms
// share with the flat ones: a Q16.16 position from a centred code, the
// padding of one axis (reflection with its base, eight times its span and
// its folded range), and one 16-bit blend along an axis.
struct FixedAxis {
  int32_t i;   // pixel index
  uint32_t f;  // fraction, 0 ... 65535
};
int32_t fixed_position(int32_t slope, int32_t intercept, int32_t centred);
FixedAxis fixed_axis(int32_t x, int32_t pad, unsigned s, int32_t base, int32_t span8, int32_t low, int32_t high);
// (a * min(65536 - f, 65535) + b * f + 32768) >> 16, saturated to 16 bits.
uint32_t blend16(uint32_t a, uint32_t b, uint32_t f);

// The gathered short-depth steps (the DDR steps past 64 channels), staging
// the four taps of each group in `halves` blocks of four vectors of `work`
// taken in turn (none: on the stack).
template <class T, bool Early>
GraphStatus shortd_gathered(T& out, T const& in, T const& grid, Tensor const& align, Int32Tensor const& padding,
                            Int32Tensor const& ctl, Int32Tensor const& coef, uint8_t* work, unsigned halves);

}  // namespace trisk::grid_sample

GraphStatus gridsample_ref_impl(Tensor& out, Tensor const& in, Tensor const& grid, Tensor const& align,
                                Int32Tensor const& mode, Int32Tensor const& padding);

template <class T, bool EarlyExit>
GraphStatus gridsample_shortd_impl(T& out, T const& in, T const& grid, Tensor const& align, Int32Tensor const& mode,
                                   Int32Tensor const& padding, Int32Tensor const& gather_ctl, Int32Tensor const& coef);

template <class TIn, class TOut, bool EarlyExit>
GraphStatus gridsample_opt_impl(TOut& out, TIn const& in, TOut const& grid, Tensor const& align,
                                Int32Tensor const& mode, Int32Tensor const& padding, Int32Tensor const& gather_ctl,
                                Int32Tensor const& coef);

template <class TIn, class TOut, bool D32, bool EarlyExit>
GraphStatus gridsample_opt_impl_d16to32(TOut& out, TIn const& in, TOut const& grid, Tensor const& align,
                                        Int32Tensor const& mode, Int32Tensor const& padding,
                                        Int32Tensor const& gather_ctl, Int32Tensor const& coef);

template <class A, class G, bool D64>
GraphStatus gridsample_opt_impl_bilinear_u8_d32to64(A& out, A const& in, G const& grid, Tensor const& align,
                                                    Int32Tensor const& mode, Int32Tensor const& padding,
                                                    Int32Tensor const& gather_ctl, Int32Tensor const& coef);

template <class TI, class TG>
GraphStatus gridsample_opt_impl_bilinear_int32(TI& out, TI const& in, TG const& grid, Tensor const& align,
                                               Int32Tensor const& mode, Int32Tensor const& padding,
                                               Int32Tensor const& gather_ctl, Int32Tensor const& coef);

template <class T>
GraphStatus gridsample_nearest_idx(T& out, T const& in, T const& grid, Tensor const& align,
                                   Int32Tensor const& padding, Int32Tensor const& gather_ctl, Int32Tensor const& coef);

template <class T>
GraphStatus gridsample_shortd_nearest(T& out, T const& in, T const& grid, Tensor const& align,
                                      Int32Tensor const& padding, Int32Tensor const& gather_ctl,
                                      Int32Tensor const& coef);

template <class TI, class TG>
GraphStatus gridsample_nearest_idx_int32(TI& out, TI const& in, TG const& grid, Tensor const& align,
                                         Int32Tensor const& padding, Int32Tensor const& gather_ctl,
                                         Int32Tensor const& coef);

template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_nearest_crouton(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                                Int32Tensor const& mode, Int32Tensor const& padding,
                                                Int32Tensor const& gather_ctl, Int32Tensor const& coef);
template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_crouton_u8_u16(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                               Int32Tensor const& mode, Int32Tensor const& padding,
                                               Int32Tensor const& gather_ctl, Int32Tensor const& coef);
template <class TO, class TI, class TG>
GraphStatus gridsample_opt_impl_nearest_crouton_int32(TO& out, TI const& in, TG const& grid, Tensor const& align,
                                                      Int32Tensor const& mode, Int32Tensor const& padding,
                                                      Int32Tensor const& gather_ctl, Int32Tensor const& coef);
template <class T, class TIdx>
GraphStatus gridsample_nearest_static_opt(T& out, T const& in, TIdx const& index);

// Volumetric sampling of one volume: input [Z, H, W, D], grid [Zo, Ho, Wo, 3].
template <class T>
GraphStatus gridsample_5D_single_batch_ref_impl(T& out, T const& in, T const& grid, Tensor const& align,
                                                Int32Tensor const& mode, Int32Tensor const& padding);
template <class T>
GraphStatus gridsample_5d_impl_u16(T& out, T const& in, T const& grid, Tensor const& align, Int32Tensor const& mode,
                                   Int32Tensor const& padding, Int32Tensor const& gather_ctl, Int32Tensor const& coef);
template <class T>
GraphStatus gridsample_5d_reduced_bicubic_d1(T& out, T const& in, T const& grid, Tensor const& align,
                                             Int32Tensor const& mode, Int32Tensor const& padding,
                                             Int32Tensor const& gather_ctl, Int32Tensor const& coef);

// Short-depth sampling with a working tensor that takes the gathered taps.
template <class T, bool EarlyExit>
GraphStatus gridsample_scratch_shortd_impl(T& out, T& work, T const& in, T const& grid, Tensor const& align,
                                           Int32Tensor const& mode, Int32Tensor const& padding,
                                           Int32Tensor const& gather_ctl, Int32Tensor const& coef);
template <class T, bool EarlyExit>
GraphStatus gridsample_double_buffer_shortd(T& out, T& work, T const& in, T const& grid, Tensor const& align,
                                            Int32Tensor const& mode, Int32Tensor const& padding,
                                            Int32Tensor const& gather_ctl, Int32Tensor const& coef);

// Fused deformable attention: P bilinear samples per query, weighted by the
// query's attention weights and summed; the second output is working memory.
template <class T, class W>
GraphStatus fused_deform_attn_ci_impl(T& out, T& work, T const& value, T const& locations, W const& weights,
                                      Int32Tensor const& coef);
