#pragma once
// Float16 casts of flat tensors: single precision to half (exact reference
// and the vector path), half to single, int32 to half, and single-precision
// flat into the float16 crouton.
#include <cstdint>

#include "engine/graph/ops/executable.h"

namespace trisk::fp16_cast {

// n singles (as bits) to half bits, whole 64-element vectors then the tail.
void f32_to_f16_vec(uint16_t* out, uint32_t const* in, uint64_t n);
// n halves to single bits, exactly.
void f16_to_f32_vec(uint32_t* out, uint16_t const* in, uint64_t n);
// n int32 values to half bits through a truncated single.
void i32_to_f16_vec(uint16_t* out, int32_t const* in, uint64_t n);

}  // namespace trisk::fp16_cast

template <class TOut, class TIn>
GraphStatus fp32_to_fp16_ref(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus relaxed_precision_cast(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus cast_int32_to_fp16_sarn(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus flat2crouton_fp32_to_fp16(TOut& out, TIn const& in);
