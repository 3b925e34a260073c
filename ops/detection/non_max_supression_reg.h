/*
 * Declares class-aware NMS in two shapes: ops that go from the score tables to finished detections
 * in one call, and a pair in which a select stage produces candidate lists that nms_reg_post turns
 * into detections. The detection ops fill boxes, scores, labels and a count per batch, and pass
 * feature inputs through to the variadic outputs. The bodies are not visible here, so a caller can
 * link only against combinations that the source file instantiates.
 */
#pragma once
// Regular multi-class NMS ops over the score filter's tables. Template
// arguments: score entry table, labels (Int32 or float, either placement),
// scores out, score threshold. The registered instances are those of the
// source file's table.
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

// The depth of labels limits the detections per batch, so the caller sets that limit through the
// output shape. Working memory comes from the heap.
template <class TT, class TL, class TSO, class TSI>
GraphStatus non_max_suppression_impl_reg(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                                         Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TT const& table,
                                         Int32Tensor const& counts, Int32Tensor const& form,
                                         PlainFloatTensor const& iou, TSI const& thr, Tensor const& p0,
                                         Tensor const& p1, Tensor const& p2, Tensor const& p3, Tensor const& p4,
                                         Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                         Vector<Tensor const*> const& ins);
// Takes scores before boxes. When TSO is PlainFloatTensor both have the same type, so swapped
// arguments compile without complaint.
template <class TT, class TL, class TSO, class TSI>
GraphStatus detection_out_nms_impl_reg(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                                       Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TT const& table,
                                       Int32Tensor const& counts, Int32Tensor const& form,
                                       PlainFloatTensor const& iou, TSI const& thr, Int32Tensor const& p0,
                                       Tensor const& p1, Tensor const& p2, Tensor const& p3, Tensor const& p4,
                                       Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                       Vector<Tensor const*> const& ins);
// cand, kept and counters are overwritten as working memory and are not results. They must be
// large enough for the fullest batch, or the call returns 255; spare is left untouched.
template <class TT, class TL, class TSO, class TSI>
GraphStatus d_nms_reg_noheap(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                             PlainFloatTensor& cand, PlainFloatTensor& kept, PlainFloatTensor& counters,
                             PlainFloatTensor& spare, Vector<Tensor*> const& outs, PlainFloatTensor const& boxes,
                             TT const& table, Int32Tensor const& counts, Int32Tensor const& form,
                             PlainFloatTensor const& iou, TSI const& thr, Int32Tensor const& p0, Tensor const& p1,
                             Tensor const& p2, Tensor const& p3, Tensor const& p4, Tensor const& p5,
                             Tensor const& p6, Tensor const& p7, Tensor const& p8, Vector<Tensor const*> const& ins);
// cand and cand_counts are the two outputs of the select stage, with candidates already in ranked
// order because no sorting follows. counts and thr are accepted but not read.
template <class TT, class TL, class TSO, class TSI>
GraphStatus nms_reg_post(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                         Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TT const& table,
                         Int32Tensor const& counts, Int32Tensor const& form, PlainFloatTensor const& iou,
                         TSI const& thr, Tensor const& p0, Tensor const& p1, Tensor const& p2, Tensor const& p3,
                         Tensor const& p4, Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                         Int32Tensor const& cand, Int32Tensor const& cand_counts, Vector<Tensor const*> const& ins);
// The select stage: candidate lists (output 0) and counts (output 1).
template <class TE, class TSc, class TThr>
GraphStatus non_max_suppression_impl_reg_select(Int32Tensor& out0, Int32Tensor& out1, PlainFloatTensor const& boxes,
                                                TE const& table, Int32Tensor const& counts, Int32Tensor const& form,
                                                PlainFloatTensor const& iou, TThr const& thr, Tensor const& p6,
                                                Tensor const& p7, Tensor const& p8, Tensor const& p9,
                                                Tensor const& p10, Tensor const& p11);
