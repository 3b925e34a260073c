/*
 * Binds the padded window copy to concrete tensor types and registers them under one op name. The
 * three alias families cover the rank combinations of input and output, and each casts to the
 * matching overload. The instances share a name, so their signatures, pinned by the
 * static_asserts, differ by output type, shape ranks and pad operand.
 */
#include "ops/io/input_slice_pad.h"

namespace {

constexpr auto kF5e = &trisk::register_tensor_type<PlainFloat16Tensor_5D_TCM>;

using Scalar = TensorSclrDT<DType::Float32>;

// PadT decides how the pad value becomes bits. For a float16 output, a pad of 1.0 gives 0x3C00
// through Scalar or PlainFloatTensor, but 0x0001 through Tensor, which truncates to an integer
// first.
template <class TCM, class T, class PadT>
using pad44 = trisk::op<
    "q::*InputSlicePad",
    static_cast<int (*)(TCM&, TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&, PadT const&,
                        TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&, trisk::GHandleX)>(
        &io_ops::Input_SlicePad_impl<TCM, T, PadT>),
    0x4>;
// The two outer input dimensions form one running index. With inner extent 4 and start (1, 2),
// output block 3 reads index 1*4 + 2 + 3 = 9, crossing into the next outer entry.
template <class TCM, class T>
using pad54 = trisk::op<
    "q::*InputSlicePad",
    static_cast<int (*)(TCM&, TensorShape<4> const&, TensorShape<5> const&, TensorShape<4> const&, Tensor const&,
                        TensorShape<4> const&, TensorShape<5> const&, TensorShape<5> const&, trisk::GHandleX)>(
        &io_ops::Input_SlicePad_impl<TCM, T, Tensor>),
    0x4>;
// Kept as a variable so that both pad55 forms name the same overload. Unlike pad54, the inner
// outer-index may not run over: with extent 4, start 2 and 3 inner blocks, the third reaches 4 and
// the call is refused if the window overlaps the input.
template <class TCM, class T>
constexpr auto pad55_fn =
    static_cast<int (*)(TCM&, TensorShape<5> const&, TensorShape<5> const&, TensorShape<5> const&, Tensor const&,
                        TensorShape<4> const&, TensorShape<5> const&, TensorShape<5> const&, trisk::GHandleX)>(
        &io_ops::Input_SlicePad_impl<TCM, T, Tensor>);
template <class TCM, class T>
using pad55 = trisk::op<"q::*InputSlicePad", pad55_fn<TCM, T>, 0x4>;
using pad55_f5e = trisk::op_impl<"q::*InputSlicePad", "",
                                 trisk::TypicalOp<pad55_fn<PlainFloat16Tensor_5D_TCM, PlainFloat16Tensor_5D>, 0x4>,
                                 kF5e>;

static_assert(pad44<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>::signature.view() ==
              "*InputSlicePad@FB.s4*3.t.s4*3.");
// An Int32Tensor pad is copied as a raw 32-bit word, so for this float output it must hold the
// float's bit pattern.
static_assert(pad44<PlainFloatTensor_TCM, PlainFloatTensor, Int32Tensor>::signature.view() ==
              "*InputSlicePad@Ff.s4*3.fi.s4*3.");
static_assert(pad44<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Scalar>::signature.view() ==
              "*InputSlicePad@Fe.s4*3.nf.s4*3.");
static_assert(pad54<QuantUint8Tensor_TCM, QuantUint8Tensor_5D>::signature.view() ==
              "*InputSlicePad@FB.s4.s5.s4.t.s4.s5*2.");
static_assert(pad55<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>::signature.view() ==
              "*InputSlicePad@F5B.s5*3.t.s4.s5*2.");
static_assert(pad55_f5e::signature.view() == "*InputSlicePad@F5e.s5*3.t.s4.s5*2.");

}  // namespace

// Scalar and PlainFloatTensor pads are limited to the two 16-bit float outputs; pad_word has a
// static_assert that stops other element types from compiling with them.
ZP_REGISTER_OPS(pad44<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>,
                pad44<QuantInt8Tensor_TCM, QuantInt8Tensor, Tensor>,
                pad44<QuantInt16Tensor_TCM, QuantInt16Tensor, Tensor>,
                pad44<QuantUint16Tensor_TCM, QuantUint16Tensor, Tensor>,
                pad44<PlainFloatTensor_TCM, PlainFloatTensor, Tensor>,
                pad44<PlainFloatTensor_TCM, PlainFloatTensor, Int32Tensor>,
                pad44<Int32Tensor_TCM, Int32Tensor, Tensor>, pad44<Int64Tensor_TCM, Int64Tensor, Tensor>,
                pad44<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Tensor>,
                pad44<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Scalar>,
                pad44<PlainFloat16Tensor_TCM, PlainFloat16Tensor, PlainFloatTensor>,
                pad44<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor, Tensor>,
                pad44<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor, Scalar>,
                pad44<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor, PlainFloatTensor>,
                pad54<QuantUint8Tensor_TCM, QuantUint8Tensor_5D>, pad54<QuantInt8Tensor_TCM, QuantInt8Tensor_5D>,
                pad54<QuantUint16Tensor_TCM, QuantUint16Tensor_5D>,
                pad54<PlainFloat16Tensor_TCM, PlainFloat16Tensor_5D>,
                pad54<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor_5D>,
                pad54<PlainFloatTensor_TCM, PlainFloat5DTensor>, pad54<Int32Tensor_TCM, Int32Tensor_5D>,
                pad55<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>,
                pad55<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D>, pad55_f5e,
                pad55<PlainBFloat16Tensor_5D_TCM, PlainBFloat16Tensor_5D>);
