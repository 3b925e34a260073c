#pragma once
// NV12 images to interleaved 8-bit RGB.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

// Which planar layout the input has; NV12 (1) is the only one served.
enum class InputFormat { Nv12 = 1 };

// Output (B, H, W, 3); input (>= B, >= H + ceil(H/2), >= 2 ceil(W/2), Di).
// -1 (and nothing written) for an input that cannot give the output.
template <class Tt, InputFormat F>
GraphStatus nv12_to_rgb_sarn_impl(Tt& out, Tt const& in);
