#pragma once
// Conversions between the interface's output descriptions and the graph's
// OutputDef: the same values with the element type moved.
#include <cstddef>

#include "engine/tensor/tensor_defs.h"
#include "ormand_nn.h"

namespace trisk::api {

// Converts n records in order and stops at the first one whose element type
// is above 10 (logged, line 623); the records converted.
size_t output_to_def(ormand_nn_output const* in, OutputDef* out, size_t n);
// The same the other way round (line 522).
size_t def_to_output(OutputDef const* in, ormand_nn_output* out, size_t n);

}  // namespace trisk::api
