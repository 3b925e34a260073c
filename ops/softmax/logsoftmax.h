#pragma once
// Log-softmax over depth: y = k (x - max) - ln sum e^(k (x - max)). The
// quantized forms use a fixed-point exponential (a piecewise quadratic for
// 8-bit codes, a Q31 cubic for 16-bit), a 64-bit sum, one logarithm per row
// and a fixed-point requantization.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::logsoftmax {

// A positive float as m x 2^-s: 8 mantissa bits and a shift capped at 15
// (8-bit codes) or 16 bits and a cap of 31 (16-bit codes).
struct MantShift {
  uint32_t m;
  int32_t s;
};
MantShift mant_shift8(float p);
MantShift mant_shift16(float p);

// The per-op constants of a row kernel.
struct Constants {
  MantShift e, b;  // k_e = k_b log2(e) and k_b = beta x input step
  uint64_t m_out;  // the output's inverse step
  int32_t s_out;
  int32_t zo;  // the output offset as a signed (8-bit) or unsigned (16-bit) 16-bit value
};
Constants constants8(float beta, float step_in, float inv_out, int32_t zo);
Constants constants16(float beta, float step_in, float inv_out, int32_t zo);

// 2^-f of a fraction complemented as u = NOT f at the top of 16 bits: the
// piecewise quadratic, Q15 (saturating at 32767).
int32_t exp2_quadratic(uint32_t u16);
// The same from u at the top of 31 bits: the Q31 cubic.
int64_t exp2_cubic(uint32_t u31);

// One row of `depth` codes (flat or gathered from croutons).
void logsoftmax_row_u8(uint8_t* out, uint8_t const* in, uint32_t depth, Constants const& k);
void logsoftmax_row_u16(uint16_t* out, uint16_t const* in, uint32_t depth, Constants const& k);

}  // namespace trisk::logsoftmax

template <class Ttype>
GraphStatus logsoftmax_ref(Ttype& out, Ttype const& in, Tensor const& beta);
template <class OutTtype, class InTtype>
GraphStatus logsoftmax_approx_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
template <class OutTtype, class InTtype>
GraphStatus logsoftmax_approx_crouton_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
