// ROI max pooling on 8-bit codes: each region (16-bit codes with three
// fraction bits, divided by the scales) split into PH x PW cells, each cell
// the largest input code inside it, an empty cell the input's zero offset.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

using namespace trisk;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

// Turns each region into a fixed grid of cells and writes the largest input code per cell and
// channel. Region corners are scaled and rounded to whole input positions, the region is divided
// into fractional bins, and each bin is widened to whole rows and columns and clipped to the image
// that the region's batch index picks. Codes are compared and stored as they are, with no
// requantizing between input and output.
constexpr char kLogFile[] = "roi_pooling";
constexpr int kFailed = 255;

// roundf, saturating at the int range; NaN gives 0.
int64_t rounded(float v) {
  // The range tests come before the cast because converting an out-of-range float to int is
  // undefined. The upper test uses 2^31 since INT32_MAX has no exact float.
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// A cell bound: negative becomes 0, limited to the extent.
uint32_t bound(float v, uint32_t extent) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(v > 0.0f)) return 0;
  return v >= float(extent) ? extent : std::min(static_cast<uint32_t>(v), extent);
}

}  // namespace

template <class TA, class TB>
int roi_pooling_scalar_impl(TA& out, TA const& in, TB const& regions, Int32Tensor const& batch,
                            PlainFloatTensor const& scales) {
  const dims4 di = dims_of(in), dq = dims_of(out), dr = dims_of(regions);
  const unsigned R = dr[2], PH = dq[1], PW = dq[2], B = di[0], H = di[1], W = di[2], D = di[3];
  // An empty result succeeds before the batch indices or scales are looked at.
  if (R == 0 || PH == 0 || PW == 0 || D == 0) return 0;
  const dims4 want = {R, PH, PW, D};
  if (!ops_int::covers(dq, want) || !ops_int::storage_covers_dims(out) || !ops_int::storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(dq, want);
    return kFailed;
  }
  // Each region needs its own batch index, and regions may carry more than four codes, of which
  // the first four are used.
  if (dr[3] < 4 || !ops_int::storage_covers_dims(regions) || ops_int::count_of(dims_of(batch)) < R ||
      !ops_int::storage_covers_dims(batch) || ops_int::count_of(dims_of(scales)) < 2 ||
      !ops_int::storage_covers_dims(scales)) {
    zeltodsp_log(0, "%s:0::ERROR:roi_pooling: %u regions need 4 codes, a batch index and 2 scales\n", kLogFile, R);
    return kFailed;
  }
  auto const* codes = static_cast<uint16_t const*>(const_cast<TB&>(regions).raw_data());
  auto const* idx = static_cast<int32_t const*>(const_cast<Int32Tensor&>(batch).raw_data());
  auto const* sc = static_cast<float const*>(const_cast<PlainFloatTensor&>(scales).raw_data());
  auto const* src = static_cast<uint8_t const*>(const_cast<TA&>(in).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const uint8_t zo = static_cast<uint8_t>(uint32_t(in.interface_offset()));
  // The first scale belongs to height and the second to width, while the corner codes come x
  // first.
  const float ry = 1.0f / sc[0], rx = 1.0f / sc[1];
  for (unsigned r = 0; r < R; ++r) {
    // A negative index becomes a huge unsigned value, so the single test below rejects it too.
    // Regions before a bad one have already been written by then.
    const uint32_t n = static_cast<uint32_t>(idx[r]);
    if (n >= B) {
      zeltodsp_log(0, "%s:0::ERROR:roi_pooling: batch index %d of region %u past the %u images\n", kLogFile, idx[r],
                   r, B);
      return kFailed;
    }
    uint16_t const* c = codes + uint64_t{r} * dr[3];
    // With scale 16, code 100 is 12.5, then 0.78, and rounds to 1; code 896 is 112, then 7.
    const int64_t x1 = rounded(float(c[0]) * 0.125f * rx), y1 = rounded(float(c[1]) * 0.125f * ry);
    const int64_t x2 = rounded(float(c[2]) * 0.125f * rx), y2 = rounded(float(c[3]) * 0.125f * ry);
    // Both corners are inside the region, hence the + 1: corners 1 and 7 give width 7. A reversed
    // pair gives 1. The 64-bit corners keep the subtraction from overflowing.
    const int64_t roi_w = x2 - x1 > -1 ? x2 - x1 + 1 : 1, roi_h = y2 - y1 > -1 ? y2 - y1 + 1 : 1;
    const float bin_w = float(roi_w) / float(PW), bin_h = float(roi_h) / float(PH);
    for (unsigned ph = 0; ph < PH; ++ph)
      for (unsigned pw = 0; pw < PW; ++pw) {
        // Floor and ceil make neighbouring cells share a split position: start 1, width 7 and two
        // cells give bins of 3.5, so columns [1, 5) and [4, 8) both read column 4.
        const uint32_t hs = bound(std::floor(float(y1) + float(ph) * bin_h), H);
        const uint32_t he = bound(std::ceil(float(y1) + float(ph + 1) * bin_h), H);
        const uint32_t ws = bound(std::floor(float(x1) + float(pw) * bin_w), W);
        const uint32_t we = bound(std::ceil(float(x1) + float(pw + 1) * bin_w), W);
        for (unsigned ch = 0; ch < D; ++ch) {
          // A cell clipped to nothing, such as one wholly outside the image, keeps the zero
          // offset; otherwise the maximum starts from 0, the smallest code.
          uint8_t m = zo;
          if (he > hs && we > ws) {
            m = 0;
            for (uint32_t h = hs; h < he; ++h)
              for (uint32_t w = ws; w < we; ++w) m = std::max(m, src[((uint64_t{n} * H + h) * W + w) * D + ch]);
          }
          // Steps by the output's own extents, not by the input's depth D.
          dst[((uint64_t{r} * dq[1] + ph) * dq[2] + pw) * dq[3] + ch] = m;
          if (zeltodsp_log_level() > 10)
            zeltodsp_log(11, "%s:147:pooled_output[%zu, %zu, %zu, %zu]= %u\n", kLogFile, size_t(r), size_t(ph),
                         size_t(pw), size_t(ch), unsigned(m));
        }
      }
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::roi_pooling", &roi_pooling_scalar_impl<QuantUint8Tensor, QuantUint16Tensor>>);
