#pragma once
// Select: out = cond ? x : y, element by element. The reference forms
// broadcast all three operands; the vector forms take x and y scalar or of
// the condition's shape and copy stored codes.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"

template <class T, class C>
GraphStatus select_impl(T& out, C const& cond, T const& x, T const& y);

template <class T, class C>
GraphStatus select_opt_non_crt(T& out, C const& cond, T const& x, T const& y);
template <class T, class C>
GraphStatus select_opt(T& out, C const& cond, T const& x, T const& y);
template <class TO, class TX, class TC>
GraphStatus select_impl_32(TO& out, TC const& cond, TX const& x, TX const& y);
template <class T, class C>
GraphStatus elementwise_select_16_sarn(T& out, C const& cond, T const& x, T const& y);
