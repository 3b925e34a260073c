#pragma once
// Whole-tensor choices by one predicate value: the scalar selects (x or y by
// DMA on an op-local descriptor ring), the n-way select, and the fixed-shape
// MobileBERT helpers (a select and a zero-if by vector copies and fills, an
// output mask and a query-packed embedding repack).
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor.h"

template <class P, class T>
GraphStatus select_scalar_flat_impl(T& out, T const& x, T const& y, P const& pred);
template <class P, class T>
GraphStatus select_scalar_crt_impl(T& out, T const& x, T const& y, P const& pred);
template <class P, class T>
GraphStatus mobilebert_select_scalar_crt_impl(T& out, T const& x, T const& y, P const& pred);
template <class P, class T>
GraphStatus mobilebert_section_zero_if_crt_impl(T& out, T const& in, P const& pred);
template <class T>
GraphStatus mobilebert_output_mask(T& out, T const& values, T const& mask);
template <class T>
GraphStatus mobilebert_querypacked_embedding_repack(T& out, T const& in, trisk::OsS oss);
template <class T, class P>
GraphStatus select_scalar_n_crt_impl(T& out, P const& pred, T const& first, Vector<T const*> const& rest);

namespace trisk::select_scalar {

// The rows [first, first + count) of the repack's 48 that slice i of n takes.
struct RowBand {
  unsigned first, count;
};
RowBand repack_rows(unsigned n, unsigned i);

}  // namespace trisk::select_scalar
