#pragma once
// The regular DetectionOut NMS over 8-bit transposed scores and their leaf
// and coarse masks. Template arguments: transposed scores, masks, labels.
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

template <class TTr, class TM, class TL>
GraphStatus d_nms_reg_noheap_mask(QuantUint8Tensor& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                                  PlainFloatTensor& keys, PlainFloatTensor& kept, PlainFloatTensor& counters,
                                  PlainFloatTensor& spare, Vector<Tensor*> const& outs, PlainFloatTensor const& boxes,
                                  TTr const& transposed, TM const& leaf, TM const& coarse, PlainFloatTensor const& iou,
                                  Int32Tensor const& p0, Tensor const& p1, Tensor const& p2, Tensor const& p3,
                                  Tensor const& p4, Tensor const& p5, Tensor const& p6, Tensor const& p7,
                                  Tensor const& p8, Vector<Tensor const*> const& ins);
