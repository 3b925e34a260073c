#pragma once
// Arcsine: a reference over the element interfaces (the math library per
// element) and the 16-bit fixed-point form, tile by tile through the kernel.
#include "engine/graph/ops/executable.h"

class Tensor;

GraphStatus asin_ref_impl(Tensor& out, Tensor const& in);
template <class T>
GraphStatus asin_opt(T& out, T const& in);
