#pragma once
// The 256-entry 8-bit lookup table of a float function: each input code
// dequantized, the function applied, the result quantized to the table's own
// step and offset, stored in the interleaved order of the table-lookup kernels.
#include <functional>

#include "engine/tensor/tensor_types.h"

namespace trisk {

// s and z from element (0, 0, 0, 0) of `step` and `offset`; an empty f throws
// std::bad_function_call. The table's storage must hold 256 bytes.
void tablegen_build_u8_lut(QuantUint8Tensor& table, Tensor const& step, Tensor const& offset,
                           std::function<float(float)> const& f);

// Where the entry of code i lies: codes 0-63 of each half at its even
// positions, 64-127 at its odd ones.
constexpr unsigned lut_index(unsigned i) { return (i & 0x80u) | ((2u * i) & 0x7Eu) | ((i >> 6) & 1u); }

}  // namespace trisk
