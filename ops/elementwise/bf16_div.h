#pragma once
// Bfloat16 divide (operands out, a, b): each lane widened to single, divided
// by the Newton quotient, narrowed once to nearest even.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// a / b over out's storage elements; a and b must hold as many.
template <class T>
GraphStatus bf16_div_flat_impl(T& out, T const& a, T const& b);

// a / b block by block over three croutons of one block count.
template <class T>
GraphStatus bf16_div_crouton_impl(T& out, T const& a, T const& b);
