#pragma once
// Float16 fast multi-class NMS: each anchor reduced to its best class (or its
// best P classes), one class-agnostic greedy suppression over the anchors'
// best scores, the selected anchors written with their classes and features.
// Template arguments: the scores input, the classes and count outputs, the
// scores output (float or float16).
#include <cstdint>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_nms {

// Whether score s passes threshold h (both halves): s >= h, except that a
// zero threshold keeps only positive scores; a NaN never passes.
bool score_passes(uint16_t s, uint16_t h);

// Appends to `indices` the index of every passing score of s[0 .. n - 1],
// ascending, and writes the passing halves compactly from passing[0].
void fp16_nms_filter_scores(uint16_t const* s, uint32_t n, uint16_t h, uint16_t* passing,
                            std::vector<int32_t>& indices);

// Greedy single-class suppression over the n best scores of one batch whose
// boxes (four floats per anchor, `box_stride` floats apart) start at `boxes`:
// at most `limit` anchors, into `selected` in the order of selection.
void fp16_nms_single_class(float const* boxes, uint32_t box_stride, uint32_t n, uint16_t h, float iou_threshold,
                           uint16_t const* best, std::vector<int32_t>& selected, uint32_t limit, float eta);

}  // namespace trisk::fp16_nms

template <class TS, class TI, class TOut>
GraphStatus non_max_suppression_impl_fast_fp(PlainFloatTensor& boxes_out, TOut& scores_out, TI& classes_out,
                                             TI& count_out, Vector<Tensor*> const& feature_outs,
                                             PlainFloatTensor const& boxes, TS const& scores,
                                             PlainFloatTensor const& iou_threshold,
                                             PlainFloatTensor const& score_threshold, Tensor const& p4,
                                             Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                             Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                             Vector<Tensor const*> const& feature_ins);

template <class TS, class TI, class TOut>
GraphStatus detection_out_nms_impl_fast_fp(TOut& scores_out, PlainFloatTensor& boxes_out, TI& classes_out,
                                           TI& count_out, Vector<Tensor*> const& feature_outs,
                                           PlainFloatTensor const& boxes, TS const& scores,
                                           PlainFloatTensor const& iou_threshold,
                                           PlainFloatTensor const& score_threshold, Int32Tensor const& p4,
                                           Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                           Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                           Vector<Tensor const*> const& feature_ins);
