#pragma once
// The 8-bit crouton softmax of depths 3 to 16 computed in the op: the
// exponentials from the graph's 16-bit lookup table, the normalization by a
// piecewise-polynomial reciprocal.
//
// The table's first 128 bytes: T_hi[j] (segment selector 0) is the halfword at
// byte 4 j, T_lo[j] (selector 2) the halfword at byte 4 j + 2, j = 0 to 15;
// the output multiplier M is the signed halfword at byte 64. Entries are Q15.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::smalld {

struct Table {
  int16_t hi[16], lo[16];
  int16_t M;
};
// Reads the table's layout from 128 bytes.
Table read_table(uint8_t const* bytes);
// x (x) y: saturate_int16((x y 2 + 2^15) >> 16).
int32_t qmul(int32_t x, int32_t y);
// The codes of one softmax row of d bytes (3 <= d <= 16); `halved` selects
// the depth-3/4 arrangement, whose sum drops its lowest bit.
void row(uint8_t* out, uint8_t const* x, uint32_t d, Table const& t, bool halved);

}  // namespace trisk::smalld

template <class T>
GraphStatus softmax_small_d_crouton_impl(T& out, T const& in, Int32Tensor const& table);
