// Parameter checks and feature copy of the regular NMS ops.
#include "ops/detection/non_max_supression.h"

#include "engine/graph/ops/op_log.h"
#include "ops/common/op_util.h"

namespace {
// Holds the parameter checks that run before an op writes, and the element-wise copy of extra
// features for kept boxes.
constexpr char kLogFile[] = "non_max_supression.cc";
}  // namespace

namespace trisk::nms {

// The first failing check decides the logged line. A per-class limit of -1 passes, while 0 and -2
// fail.
GraphStatus check_regular_params(int32_t max_detections, float iou_threshold, uint32_t extra_outputs,
                                 uint32_t extra_inputs, int32_t per_class_limit) {
  if (max_detections < 0) {
    OPLOG_ERROR("Max detections must be >= 0");
    return 255;
  }
  if (iou_threshold < 0.0f) {  // a NaN passes
    OPLOG_ERROR("IOU threshold must be >=0");
    return 255;
  }
  if (extra_outputs != extra_inputs) {
    OPLOG_ERROR("Must have same number of in/out features");
    return 255;
  }
  if (per_class_limit <= 0 && per_class_limit != -1) {
    OPLOG_ERROR("RegularNMS: Expected at least 1 detection per class");
    return 255;
  }
  return 0;
}

void log_feature_count_mismatch() { OPLOG_ERROR("Must have same number of in/out features"); }

// Copies through float, so the two tensors may differ in element type. gather_selected_features
// passes chunks of 64 rows, and first_pos places them: the second chunk starts at position 64.
void copy_feature_rows(Tensor& out, Tensor const& in, uint32_t const* rows, uint32_t n, uint32_t batch,
                       uint32_t first_pos) {
  using trisk::ops_int::dims_of;
  const unsigned rank = out.rank();
  const trisk::ops_int::dims4 od = dims_of(out), id = dims_of(in);
  // Dimensions the output's rank lacks count as one element.
  const uint32_t A = rank >= 3 ? od[2] : 1, W = rank >= 4 ? od[3] : 1;
  if (batch >= od[0] || batch >= id[0]) return;
  if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) return;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t pos = first_pos + j, r = rows[j];
    // A position or row out of range is skipped alone; the rest of the chunk is still copied.
    if (pos >= od[1] || r >= id[1]) continue;
    // Only the extent common to both tensors is copied; output elements beyond it keep their
    // value.
    for (uint32_t a = 0; a < A && a < id[2]; ++a)
      for (uint32_t w = 0; w < W && w < id[3]; ++w) {
        InterfaceRef iref{}, oref{};
        void const* src = trisk::ops_int::element_at(in, batch, r, a, w, &iref);
        void* dst = trisk::ops_int::element_at(out, batch, pos, a, w, &oref);
        oref.write_float(dst, iref.read_float(src));
      }
  }
}

}  // namespace trisk::nms
