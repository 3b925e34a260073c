#pragma once
// The per-batch converter of a float16 crouton to flat single precision,
// shared by the crouton casts and the casts into graph outputs.
#include <cstdint>

#include "kernels/include/sarn_conventions.h"

namespace trisk::fp16_cast {

// One batch described by `src` (block-aligned start): element (y, x, c) to
// out[y * stride + x * depth + c], nothing else written.
void convert_cast_from_crouton_h_to_f32(float* out, CroutonBatchDesc const* src, uint32_t stride);

}  // namespace trisk::fp16_cast
