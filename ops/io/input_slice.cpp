/*
 * Instantiates the DMA input copies for concrete element types and registers them under two op
 * names. An alias picks the function by its operand ranks, the static_asserts pin the signature
 * text that results, and the macro call at the end lists the instances to register. The output
 * type comes first in a pair because its element size scales the byte offsets.
 */
#include "ops/io/input_slice.h"

namespace {

constexpr auto kF5e = &trisk::register_tensor_type<PlainFloat16Tensor_5D_TCM>;

// The cast is needed because the function has two overloads, told apart by shape ranks. With start
// row 3, padding 1 and 10 input rows of 4x8 bytes, 5 output rows begin at row 2, byte 64. Asking
// for 9 rows would pass the end, and the call returns 255.
template <class TCM, class T>
using slice4 = trisk::op<"q::*InputSlice",
                         static_cast<int (*)(TCM&, TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&,
                                             TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&,
                                             trisk::GHandleX)>(&io_ops::Input_ContiguousSlice_dma<TCM, T>),
                         0x20>;
// The output is 4-D here: its dimension 0 counts the rows taken along the input's dimension 1.
template <class TCM, class T>
using slice5 = trisk::op<"q::*InputSlice",
                         static_cast<int (*)(TCM&, TensorShape<4> const&, TensorShape<5> const&, TensorShape<5> const&,
                                             TensorShape<4> const&, TensorShape<5> const&, TensorShape<4> const&,
                                             trisk::GHandleX)>(&io_ops::Input_ContiguousSlice_dma<TCM, T>),
                         0x20>;
// T matters here: the source is cast to it to read its maximum dims, and a failed cast falls back
// to the plain dims.
template <class TCM, class T>
using copy5 = trisk::op<"q::*Input5D", &io_ops::Input_ContiguousSlice_dma_5d_to_5d<TCM, T>, 0x20>;

using copy5_f5e =
    trisk::op_impl<"q::*Input5D", "",
                   trisk::TypicalOp<&io_ops::Input_ContiguousSlice_dma_5d_to_5d<PlainFloat16Tensor_5D_TCM,
                                                                                PlainFloat16Tensor_5D>,
                                    0x20>,
                   kF5e>;

static_assert(slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>::signature.view() == "*InputSlice@FB.s4*6.");
static_assert(slice5<QuantUint8Tensor_TCM, QuantUint8Tensor_5D>::signature.view() ==
              "*InputSlice@FB.s4.s5*2.s4.s5.s4.");
static_assert(copy5<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>::signature.view() == "*Input5D@F5B.s5.s4.");
// This instance differs from the other copy5 forms in its tensor tag, F5e, and in carrying kF5e.
static_assert(copy5_f5e::signature.view() == "*Input5D@F5e.s5.s4.");

}  // namespace

ZP_REGISTER_OPS(slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>, slice4<QuantInt8Tensor_TCM, QuantInt8Tensor>,
                slice4<QuantInt16Tensor_TCM, QuantInt16Tensor>, slice4<QuantUint16Tensor_TCM, QuantUint16Tensor>,
                slice4<PlainFloat16Tensor_TCM, PlainFloat16Tensor>,
                slice4<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor>,
                slice4<PlainFloatTensor_TCM, PlainFloatTensor>, slice4<Int32Tensor_TCM, Int32Tensor>,
                slice4<QuantInt32Tensor_TCM, QuantInt32Tensor>, slice4<Int64Tensor_TCM, Int64Tensor>,
                slice5<QuantUint8Tensor_TCM, QuantUint8Tensor_5D>, slice5<QuantInt8Tensor_TCM, QuantInt8Tensor_5D>,
                slice5<QuantUint16Tensor_TCM, QuantUint16Tensor_5D>,
                slice5<QuantInt16Tensor_TCM, QuantInt16Tensor_5D>,
                slice5<PlainFloat16Tensor_TCM, PlainFloat16Tensor_5D>,
                slice5<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor_5D>,
                slice5<PlainFloatTensor_TCM, PlainFloat5DTensor>, slice5<Int32Tensor_TCM, Int32Tensor_5D>,
                copy5<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>,
                copy5<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D>, copy5_f5e,
                copy5<PlainBFloat16Tensor_5D_TCM, PlainBFloat16Tensor_5D>,
                copy5<PlainFloatTensor_5D_TCM, PlainFloat5DTensor>, copy5<Int32Tensor_5D_TCM, Int32Tensor_5D>);
