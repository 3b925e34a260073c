#pragma once
// ROI align: the region geometry and the bilinear sample rule that the float
// reference and the fixed-point crouton forms share, and the 8-word records
// of the sampling table.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::roi_align {

// One region on the feature map: its corner, its cell sizes and the samples
// per cell along each axis.
struct Geometry {
  float x1, y1;
  float bin_w, bin_h;
  int32_t sh, sw;
};

enum class GeometryStatus { Ok, NegativeSize, Samples };

// The box (x1, y1, x2, y2) in image coordinates, the ratios (image over
// feature map), the pooled extents and the sample operands (0 or less:
// automatic). NegativeSize also for a box of NaN extent; Samples for an
// automatic count no integer holds.
GeometryStatus geometry_of(float const box[4], float h_ratio, float w_ratio, unsigned PH, unsigned PW, int32_t hs,
                           int32_t ws, Geometry* g);

// A sample's taps and weights; the layout of one table record.
struct Record {
  int32_t y_low, x_low, y_high, x_high;
  float w1, w2, w3, w4;
};
static_assert(sizeof(Record) == 32, "a table record is eight words");

// The bilinear taps of position (y, x) on an H x W map (H, W >= 1): all
// weights 0 beyond -1 and the far edge (and for NaN), extrapolation
// between -1 and 0.
Record sample_of(float y, float x, unsigned H, unsigned W);

// The table records of cell (ph, pw), sample (iy, ix).
Record table_record(Geometry const& g, unsigned ph, unsigned pw, int32_t iy, int32_t ix, unsigned H, unsigned W);

}  // namespace trisk::roi_align

template <class TO, class TF, class TR>
GraphStatus roi_align_impl(TO& out, TF const& features, TR const& regions, Int32Tensor const& batch,
                           Tensor const& ratios, Int32Tensor const& hs, Int32Tensor const& ws);
template <class TO, class TF, class TR>
GraphStatus roi_align_impl_post(TO& out, TF const& features, TR const& regions, Int32Tensor const& batch,
                                Tensor const& ratios, Int32Tensor const& hs, Int32Tensor const& ws,
                                Tensor const& selector, Int32Tensor const& table);
template <class TO, class TF, class TR>
GraphStatus roi_align_impl_pre(Int32Tensor& table, TF const& features, TR const& regions, Tensor const& ratios,
                               Int32Tensor const& hs, Int32Tensor const& ws, Tensor const& ph, Tensor const& pw);

// The crouton forms (8- and 16-bit features and output).
template <class T, class TR, class TQ>
GraphStatus roi_align_qu8_qu16_impl(T& out, T const& features, TR const& regions, Int32Tensor const& batch,
                                    TQ const& ratios, Int32Tensor const& hs, Int32Tensor const& ws);
template <class T, class TR, class TQ>
GraphStatus roi_align_qu8_qu16_impl_post(T& out, T const& features, TR const& regions, Int32Tensor const& batch,
                                         TQ const& ratios, Int32Tensor const& hs, Int32Tensor const& ws,
                                         Tensor const& selector, Int32Tensor const& table);
template <class T, class TR, class TQ>
GraphStatus roi_align_qu8_qu16_impl_pre(Int32Tensor& table, T const& features, TR const& regions, TQ const& ratios,
                                        Int32Tensor const& hs, Int32Tensor const& ws, Tensor const& ph,
                                        Tensor const& pw);
