#pragma once
// 8-bit table lookups: every element's code through a 256-entry table held in
// the kernels' slot order (see lut_index), flat, by crouton batches with a
// tile fallback, and a reference over any origins; and the merge of two
// tables into one.
#include "engine/graph/graph.h"
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus table_lookup_impl_sarn(T& out, T const& in, QuantUint8Tensor const& table);
template <class T>
GraphStatus table_lookup_tile_impl(T& out, T const& in, QuantUint8Tensor const& table);
template <class T>
GraphStatus table_lookup_impl(T& out, T const& in, QuantUint8Tensor const& table);
// out maps code v to second(first(v)).
GraphStatus merge_table_impl(QuantUint8Tensor& out, QuantUint8Tensor const& first, QuantUint8Tensor const& second);

// The placement of the aligned lookups: the serialized graph already placed
// the output, so nothing is allocated.
template <class Op>
int table_aligned_alloc(Graph&, Op&) {
  return 0;
}
