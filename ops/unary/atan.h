#pragma once
// Arctangent of 16-bit quantized tensors: flat ones as whole vectors and a
// tail, crouton ones block by block.
#include "engine/graph/ops/executable.h"

template <class T>
GraphStatus atan_opt(T& out, T const& in);
