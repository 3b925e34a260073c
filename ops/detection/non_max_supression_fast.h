#pragma once
// Fast (anchor-wise) multi-class NMS ops. Template arguments: scores,
// labels (Int32 or float, either placement), scores out, and for the post
// stages the class table / selection type and the anchor scores type.
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

template <class TS, class TL, class TSO>
GraphStatus non_max_suppression_impl_fast(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                                          Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                                          PlainFloatTensor const& iou, PlainFloatTensor const& thr, Tensor const& p4,
                                          Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                          Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                          Vector<Tensor const*> const& ins);
template <class TS, class TL, class TSO>
GraphStatus detection_out_nms_impl_fast(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                                        Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                                        PlainFloatTensor const& iou, PlainFloatTensor const& thr, Int32Tensor const& p4,
                                        Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                        Tensor const& p9, Tensor const& p10, Tensor const& p11,
                                        Vector<Tensor const*> const& ins);
template <class TS, class TL, class TSO, class TI, class TA>
GraphStatus nms_fast_post(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                          Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                          PlainFloatTensor const& iou, Tensor const& p3, Tensor const& p4, Tensor const& p5,
                          Tensor const& p6, Tensor const& p7, Tensor const& p8, Tensor const& p9, TI const& table,
                          TI const& selected, TA const& anchor_scores, TI const& selected_count,
                          Vector<Tensor const*> const& ins);
template <class TS, class TL, class TSO, class TI, class TA>
GraphStatus d_nms_fast_post(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                            Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TS const& scores,
                            PlainFloatTensor const& iou, Int32Tensor const& p3, Tensor const& p4, Tensor const& p5,
                            Tensor const& p6, Tensor const& p7, Tensor const& p8, Tensor const& p9, TI const& table,
                            TI const& selected, TA const& anchor_scores, TI const& selected_count,
                            Vector<Tensor const*> const& ins);
// The fast score selection: class table, selected anchors (row 0) and their
// score order (row 1), anchor scores (row 0: best levels; row 1: those of the
// selected anchors), selected count.
template <class TS, class TA, class TI>
GraphStatus non_max_suppression_impl_fast_select(TI& table, TI& selected, TA& anchor_scores, TI& count,
                                                 PlainFloatTensor const& boxes, TS const& scores,
                                                 PlainFloatTensor const& thr, Tensor const& p3, Tensor const& p4,
                                                 Tensor const& p5, Tensor const& p6);
