#pragma once
// Power: y = (a x + b)^e elementwise. The reference path evaluates powf; the
// 16-bit vector path computes |x|^e in fixed point (a logarithm and an
// exponential polynomial) over tiles shared among the execution slices.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

template <class TD, class TAB, class TE>
GraphStatus power_impl(TD& out, TD const& x, TE const& e, TAB const& a, TAB const& b);

template <class TD, class TAB, class TE>
GraphStatus power_16_sarn_impl(TD& out, TD const& x, TE const& e, TAB const& a, TAB const& b, OsS oss);

namespace power_fixed {

// A float as M (Q14 in [1, 2)) with shifts L and R, L - R = E - 126.
struct Split {
  int32_t M, L, R;
};
Split split(float f);

struct Params {
  int32_t e8;  // the exponent in Q8, a signed 16-bit lane value
  Split in, out;
  int32_t off_in, off_out;
};
Params params(float e, float step_in, int32_t off_in, float out_recip, int32_t off_out);
uint16_t element(Params const& p, uint16_t q);

// This slice's tile positions of `units`: [first, first + count).
struct Share {
  unsigned first, count;
};
Share share_of(unsigned units, OsS oss);

}  // namespace power_fixed

}  // namespace trisk
