#pragma once
// Microscaling fp4 weights (blocks of 32 E2M1 codes under one E8M0 scale
// byte) expanded to flat float16, rows split among the op's threads.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

// The blocks [first, first + count) of a run: codes 16 bytes a block, one
// scale byte a block, 32 halves a block out; each value is the code's value
// times 2^(s - 127) in single precision, narrowed to float16.
void mxfp4_blocks_to_fp16(uint16_t* out, uint8_t const* codes, uint8_t const* scales, uint32_t first,
                          uint32_t count);

// Shape dims[2] = rows R, dims[3] = row length L (ceil(L / 32) blocks a row).
GraphStatus mxfp4_to_fp16(PlainFloat16Tensor_TCM& out, QuantUint8Tensor_TCM const& values,
                          QuantUint8Tensor_TCM const& scales, TensorShape<4> const& shape, OsS oss);

}  // namespace trisk
