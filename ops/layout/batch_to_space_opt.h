#pragma once
// x2s_opt (batch to space when the mode is not 0, depth to space when it is)
// and the short-depth depth to space into croutons and into flat rows.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
int x2s_opt_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block, Tensor const& mode);
template <class T>
int d2s_shortd_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block);
// The 8-bit 2 x 2 and 4 x 4 kernel forms do the input rows of the caller's
// part of the execution context's split.
template <class TOut, class TIn>
int d2s_shortd_flatout_impl(TOut& out, TIn const& in, ConcreteTensor<Tdefs::Int32> const& block, trisk::OsS oss);
