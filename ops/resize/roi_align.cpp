// ROI align, float reference over any tensor type: each region of interest
// pooled into PH x PW cells, each cell the average of bilinear samples on a
// regular sub-grid of it. The Post registration runs the same body (its
// table operands are not read); Pre has nothing to compute here.
#include "ops/resize/roi_align.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace trisk::roi_align {

// Places a region's samples on the feature map and averages them in plain float; the placement and
// tap rules here also serve the fixed-point kernels. geometry_of turns a box into a corner, cell
// sizes and sample counts, sample_of turns one position into four weighted taps, and table_record
// joins the two for one sample of a cell. The pooling loop takes the geometry once per region,
// steps through the positions itself and reads pixels through the element interface. Regions are
// checked one by one as they are pooled, so a refusal at a later region leaves the earlier ones
// already written.
GeometryStatus geometry_of(float const box[4], float h_ratio, float w_ratio, unsigned PH, unsigned PW, int32_t hs,
                           int32_t ws, Geometry* g) {
  const float rw = 1.0f / w_ratio, rh = 1.0f / h_ratio;
  // Multiplying by the inverse ratio brings the box onto the feature map: with w_ratio 16, x from
  // 32 to 144 becomes 2 to 9.
  const float x1 = box[0] * rw, y1 = box[1] * rh, x2 = box[2] * rw, y2 = box[3] * rh;
  // A NaN extent is no non-negative size either.
  if (!(x2 - x1 >= 0.0f) || !(y2 - y1 >= 0.0f)) return GeometryStatus::NegativeSize;
  // A box thinner than one pixel is widened to one from its corner, so even a zero-size box gets
  // positive cell sizes. Over 7 cells, an extent of 7 gives cells of 1 and an extent of 0.5 gives
  // cells of 1/7.
  const float roi_w = x2 - x1 < 1.0f ? 1.0f : x2 - x1, roi_h = y2 - y1 < 1.0f ? 1.0f : y2 - y1;
  g->x1 = x1;
  g->y1 = y1;
  g->bin_w = roi_w / static_cast<float>(PW);
  g->bin_h = roi_h / static_cast<float>(PH);
  auto count = [](int32_t given, float bin, int32_t* n) {
    if (given > 0) {
      *n = given;
      return true;
    }
    // About one sample per feature pixel: a cell of 2.3 gets 3. Cell sizes are positive, so the
    // count is at least 1 and can serve as a divisor later.
    const float c = std::ceil(bin);
    // 2^31 is the first float past int32_t; the negated test also turns away NaN before the cast.
    if (!(c >= 0.0f && c < 2147483648.0f)) return false;
    *n = static_cast<int32_t>(c);
    return true;
  };
  if (!count(hs, g->bin_h, &g->sh) || !count(ws, g->bin_w, &g->sw)) return GeometryStatus::Samples;
  return GeometryStatus::Ok;
}

Record sample_of(float y, float x, unsigned H, unsigned W) {
  // The negated test also takes NaN positions outside.
  if (!(y >= -1.0f && y <= float(H) && x >= -1.0f && x <= float(W))) return Record{0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f};
  // Truncation is floor for non-negative positions, while negative ones are held at index 0. Their
  // fraction then turns negative: x = -0.5 gives lx = -0.5, hence weights 1.5 and -0.5 on columns
  // 0 and 1.
  const uint32_t yi = y < 0.0f ? 0u : static_cast<uint32_t>(y), xi = x < 0.0f ? 0u : static_cast<uint32_t>(x);
  Record r;
  // Both taps stop at the last row: on H = 4, y = 3.5 reads row 3 twice with weights 0.5 and 0.5,
  // which repeats the edge. H - 1 is unsigned and would wrap for H = 0, so callers refuse an empty
  // map first.
  r.y_low = static_cast<int32_t>(yi < H - 1 ? yi : H - 1);
  r.y_high = static_cast<int32_t>(yi + 1 < H - 1 ? yi + 1 : H - 1);
  r.x_low = static_cast<int32_t>(xi < W - 1 ? xi : W - 1);
  r.x_high = static_cast<int32_t>(xi + 1 < W - 1 ? xi + 1 : W - 1);
  const float ly = y - static_cast<float>(yi), lx = x - static_cast<float>(xi);
  const float hy = 1.0f - ly, hx = 1.0f - lx;
  // The weights belong to (y_low, x_low), (y_low, x_high), (y_high, x_low) and (y_high, x_high);
  // the pooling loops list their coordinates in this same order.
  r.w1 = hy * hx;
  r.w2 = hy * lx;
  r.w3 = ly * hx;
  r.w4 = ly * lx;
  return r;
}

