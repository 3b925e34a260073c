/*
 * Registers one output operation for twenty tensor types, ten element types each in a plain and a
 * TCM variant, all served by the template io_ops::output_via_dma_impl.
 */
#include "ops/int/output.h"

namespace {

template <class T>
using out = trisk::op<"q::*Output", &io_ops::output_via_dma_impl<T>, 0x20>;

}  // namespace

// Fails the build if a change to the function's parameters alters the derived signature string.
static_assert(trisk::op_type_signature<"*Output", decltype(io_ops::output_via_dma_impl<QuantUint8Tensor>)>.view() ==
              "*Output@fB.s4*2.");

ZP_REGISTER_OPS(out<QuantUint8Tensor>, out<QuantUint8Tensor_TCM>, out<QuantUint16Tensor>, out<QuantUint16Tensor_TCM>,
                out<QuantInt8Tensor>, out<QuantInt8Tensor_TCM>, out<QuantInt16Tensor>, out<QuantInt16Tensor_TCM>,
                out<QuantInt32Tensor>, out<QuantInt32Tensor_TCM>, out<Int32Tensor>, out<Int32Tensor_TCM>,
                out<Int64Tensor>, out<Int64Tensor_TCM>, out<PlainFloatTensor>, out<PlainFloatTensor_TCM>,
                out<PlainFloat16Tensor>, out<PlainFloat16Tensor_TCM>, out<PlainBFloat16Tensor>,
                out<PlainBFloat16Tensor_TCM>);
