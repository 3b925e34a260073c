#pragma once
// Bfloat16 equality into an 8-bit crouton of booleans (operands out, a, b,
// broadcast word), and the select of bfloat16 croutons under an 8-bit
// crouton condition (out, cond, x, y).
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// 1 where the 16-bit patterns are identical, else 0: +0 and -0 differ, a NaN
// equals a NaN of the same pattern.
struct Equal_func {
  bool operator()(uint16_t a, uint16_t b) const { return a == b; }
};

// The broadcasting tile walk of the lane comparison F into one byte per
// element (Bits must be false: no other output kind is served).
template <class TO, class TI, class F, bool Bits>
GraphStatus compare_16_impl(TO& out, TI const& a, TI const& b, Int32Tensor const& word);

// The select is elementwise_select_16_sarn (ops/elementwise/select.h), the
// 16-bit select of every 16-bit crouton type.
