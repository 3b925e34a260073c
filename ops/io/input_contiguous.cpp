/*
 * Registers the contiguous input copies in three families: offset in a shape, the same with a
 * scale, and offset in an Int32 tensor. Each family is an alias template that fixes the op name
 * and flag word, so the registration list only names output types. The 5-D float16 VTCM output is
 * spelled out through op_impl instead, because it also hands over a tensor type registration.
 */
#include "ops/io/input_contiguous.h"

namespace {

// Passed as the last argument of both op_impl forms below, which ties this tensor type's
// registration to the ops that write it.
constexpr auto kF5e = &trisk::register_tensor_type<PlainFloat16Tensor_5D_TCM>;

template <class T>
using shape_op = trisk::op<"q::*InputContiguous_shape", &io_ops::Input_contiguous_shape<T>, 0x4>;
template <class T>
using scale_op = trisk::op<"q::*InputContiguous_shape_scale", &io_ops::Input_contiguous_scale<T>, 0x4>;
template <class T>
using compat_op = trisk::op<"q::*InputContiguous", &io_ops::Input_contiguous_compat<T>, 0x4>;

using shape_f5e = trisk::op_impl<"q::*InputContiguous_shape", "", trisk::TypicalOp<&io_ops::Input_contiguous_shape<PlainFloat16Tensor_5D_TCM>, 0x4>, kF5e>;
using compat_f5e = trisk::op_impl<"q::*InputContiguous", "", trisk::TypicalOp<&io_ops::Input_contiguous_compat<PlainFloat16Tensor_5D_TCM>, 0x4>, kF5e>;

// Selector and start fold into s4*2, and fi is the fixup tensor; the graph adds nothing.
static_assert(shape_f5e::signature.view() == "*InputContiguous_shape@F5e.s4*2.fi.");
// One shape fewer than above: here the fi is the offset itself.
static_assert(compat_f5e::signature.view() == "*InputContiguous@F5e.s4.fi.");
// The scale travels as a trailing shape, hence the second s4 after fi.
static_assert(scale_op<QuantUint8Tensor>::signature.view() == "*InputContiguous_shape_scale@fB.s4*2.fi.s4.");

}  // namespace

// The lists differ by family: the scaled form has no 5-D and no float16 outputs, and the
// Int32-offset form has no QuantInt32 ones.
ZP_REGISTER_OPS(
    shape_op<QuantUint8Tensor>, shape_op<QuantUint8Tensor_TCM>, shape_op<QuantUint8Tensor_5D>,
    shape_op<QuantUint8Tensor_5D_TCM>, shape_op<QuantUint16Tensor>, shape_op<QuantUint16Tensor_TCM>,
    shape_op<QuantUint16Tensor_5D>, shape_op<QuantUint16Tensor_5D_TCM>, shape_op<QuantInt32Tensor>,
    shape_op<QuantInt32Tensor_TCM>, shape_op<Int32Tensor>, shape_op<Int32Tensor_TCM>, shape_op<Int32Tensor_5D>,
    shape_op<Int32Tensor_5D_TCM>, shape_op<PlainFloatTensor>, shape_op<PlainFloatTensor_TCM>,
    shape_op<PlainFloat5DTensor>, shape_op<PlainFloatTensor_5D_TCM>, shape_op<PlainFloat16Tensor>,
    shape_op<PlainFloat16Tensor_TCM>, shape_op<PlainFloat16Tensor_5D>, shape_f5e,
    scale_op<QuantUint8Tensor>, scale_op<QuantUint8Tensor_TCM>, scale_op<QuantUint16Tensor>,
    scale_op<QuantUint16Tensor_TCM>, scale_op<Int32Tensor>, scale_op<Int32Tensor_TCM>, scale_op<QuantInt32Tensor>,
    scale_op<QuantInt32Tensor_TCM>, scale_op<PlainFloatTensor>, scale_op<PlainFloatTensor_TCM>,
    compat_op<QuantUint8Tensor>, compat_op<QuantUint8Tensor_TCM>, compat_op<QuantUint8Tensor_5D>,
    compat_op<QuantUint8Tensor_5D_TCM>, compat_op<QuantUint16Tensor>, compat_op<QuantUint16Tensor_TCM>,
    compat_op<QuantUint16Tensor_5D>, compat_op<QuantUint16Tensor_5D_TCM>, compat_op<Int32Tensor>,
    compat_op<Int32Tensor_TCM>, compat_op<Int32Tensor_5D>, compat_op<Int32Tensor_5D_TCM>,
    compat_op<PlainFloatTensor>, compat_op<PlainFloatTensor_TCM>, compat_op<PlainFloat5DTensor>,
    compat_op<PlainFloatTensor_5D_TCM>, compat_op<PlainFloat16Tensor>, compat_op<PlainFloat16Tensor_TCM>,
    compat_op<PlainFloat16Tensor_5D>, compat_f5e);
