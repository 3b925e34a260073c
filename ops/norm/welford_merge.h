/*
 * Declares the bodies of graph operations that fold a first tensor and a list of further ones into
 * a single output and return a GraphStatus. The definitions sit in the source file, which
 * instantiates them for two tensor types; another TS would compile here but not link.
 */
#pragma once
// The variadic merges of partial statistics records and the qf32 depth
// accumulate (welford_merge.cpp), instantiated for PlainFloat tensors in DDR
// and VTCM.
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

// Bf16 changes only the operation name in the error lines, not the arithmetic.
template <class TS, bool Bf16>
GraphStatus va_parallel_welford_reduce_hw(TS& out, TS const& w0, TS const& w1, Tensor const& s,
                                          PlainFloatTensor const& eps, TS const& g, TS const& first,
                                          Vector<TS const*> const& more);
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce(TS& out, TS const& w0, TS const& w1, Tensor const& s,
                                            PlainFloatTensor const& eps, TS const& g, TS const& first,
                                            Vector<TS const*> const& more);
// The output keeps the record layout of its inputs, so it can be merged again.
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_no_moments_sf(TS& out, TS const& w0, TS const& w1, TS const& first,
                                                          Vector<TS const*> const& more);
template <class TS>
GraphStatus qf32_va_parallel_welford_reduce_no_moments(TS& out, TS const& w0, TS const& w1, TS const& first,
                                                       Vector<TS const*> const& more);
// Here s and eps come before the coefficient tables.
template <class TS, bool Bf16>
GraphStatus qf32_va_parallel_welford_reduce_sf(TS& out, Tensor const& s, PlainFloatTensor const& eps, TS const& w0,
                                               TS const& w1, TS const& first, Vector<TS const*> const& more);
template <class TS>
GraphStatus qf32_va_depth_accumulate_and_mean(TS& out, Tensor const& flag, Tensor const& k, TS const& first,
                                              Vector<TS const*> const& more);
