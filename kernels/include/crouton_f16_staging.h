#pragma once
// Float32 into the float16 crouton: one batch of flat single-precision rows
// narrowed to half precision (nearest even) into the blocks of a descriptor.
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// Depth up to 32, input rows W x D elements apart: per block of 8 rows x 4
// columns the rows below H are written, channels from D up and columns from W
// up as zero. The block of (row block r, column block c) is table entry
// r x row_blocks + c x depth_blocks.
ZP_API void flat_f32_to_crouton_f16(const CroutonBatchDesc* out, const float* in, int32_t H, int32_t W, int32_t D);
// The same for one 32-channel chunk of a deeper record: D channels of rows
// `pitch` elements per position apart (pitch >= D).
ZP_API void flat_f32_to_crouton_f16_pitched(const CroutonBatchDesc* out, const float* in, int32_t H, int32_t W,
                                            int32_t D, int32_t pitch);
