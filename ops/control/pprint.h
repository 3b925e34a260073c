#pragma once
// Debugging dumps of a tensor's values to the log.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

// One line per element at level 1 (when the log level is above 0).
GraphStatus pprint_impl(Tensor const& in);
// A bracketed, column-aligned dump at level p1 of params (p0 identifier, p1
// level, p2 wrap width, p3 decimals); pieces never longer than a log line.
GraphStatus pprint_id_impl(Tensor const& in, Int32Tensor const& params);
