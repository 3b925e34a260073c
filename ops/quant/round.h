#pragma once
// Round16: the real value of each unsigned 16-bit element rounded to the
// nearest integer (ties to even) and requantized, all in fixed point.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::round16 {

struct Params {
  int32_t off_in, off_out;
  int32_t M_in, E_in, M_out, E_out;
  int32_t G, F, L_out, R_out;
  int64_t mask, half;
};
Params make_params(int32_t off_in, float step_in, int32_t off_out, float inv_step_out);
uint16_t element(Params const& p, uint16_t x);

}  // namespace trisk::round16

template <class T>
GraphStatus round_impl(T& out, T const& in);
