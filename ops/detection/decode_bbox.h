#pragma once
// Centre-size boxes to corner boxes: deltas against anchors, and plain
// centre-size boxes with each coordinate pair exchanged.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class TOut, class TBox>
GraphStatus decode_bbox_impl(TOut& out, TBox const& boxes, PlainFloatTensor const& anchors,
                             PlainFloatTensor const& scales);

GraphStatus convert_center_to_corner_sarn_impl(PlainFloatTensor& out, PlainFloatTensor const& in);
