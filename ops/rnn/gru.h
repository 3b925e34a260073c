#pragma once
// The recurrent state reads: a one-element selector picks the initial state
// (its real value compares equal to 0.0) or the carried one, and the chosen
// state is copied into the output through the value interfaces.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"

namespace trisk::state_read {

// The selector's choice: 1 initial, 0 carried, -1 when it stores no byte.
// v = step · (q − offset) of the first stored byte, a 32-bit float; a NaN
// compares unequal and so picks the carried state.
int selects_initial(Tensor const& selector);

// Whether the copy of src into dst stays inside both: the source's elements
// no more than the destination's dims and either storage hold.
bool copy_fits(Tensor const& dst, Tensor const& src);

}  // namespace trisk::state_read

template <class TOut, class TIn, class TSel>
int gru_read_quant_impl(TOut& out, TIn const& initial, TIn const& carried, TSel const& selector);
