/*
 * Registers the whole-input copy under one op name for six output tensor types, told apart by the
 * type code in their signatures, and pins two of those signatures at compile time.
 */
#include "ops/io/input.h"

ZP_REGISTER_OPS(trisk::op<"q::*Input", &io_ops::input_impl<Tensor>, 0x4>,
                trisk::op<"q::*Input", &io_ops::input_impl<PlainFloatTensor>, 0x4>,
                trisk::op<"q::*Input", &io_ops::input_impl<QuantUint8Tensor>, 0x4>,
                trisk::op<"q::*Input", &io_ops::input_impl<QuantInt8Tensor>, 0x4>,
                trisk::op<"q::*Input", &io_ops::input_impl<QuantInt16Tensor>, 0x4>,
                trisk::op<"q::*Input", &io_ops::input_impl<PlainBFloat16Tensor>, 0x4>);

// The output gives t, the three shape parameters fold into s4*3, and the graph handle adds
// nothing.
static_assert(trisk::op_type_signature<"*Input", decltype(io_ops::input_impl<Tensor>)>.view() == "*Input@t.s4*3.");
static_assert(trisk::op_type_signature<"*Input", decltype(io_ops::input_impl<PlainBFloat16Tensor>)>.view() ==
              "*Input@fg.s4*3.");
