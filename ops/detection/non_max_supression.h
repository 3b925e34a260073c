#pragma once
// The parts of the regular NMS ops beside the box geometry: the parameter
// checks every op makes before it writes, and the copy of the kept
// detections' extra per-box features.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "ops/detection/bbox_utils.h"

namespace trisk::nms {

// The four checks in order; the first failing one logs its line and gives 255.
GraphStatus check_regular_params(int32_t max_detections, float iou_threshold, uint32_t extra_outputs,
                                 uint32_t extra_inputs, int32_t per_class_limit);

// Output f of `outputs` receives, at (batch, j, a, w) for each kept position j
// below kept_count and output_rows, input f's element (batch, row_of(kept[j]),
// a, w), through float. Elements either tensor does not hold are not written.
template <class RowOf>
void gather_selected_features(Tensor* const* outputs, uint32_t n_outputs, Tensor const* const* inputs,
                              uint32_t n_inputs, NmsCandidate const* kept, uint32_t kept_count,
                              uint32_t output_rows, uint32_t batch, RowOf&& row_of);

// The element copy of one feature pair, the row map already applied.
void copy_feature_rows(Tensor& out, Tensor const& in, uint32_t const* rows, uint32_t n, uint32_t batch,
                       uint32_t first_pos);
void log_feature_count_mismatch();

template <class RowOf>
void gather_selected_features(Tensor* const* outputs, uint32_t n_outputs, Tensor const* const* inputs,
                              uint32_t n_inputs, NmsCandidate const* kept, uint32_t kept_count,
                              uint32_t output_rows, uint32_t batch, RowOf&& row_of) {
  if (n_outputs != n_inputs) log_feature_count_mismatch();
  const uint32_t pairs = n_outputs < n_inputs ? n_outputs : n_inputs;
  const uint32_t n = kept_count < output_rows ? kept_count : output_rows;
  constexpr uint32_t kChunk = 64;
  uint32_t rows[kChunk];
  for (uint32_t f = 0; f < pairs; ++f) {
    for (uint32_t j0 = 0; j0 < n; j0 += kChunk) {
      const uint32_t m = n - j0 < kChunk ? n - j0 : kChunk;
      for (uint32_t j = 0; j < m; ++j) rows[j] = row_of(kept[j0 + j]);
      copy_feature_rows(*outputs[f], *inputs[f], rows, m, batch, j0);
    }
  }
}

}  // namespace trisk::nms
