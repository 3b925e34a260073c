#pragma once
// Cosine and sine on 16-bit tensors in fixed point: a 16-bit phase from one
// multiply, the quarter-wave fold, a four-segment cubic, a requantizing
// multiplier and shift.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::cossin16 {

struct Params {
  uint32_t P;     // phase units per input step, · 2^16
  uint32_t word;  // the output scale's multiplier word (Lmax 0)
  int32_t z_in, z_out;
  bool is_signed, sine;
};
Params params(int32_t z_in, float s_in, int32_t z_out, float s_out, bool is_signed, bool sine);
int32_t element(Params const& p, int32_t q);

}  // namespace trisk::cossin16

template <class T, int Sine>
GraphStatus cos_sin_16(T& out, T const& in);
