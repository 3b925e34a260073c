// Box decoding: the kernel decodes one row of boxes per call against the
// anchors of row 0, with the scale reciprocals formed once per run.
#include "ops/detection/decode_bbox.h"

#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/lookup_transform.h"
#include "ops/common/op_util.h"

namespace {

// Checks the shapes and storage of four float tensors, then hands the box rows one by one to the
// decoding kernel; output row i takes its deltas from box row i, while the anchors and scales are
// shared by the whole run.
constexpr char kLogFile[] = "decode_bbox";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// A need for zero elements passes without a look at the tensor; otherwise both the element count
// and the storage behind the dimensions must suffice.
bool holds(Tensor const& t, uint64_t n) {
  return n == 0 || (n <= t.total_storage_elements() && trisk::ops_int::storage_covers_dims(t));
}

}  // namespace

template <class TOut, class TBox>
GraphStatus decode_bbox_impl(TOut& out, TBox const& boxes, PlainFloatTensor const& anchors,
                             PlainFloatTensor const& scales) {
  const dims4 e = dims_of(boxes);
  if (e[3] != 4) {
    ZLOG_ERROR(kLogFile, "%s:70::ERROR:Expected boxes to have 4 coordinates\n");
    return 2;
  }
  const dims4 o = dims_of(out);
  const uint64_t R = e[1], n = e[2], row = n * 4;
  if (o[1] != e[1] || o[2] != e[2] || o[3] != 4 || !holds(out, R * row) || !holds(boxes, R * row)) {
    OPLOG_ERROR("decode_bbox: output %ux%ux%ux%u is unlike the boxes %ux%ux%ux%u", o[0], o[1], o[2], o[3], e[0], e[1],
                e[2], e[3]);
    return 2;
  }
  // Leaving here keeps an empty run from reading the scales or requiring anchors.
  if (R == 0 || n == 0) return 0;
  // Each box needs four anchor values of its own: 100 boxes call for 400, and that one set serves
  // all R rows.
  if (count_of(dims_of(anchors)) < row || !holds(anchors, row)) {
    OPLOG_ERROR("decode_bbox: %llu anchor values for %llu boxes",
                static_cast<unsigned long long>(count_of(dims_of(anchors))), static_cast<unsigned long long>(n));
    return 2;
  }
  if (count_of(dims_of(scales)) < 4 || !holds(scales, 4)) {
    OPLOG_ERROR("decode_bbox: %llu scale values, 4 are read",
                static_cast<unsigned long long>(count_of(dims_of(scales))));
    return 2;
  }
  auto const* s = static_cast<float const*>(const_cast<PlainFloatTensor&>(scales).raw_data());
  const float rho[4] = {1.0f / s[0], 1.0f / s[1], 1.0f / s[2], 1.0f / s[3]};
  auto const* a = static_cast<float const*>(const_cast<PlainFloatTensor&>(anchors).raw_data());
  auto const* t = static_cast<float const*>(const_cast<TBox&>(boxes).raw_data());
  auto* y = static_cast<float*>(out.raw_data());
  for (uint64_t i = 0; i < R; ++i)
    decode_center_size_boxes_sarn(y + i * row, t + i * row, a, rho, static_cast<int32_t>(n));
  return 0;
}

// The template body lives in this source, so the plain form is instantiated here for callers that
// see just the declaration; the TCM form is instantiated by the registration below.
template GraphStatus decode_bbox_impl(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&,
                                      PlainFloatTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::DecodeBbox", &decode_bbox_impl<PlainFloatTensor, PlainFloatTensor>>,
                trisk::op<"q::DecodeBbox", &decode_bbox_impl<PlainFloatTensor_TCM, PlainFloatTensor_TCM>>);
