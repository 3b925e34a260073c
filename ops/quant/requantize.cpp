// Requantize and Cast: quantized codes from one step and zero offset to
// another, within one element width or between 8 and 16 bits, element by
// element; the generic form copies real values between tensors of any types.
#include "ops/quant/requantize.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"

namespace {

using trisk::requantize_impl;

}  // namespace

ZP_REGISTER_OPS(
    trisk::op<"q::Requantize", &requantize_impl<QUint16CroutonTensor, QUint16CroutonTensor>>,
    trisk::op<"q::Requantize", &requantize_impl<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::Requantize", &requantize_impl<QuantUint16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::Requantize", &requantize_impl<QuantUint16Tensor_TCM, QuantUint16Tensor_TCM>>,
    trisk::op<"q::Requantize", &requantize_impl<Tensor, Tensor>>,
    trisk::op<"q::Cast", &requantize_impl<Tensor, Tensor>>,
    trisk::op<"q::Cast", &requantize_impl<QuantUint16Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Cast", &requantize_impl<QUint16CroutonTensor, QUint8CroutonTensor>>,
    trisk::op<"q::Cast", &requantize_impl<QUint8CroutonTensor, QUint16CroutonTensor>>);
