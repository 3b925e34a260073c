#pragma once
// Float16 sum, mean, minimum and maximum: the reference forms over an axis
// list (MEAN / MAX as flags) and the flat vector forms over a five-count view.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class O, class I, bool MEAN>
GraphStatus reduce_ref_impl(O& out, I const& in, Int32Tensor const& axes);
template <class O, class I, bool MEAN>
GraphStatus reduce_ref_impl_5D(O& out, I const& in, Int32Tensor const& axes);
template <class O, class I, bool MAX>
GraphStatus reduce_minmax_ref_impl_5D(O& out, I const& in, Int32Tensor const& axes);
template <class O, class I, bool MEAN>
GraphStatus sarn_flat_reduce_impl(O& out, I const& in, Int32Tensor const& view);
template <class O, class I, bool MAX>
GraphStatus sarn_flat_reduce_minmax_impl(O& out, I const& in, Int32Tensor const& view);
template <class O, class I, bool MEAN>
GraphStatus sarn_crouton_reduce_fast_impl(O& out, I const& in, Int32Tensor const& axes);
template <class O, class I, bool MEAN>
GraphStatus sarn_crouton_reduce_impl(O& out, I const& in, Int32Tensor const& axes);
template <class O, class I, bool MAX>
GraphStatus sarn_crouton_reduce_minmax_fast_impl(O& out, I const& in, Int32Tensor const& axes);
