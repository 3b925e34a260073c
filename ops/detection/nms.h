#pragma once
// Regular NMS over the score filter's compacted candidate lists: index
// triples (batch, class, box) and a count per batch.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TE, class TS>
GraphStatus nms_impl_reg_compat(Int32Tensor& triples, Int32Tensor& counts, PlainFloatTensor const& boxes,
                                TE const& table, Int32Tensor const& entry_counts, Int32Tensor const& form,
                                PlainFloatTensor const& iou, TS const& score_threshold, Int32Tensor const& limit,
                                Tensor const& params);
template <class TE, class TS>
GraphStatus nms_impl_reg_tiled(Int32Tensor& triples, Int32Tensor& counts, PlainFloatTensor const& boxes,
                               TE const& table, Int32Tensor const& entry_counts, Int32Tensor const& form,
                               PlainFloatTensor const& iou, TS const& score_threshold, Int32Tensor const& limit,
                               Tensor const& params, Tensor const& offsets);
// One class list of 16-bit entries; output 2 (taken third here) receives
// the sorted candidates.
template <class TE, class TS>
GraphStatus nms_impl_reg_compat_single_u16(Int32Tensor& triples, Int32Tensor& count, Int32Tensor& sorted,
                                           PlainFloatTensor const& boxes, TE const& table,
                                           Int32Tensor const& entry_counts, Int32Tensor const& form,
                                           PlainFloatTensor const& iou, TS const& score_threshold,
                                           Int32Tensor const& limit, Tensor const& params);
// Reference multi-class NMS over boxes, scores and thresholds of any type.
template <class TB, class TSc>
GraphStatus nms_impl_generic(Int32Tensor& triples, Int32Tensor& counts, TB const& boxes, TSc const& scores,
                             Tensor const& iou, Tensor const& score_threshold, Int32Tensor const& limit,
                             Tensor const& offsets);
// Tiled results joined: the valid rows of every (batch, tile) block packed,
// then fill rows (the last valid row; per batch the lowest-scored tile's).
GraphStatus rearrange_nms(Int32Tensor& joined, Int32Tensor& counts, Int32Tensor const& rows,
                          Int32Tensor const& tile_counts);
template <class TSc>
GraphStatus rearrange_pad_nms(Int32Tensor& joined, Int32Tensor& counts, Int32Tensor const& rows,
                              Int32Tensor const& tile_counts, TSc const& scores);
