#pragma once
// What the fast NMS op files read alike from their inputs: a tensor's stored
// elements and the score threshold as a level of the scores.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms_score_filter.h"

namespace trisk::nms_fast {

// 0 for a tensor without storage.
inline uint64_t stored(Tensor const& t) {
  return const_cast<Tensor&>(t).raw_data() == nullptr ? 0 : uint64_t{t.total_storage_elements()};
}

// The threshold's float (the caller has checked it holds one) in the scores'
// quantization, clamped to 0 … top.
inline uint32_t threshold_level_of(Tensor const& thr, Tensor const& scores, uint32_t top) {
  float t;
  std::memcpy(&t, const_cast<Tensor&>(thr).raw_data(), 4);
  QuantParms const* qp = scores.interface().get_qparms();
  const int32_t q = trisk::score_filter_detail::threshold_level(t, qp->scale, qp->offset);
  return q < 0 ? 0u : static_cast<uint32_t>(q) > top ? top : static_cast<uint32_t>(q);
}

}  // namespace trisk::nms_fast