Record table_record(Geometry const& g, unsigned ph, unsigned pw, int32_t iy, int32_t ix, unsigned H, unsigned W) {
  // Samples sit at the centres of an even split of the cell: with bin_h 2 and sh 2 they lie 0.5
  // and 1.5 past its start.
  const float y = g.y1 + static_cast<float>(ph) * g.bin_h + (static_cast<float>(iy) + 0.5f) * g.bin_h / float(g.sh);
  const float x = g.x1 + static_cast<float>(pw) * g.bin_w + (static_cast<float>(ix) + 0.5f) * g.bin_w / float(g.sw);
  return sample_of(y, x, H, W);
}

}  // namespace trisk::roi_align

using namespace trisk;
namespace ra = trisk::roi_align;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "roi_align";
// Returned on refusal; 0 is success, also when there is nothing to pool.
constexpr GraphStatus kFailed = 255;

template <class TO, class TF, class TR>
GraphStatus reference(TO& out, TF const& features, TR const& regions, Int32Tensor const& batch,
                      Tensor const& ratios, Int32Tensor const& hs_t, Int32Tensor const& ws_t) {
  const dims4 df = dims_of(features), dq = dims_of(out), dr = dims_of(regions);
  // Regions lie along the third axis, and the pooled extents are taken from the output's own
  // shape.
  const unsigned R = regions.rank() >= 3 ? dr[2] : 1, PH = dq[1], PW = dq[2], H = df[1], W = df[2], D = df[3];
  if (R == 0 || PH == 0 || PW == 0 || D == 0) return 0;
  float hr = 0.0f, wr = 0.0f;
  if (!ops_int::holds_depth(ratios, 2) || !ops_int::holds_depth(hs_t, 1) || !ops_int::holds_depth(ws_t, 1)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: ratio or sample operands hold no values\n", kLogFile);
    return kFailed;
  }
  {
    InterfaceRef r0, r1;
    hr = r0.read_float(ops_int::element_at(ratios, 0, 0, 0, 0, &r0));
    wr = r1.read_float(ops_int::element_at(ratios, 0, 0, 0, 1, &r1));
  }
  const int32_t hs = *static_cast<int32_t const*>(ops_int::element_at(hs_t, 0, 0, 0, 0, nullptr));
  const int32_t ws = *static_cast<int32_t const*>(ops_int::element_at(ws_t, 0, 0, 0, 0, nullptr));
  if (dr[3] < 4 || dr[2] < R || !ops_int::holds_elements(regions) || ops_int::count_of(dims_of(batch)) < R ||
      !ops_int::storage_covers_dims(batch)) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: %u regions need 4 coordinates and a batch index each\n", kLogFile, R);
    return kFailed;
  }
  const dims4 want = {R, PH, PW, D};
  if (!ops_int::covers(dq, want) || !ops_int::storage_covers_dims(out) || !ops_int::holds_elements(features)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return kFailed;
  }
  if (H == 0 || W == 0) {
    zeltodsp_log(0, "%s:0::ERROR:RoiAlign: feature map of %ux%u has no pixel to sample\n", kLogFile, H, W);
    return kFailed;
  }
  auto const* idx = static_cast<int32_t const*>(const_cast<Int32Tensor&>(batch).raw_data());
  std::vector<float> acc(D);
  for (unsigned r = 0; r < R; ++r) {
    float box[4];
    for (unsigned k = 0; k < 4; ++k) {
      InterfaceRef ref;
      box[k] = ref.read_float(ops_int::element_at(regions, 0, 0, r, k, &ref));
    }
    ra::Geometry g;
    const ra::GeometryStatus gst = ra::geometry_of(box, hr, wr, PH, PW, hs, ws, &g);
    if (gst == ra::GeometryStatus::NegativeSize) {
      zeltodsp_log(0, "%s:89::ERROR:RoiAlign: Rois must have non negative size\n", kLogFile);
      return kFailed;
    }
    if (gst == ra::GeometryStatus::Samples) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: region %u takes more samples per cell than an int counts\n", kLogFile, r);
      return kFailed;
    }
    // A negative index becomes a huge unsigned value, so one comparison refuses both ends.
    const uint32_t n = static_cast<uint32_t>(idx[r]);
    if (n >= df[0]) {
      zeltodsp_log(0, "%s:0::ERROR:RoiAlign: Batch indice out of range\n", kLogFile);
      return kFailed;
    }
    const float step_h = g.bin_h / float(g.sh), step_w = g.bin_w / float(g.sw);
    // The divisor is the planned count, multiplied in 64 bits so that it cannot overflow. Samples
    // beyond the map weigh 0 yet still count: on a constant map, a cell with half its samples
    // outside gets half the value.
    const float count = static_cast<float>(int64_t{g.sh} * g.sw);
    for (unsigned ph = 0; ph < PH; ++ph)
      for (unsigned pw = 0; pw < PW; ++pw) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float y_end = g.y1 + float(ph + 1) * g.bin_h, x_end = g.x1 + float(pw + 1) * g.bin_w;
        // A position too large to advance by its step would never reach
        // the cell's end: at most one sample past the count is taken.
        int64_t ny = 0;
        for (float y = g.y1 + float(ph) * g.bin_h + step_h / 2.0f; y < y_end && ny <= g.sh; y += step_h, ++ny) {
          int64_t nx = 0;
          for (float x = g.x1 + float(pw) * g.bin_w + step_w / 2.0f; x < x_end && nx <= g.sw; x += step_w, ++nx) {
            const ra::Record s = ra::sample_of(y, x, H, W);
            const float w[4] = {s.w1, s.w2, s.w3, s.w4};
            const unsigned ys[4] = {unsigned(s.y_low), unsigned(s.y_low), unsigned(s.y_high), unsigned(s.y_high)};
            const unsigned xs[4] = {unsigned(s.x_low), unsigned(s.x_high), unsigned(s.x_low), unsigned(s.x_high)};
            for (unsigned c = 0; c < D; ++c)
              for (unsigned k = 0; k < 4; ++k) {
                InterfaceRef ref;
                const float v = ref.read_float(ops_int::element_at(features, n, ys[k], xs[k], c, &ref));
                acc[c] = std::fma(w[k], v, acc[c]);
              }
          }
        }
        for (unsigned c = 0; c < D; ++c) {
          InterfaceRef ref;
          void* p = ops_int::element_at(out, r, ph, pw, c, &ref);
          ref.write_float(p, acc[c] / count);
        }
      }
  }
  return 0;
}

}  // namespace

