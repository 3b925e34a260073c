#pragma once
// Exp, Exp2 and Elu on unsigned 16-bit quantized tensors in integer fixed
// point: the input's distance from its offset scaled into a base-2 exponent,
// its fraction through a four-segment cubic for 2^u, its integer part a shift.
#include <cstdint>

#include "engine/graph/ops/executable.h"

class Tensor;

namespace trisk::exp16 {

// A positive scale as M · 2^(g − 15): M the 15-bit multiplier of the
// multiplier word (mantissa rounded to 14 bits), g its net shift.
struct Split {
  int32_t M;
  int32_t g;
};
Split split(float v);

// 2^u in Q14 (16384 to 32767 within two units) for u = U / 2^16.
uint16_t pow2_q14(uint16_t U);

// The per-op constants of Exp and Exp2: MA, gA of the input step in base 2
// (divided by ln 2 for Exp), MB of 1 / stepOut with gB its shift less 14.
struct ExpParams {
  int64_t off_in, off_out;
  Split a, b;
  bool base2;
};
ExpParams exp_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step, bool base2);
uint16_t exp_element(ExpParams const& p, uint16_t x);

// Elu: r = stepIn / stepOut for the non-negative side; the exponential's
// constants scaled by |alpha| / stepOut; z the output code of -alpha.
struct EluParams {
  ExpParams e;
  Split r;
  int64_t z;
  bool negative_alpha;
};
EluParams elu_params(int32_t in_off, float in_step, int32_t out_off, float out_inv_step, float alpha);
uint16_t elu_element(EluParams const& p, uint16_t x);

}  // namespace trisk::exp16

template <class T, bool Base2>
GraphStatus exp_impl_16_flat(T& out, T const& in);
template <class T, int Version, bool Base2>
GraphStatus exp_impl_16_crt(T& out, T const& in);
template <class T>
GraphStatus elu_impl_16_flat(T& out, T const& in, Tensor const& alpha);
template <class T>
GraphStatus elu_impl_16_tile(T& out, T const& in, Tensor const& alpha);
