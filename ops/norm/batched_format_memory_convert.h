#pragma once
// The batched 16-bit crouton format: a 16-bit crouton activation held as an
// 8-bit 4x1 crouton of twice the batch, image 2n the low bytes of image n and
// image 2n + 1 its high bytes. Both conversions hand one image at a time to
// the layout kernels.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

// 7 after a line for a batch that is not twice the input's, leading pads, or
// extents that differ.
template <class TOut, class TIn>
GraphStatus convert_to_batched(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus convert_from_batched(TOut& out, TIn const& in);
