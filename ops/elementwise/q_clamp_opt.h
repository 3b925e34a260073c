#pragma once
// Clamp of signed 16-bit quantized tensors: one op quantizes the two real
// limits into a two-word limits tensor, the other clamps every stored element.
#include "engine/graph/ops/executable.h"

template <class TL, class TF>
GraphStatus quantized_clamp_compute_minmax(TL& limits, TF const& min_value, TF const& max_value);
template <class T, class TL>
GraphStatus quantized_clamp_qi16_impl(T& out, T const& in, TL const& limits);
