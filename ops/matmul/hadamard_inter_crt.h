#pragma once
// The inter-block radix-4 Walsh-Hadamard passes over a 16-bit crouton tensor,
// in place on the output's blocks, split into slices.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class TOut, class TIn, class TWord>
GraphStatus fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl(TOut& out, TIn const& in,
                                                                             TWord const& unused, TWord const& p,
                                                                             trisk::OsS oss);
