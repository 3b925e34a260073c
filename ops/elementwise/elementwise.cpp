// Registrations of the reference elementwise ops: float32 and any-type
// tensors, and a few 16-bit quantized forms.
#include "ops/elementwise/elementwise.h"

#include "engine/graph/ops/op_registration.h"

namespace {

using trisk::elementwise_impl;
// Binds op names to instances of one shared elementwise body, which computes in single precision
// whatever the tensor type, so 16-bit quantized operands are converted to float and the result
// back to codes. This helper covers the usual case where the output and both inputs have the same
// type, and takes the functor as a template so that float is filled in at one place.
template <class T, template <class> class Op>
constexpr auto same3 = &elementwise_impl<T, Op<float>, T, T>;

using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;
using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using CHT = QUint16CroutonTensor_TCM;


}  // namespace

// Part of no registration: the last-resort path of the quantized crouton Add.
template GraphStatus trisk::elementwise_impl<QUint8CroutonTensor, trisk::add_operation<float>, QUint8CroutonTensor,
                                             QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                                  QUint8CroutonTensor const&);

// The Mul entry with a TCM output and first input but a second input of type H is spelled out
// because same3 can only express three equal types. Modulo is registered for plain float only,
// without the generic Tensor entry the other ops have. In Div, FloorDiv and Modulo a zero divisor
// logs an error and yields 255 for that element, and the op still returns success.
ZP_REGISTER_OPS(
    trisk::op<"q::Add", same3<Tensor, trisk::add_operation>>,
    trisk::op<"q::Add", same3<F, trisk::add_operation>>,
    trisk::op<"q::Add", same3<FT, trisk::add_operation>>,
    trisk::op<"q::Add", same3<H, trisk::add_operation>>,
    trisk::op<"q::Add", same3<HT, trisk::add_operation>>,
    trisk::op<"q::Sub", same3<Tensor, trisk::sub_operation>>,
    trisk::op<"q::Sub", same3<F, trisk::sub_operation>>,
    trisk::op<"q::Mul", same3<Tensor, trisk::mul_operation>>,
    trisk::op<"q::Mul", same3<F, trisk::mul_operation>>,
    trisk::op<"q::Mul", same3<CHT, trisk::mul_operation>>,
    trisk::op<"q::Mul", &elementwise_impl<HT, trisk::mul_operation<float>, HT, H>>,
    trisk::op<"q::Mul", same3<HT, trisk::mul_operation>>,
    trisk::op<"q::Div", same3<Tensor, trisk::div_operation>>,
    trisk::op<"q::Div", same3<F, trisk::div_operation>>,
    trisk::op<"q::FloorDiv", same3<Tensor, trisk::floordiv_operation>>,
    trisk::op<"q::FloorDiv", same3<F, trisk::floordiv_operation>>,
    trisk::op<"q::Minimum", same3<Tensor, trisk::minimum_operation>>,
    trisk::op<"q::Minimum", same3<F, trisk::minimum_operation>>,
    trisk::op<"q::Maximum", same3<Tensor, trisk::maximum_operation>>,
    trisk::op<"q::Maximum", same3<F, trisk::maximum_operation>>,
    trisk::op<"q::Modulo", same3<F, trisk::modulo_operation>>,
    trisk::op<"q::SquaredDifference", same3<Tensor, trisk::squared_difference_operation>>,
    trisk::op<"q::SquaredDifference", same3<F, trisk::squared_difference_operation>>);
