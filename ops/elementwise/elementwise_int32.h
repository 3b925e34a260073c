#pragma once
// The loops of the 32-bit integer ops that no kernel provides.
#include <cstdint>

namespace trisk::int32_ops {

// Restoring division of n words: the quotient truncated toward zero (modulo
// false) or the floor modulo (true); a zero divisor gives 0.
void restoring_divide(int32_t* out, int32_t const* a, int32_t const* b, uint32_t n, bool modulo);
// a >> s, arithmetic (s above 31 counts as 31).
void shift_right(int32_t* out, int32_t const* a, uint32_t n, uint32_t s);

}  // namespace trisk::int32_ops

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TA, class TB>
GraphStatus add_int32_flat(TO& out, TA const& a, TB const& b);
template <class TO, class TA, class TB>
GraphStatus sub_int32_flat(TO& out, TA const& a, TB const& b);
template <class TO, class TA, class TB>
GraphStatus mul_int32_flat(TO& out, TA const& a, TB const& b);
template <class TO, class TA, class TB, class TS>
GraphStatus mul_int32_flat_with_scaling(TO& out, TA const& a, TB const& b, TS const& scale);
template <class TO, class TA, class TB>
GraphStatus div_int32_flat(TO& out, TA const& a, TB const& b);
template <class TO, class TA, class TB>
GraphStatus modulo_int32_flat(TO& out, TA const& a, TB const& b);
template <class T, class TD>
GraphStatus div_int32_flat_scalar_shift(T& out, T const& a, TD const& divisor);
template <class TO, class TA, class TB, bool Max>
GraphStatus min_max_int32_flat(TO& out, TA const& a, TB const& b);
