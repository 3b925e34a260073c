#pragma once
// Float16 comparisons (into an 8-bit crouton of 1/0 bytes, or a float16
// crouton of 1.0/+0.0), and the selects of float16 croutons: under an 8-bit
// crouton condition (elementwise_select_16_sarn, ops/elementwise/select.h)
// and under a constant mask prepared once into the block lane order.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_compare {

// IEEE order on float16 patterns: a NaN is unordered (only not-equal holds),
// +0 equals -0.
constexpr bool is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }
// A key whose integer order is the value order of non-NaN patterns.
constexpr int32_t order_key(uint16_t h) { return (h & 0x8000) != 0 ? -int32_t(h & 0x7FFF) : int32_t(h & 0x7FFF); }
constexpr bool ordered(uint16_t a, uint16_t b) { return !is_nan(a) && !is_nan(b); }

struct Equal_func {
  constexpr bool operator()(uint16_t a, uint16_t b) const { return ordered(a, b) && order_key(a) == order_key(b); }
};
struct NotEqual_func {
  constexpr bool operator()(uint16_t a, uint16_t b) const { return !Equal_func{}(a, b); }
};
struct Less_func {
  constexpr bool operator()(uint16_t a, uint16_t b) const { return ordered(a, b) && order_key(a) < order_key(b); }
};
struct LessEqual_func {
  constexpr bool operator()(uint16_t a, uint16_t b) const { return ordered(a, b) && order_key(a) <= order_key(b); }
};
struct Greater_func {
  constexpr bool operator()(uint16_t a, uint16_t b) const { return ordered(a, b) && order_key(a) > order_key(b); }
};
struct GreaterEqual_func {
  constexpr bool operator()(uint16_t a, uint16_t b) const { return ordered(a, b) && order_key(a) >= order_key(b); }
};
// Not-equal into float16 lanes.
struct NotEqualBool_func : NotEqual_func {};

// The broadcasting tile walk of the comparison F (operands out, a, b,
// broadcast word): Half false writes one byte per element into an 8-bit
// crouton, true float16 1.0 / +0.0 into a float16 crouton.
template <class TO, class TI, class F, bool Half>
GraphStatus compare_16_impl(TO& out, TI const& a, TI const& b, Int32Tensor const& word);

}  // namespace trisk::fp16_compare

// m (W rows of D bytes) into 128 bytes per 4-column group and 32-channel
// group, in the lane order of a float16 block row.
GraphStatus elementwise_select_mask_prep(QuantUint8Tensor& out, QuantUint8Tensor const& m);

// out = mask ? x : s per lane of every block of x, the mask from
// elementwise_select_mask_prep; status 2 when the mask or the output is
// short of x's blocks.
template <class TX, class TM>
GraphStatus elementwise_select_constmask_constscalar(TX& out, TM const& mask, TX const& x,
                                                     PlainFloat16Tensor const& s);
