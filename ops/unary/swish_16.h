#pragma once
// 16-bit swish x sigmoid(x) and SwiGLU swish(a) b in integer fixed point on
// the shared tanh cubic. Swish parameters: P0 M, P1 S, P2 z, P3 K1 (Q31),
// P4 A1, P5 B1; SwiGLU adds P6 the swish value's zero point, P7 K2 (Q31),
// P8 A2, P9 B2 and P10 the zero point of b.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/tanh_16.h"

namespace trisk::swish16 {

struct Params {
  tanh16::Params s;  // sigmoid form
  int32_t K1, A1, B1;
};
inline Params params_of(int32_t const* p) {
  return {{static_cast<uint32_t>(p[0]) & 0xFFFFu, static_cast<uint32_t>(p[1]), p[2], true}, p[3], p[4], p[5]};
}

inline uint16_t swish_element(Params const& p, uint16_t x) {
  const int64_t s = tanh16::unsigned_form(p.s, x);
  // V formed in 64 bits and saturated: s (x - z) of 2^31 or more must stay
  // high instead of wrapping to a small or negative value.
  const int64_t V = sarn::saturate<int32_t>(s * x + p.A1 - s * int64_t{p.s.z});
  const int64_t W = sarn::saturate<int32_t>(tanh16::mulq31(V, p.K1) + p.B1);
  return sarn::saturate<uint16_t>((W + 4) >> 3);
}

struct GluParams {
  Params sw;
  int32_t z_g, K2, A2, B2, z_b;
};
inline GluParams glu_params_of(int32_t const* p) { return {params_of(p), p[6], p[7], p[8], p[9], p[10]}; }

inline uint16_t swiglu_element(GluParams const& p, uint16_t a, uint16_t b) {
  const uint32_t s = tanh16::unsigned_form(p.sw.s, a);
  const uint32_t V1 = s * a + static_cast<uint32_t>(p.sw.A1) - s * static_cast<uint32_t>(p.sw.s.z);
  const int64_t W1 = sarn::saturate<int32_t>(tanh16::mulq31(static_cast<int32_t>(V1), p.sw.K1) + p.sw.B1);
  const uint32_t g = static_cast<uint32_t>(sarn::saturate<uint16_t>(W1 >> 3));
  const uint32_t V2 = g * b + static_cast<uint32_t>(p.A2) -
                      (g * static_cast<uint32_t>(p.z_g) + uint32_t{b} * static_cast<uint32_t>(p.z_b));
  const int64_t W2 = sarn::saturate<int32_t>(tanh16::mulq31(static_cast<int32_t>(V2), p.K2) + p.B2);
  return sarn::saturate<uint16_t>((W2 + 4) >> 3);
}

}  // namespace trisk::swish16

template <class T>
GraphStatus Swish_16_impl(T& out, T const& in, Int32Tensor const& P);
template <class T>
GraphStatus swiglu_16_impl(T& out, T const& a, T const& b, Int32Tensor const& P);
