#pragma once
// The four float16 placements the unary files instantiate and register over.
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_unary_types {

using FE = PlainFloat16Tensor;
using FT = PlainFloat16Tensor_TCM;
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;

}  // namespace trisk::fp16_unary_types
