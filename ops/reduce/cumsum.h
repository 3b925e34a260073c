#pragma once
// Cumulative sums: the operand decoding the family shares, the reference
// bodies (single precision, requantized at every element) and the vector
// bodies on crouton tensors with their integer requantization.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::cumsum_detail {

// Flags and axis of an execution.
struct Mode {
  uint32_t axis;
  bool exclusive, reverse;
};

// A real value truncated toward zero to an unsigned 32-bit integer
// (negatives and NaN give 0, values past the range the largest).
uint32_t to_unsigned(float v);

// The integer requantization: ratio rho gives shift sigma and multiplier m.
struct Requant {
  uint32_t sigma;
  uint32_t m;
};
Requant requant_of(float rho);
// round((x << sigma) * m / 2^31), halves upward, saturated to 32 bits.
int32_t rounding_product(int32_t x, Requant const& q);
// r(x) with the shift applied after the product (arithmetic, not rounded).
int32_t rounding_product_shift_after(int32_t x, Requant const& q);

}  // namespace trisk::cumsum_detail

// The reference bodies.
template <class TOut, class TIn>
GraphStatus cumsum_ref_impl(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                            QuantUint8Tensor const& reverse);
template <class TOut, class TIn>
GraphStatus cumsum_5d_ref_impl(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                               QuantUint8Tensor const& reverse);

// The vector bodies on crouton tensors.
template <class TOut, class TIn>
GraphStatus sarn_cumsum_u8(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                           QuantUint8Tensor const& reverse);
template <class TOut, class TIn>
GraphStatus sarn_cumsum_i32(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                            QuantUint8Tensor const& reverse);
template <class TOut, class TIn>
GraphStatus sarn_cumsum_u8_i32(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const& exclusive,
                               QuantUint8Tensor const& reverse);
