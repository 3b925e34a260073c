#pragma once
// Float16 score filters (flat keys, scattered keys, keys through a sorting
// network) and the single-class NMS over scores sorted in advance.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// Int32 keys: the flat form; Int32_TCM keys: the scatter form.
template <class OType, class IType>
GraphStatus score_filter_impl_fp16(OType& keys, Int32Tensor& counts, Int32Tensor& marks, PlainFloat16Tensor& thr_out,
                                   IType const& scores, PlainFloatTensor const& thr);
// Int32 keys: the flat form; Int32_TCM keys: the sorting-network form.
template <class OType, class IType, bool NON_TCM>
GraphStatus score_filter_fp16(OType& keys, Int32Tensor& counts, Int32Tensor& marks, PlainFloat16Tensor& thr_out,
                              IType const& scores, PlainFloatTensor const& thr);
template <class OType>
GraphStatus nms_fp16_one_batch_cls(OType& selected, Int32Tensor& count, PlainFloatTensor const& boxes,
                                   PlainFloat16Tensor const& scores, Int32Tensor const& indices,
                                   Tensor const& iou_t, Tensor const& score_t, Int32Tensor const& max_out);
