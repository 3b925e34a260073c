#pragma once
// The tensor types the float16 layer-norm files register over, and their
// registration form (every op of the family takes the same flags).
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_ln::reg {

using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;

template <trisk::fixed_string Name, auto Fn>
using ln_op = trisk::op<Name, Fn, 0x4>;

}  // namespace trisk::fp16_ln::reg