template <class TO, class TF, class TR>
GraphStatus roi_align_impl(TO& out, TF const& features, TR const& regions, Int32Tensor const& batch,
                           Tensor const& ratios, Int32Tensor const& hs, Int32Tensor const& ws) {
  return reference(out, features, regions, batch, ratios, hs, ws);
}

template <class TO, class TF, class TR>
GraphStatus roi_align_impl_post(TO& out, TF const& features, TR const& regions, Int32Tensor const& batch,
                                Tensor const& ratios, Int32Tensor const& hs, Int32Tensor const& ws, Tensor const&,
                                Int32Tensor const&) {
  return reference(out, features, regions, batch, ratios, hs, ws);
}

template <class TO, class TF, class TR>
GraphStatus roi_align_impl_pre(Int32Tensor&, TF const&, TR const&, Tensor const&, Int32Tensor const&,
                               Int32Tensor const&, Tensor const&, Tensor const&) {
  return 0;
}

// These rows serve the untyped Tensor; the same three op names are also registered for crouton
// types with integer kernels.
ZP_REGISTER_OPS(trisk::op<"q::RoiAlign", &roi_align_impl<Tensor, Tensor, Tensor>>,
                trisk::op<"q::RoiAlignPost", &roi_align_impl_post<Tensor, Tensor, Tensor>>,
                trisk::op<"q::RoiAlignPre", &roi_align_impl_pre<Tensor, Tensor, Tensor>>);
