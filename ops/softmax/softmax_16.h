#pragma once
// Float16 and bfloat16 softmax over depth: flat rows, the crouton row
// kernels and the small-depth path.
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/executable.h"

class Tensor;

namespace trisk::softmax16 {

// 2^t by a cubic on |y| < 1 and up to six squarings (flat rows).
float pow2_poly(float t);
// 2^t from the exponent and fraction bits (crouton paths).
float pow2_fast(float t);
// 1 / |s| as the reciprocal square root of s^2 with one Newton step.
float recip_fast(float s);

}  // namespace trisk::softmax16

void softmax_hf_flat_row(Float16* out, Float16 const* in, float beta, uint32_t d);
void softmax_bf_flat_row(BFloat16* out, BFloat16 const* in, float beta, uint32_t d);
// Vectors v and v + 1 of the blocks reached through ceil(d / 32) entries.
void softmax_bf_crouton(uint16_t* const* out, const uint16_t* const* in, float scale, int32_t d, int32_t v);

template <class OutTtype, class InTtype>
GraphStatus softmax_fp_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
template <class OutTtype, class InTtype>
GraphStatus softmax_bf_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
template <class OutTtype, class InTtype>
GraphStatus softmax_fp_crouton_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
template <class OutTtype, class InTtype>
GraphStatus softmax_bf_crouton_impl(OutTtype& out, InTtype const& in, Tensor const& beta);
