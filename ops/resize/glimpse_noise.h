#pragma once
// What the glimpse ops of every type share: the generator's restart state,
// the twelve-sample Gaussian draw, and floats truncated toward zero (flags,
// sizes and window corners).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "ops/common/op_util.h"
#include "os_api.h"

namespace trisk::glimpse {

constexpr float kTwoToMinus31 = 1.0f / 2147483648.0f;

inline void restart(uint16_t state[3]) {
  state[0] = 0x330E;
  state[1] = 0;
  state[2] = 0;
}

// The sum of twelve draws, centred and scaled: fma(fma(s, 2^-31, -6), scale, offset).
inline float gaussian_draw(uint16_t state[3], float scale, float offset) {
  int64_t s = 0;
  for (int k = 0; k < 12; ++k) s += nn_nrand48(state);
  const float z = std::fmaf(static_cast<float>(s), kTwoToMinus31, -6.0f);
  return std::fmaf(z, scale, offset);
}

// A float truncated toward zero, held inside a range where every window
// test stays exact (NaN as far outside).
inline int64_t truncated(float v) {
  if (v != v) return -(int64_t{1} << 40);
  return static_cast<int64_t>(std::clamp(v, -1099511627776.0f, 1099511627776.0f));
}

// The value of element (0, 0, 0, 0) of a tensor of any type, truncated.
inline int64_t flag_of(Tensor const& t) {
  InterfaceRef r;
  void const* p = ops_int::element_at(t, 0, 0, 0, 0, &r);
  return truncated(r.read_float(p));
}

}  // namespace trisk::glimpse
