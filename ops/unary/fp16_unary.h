#pragma once
// Float16 unary ops on the bit patterns: absolute value, negation, ceiling,
// floor and rounding (reference forms on flat tensors through the math
// library, vector forms by the unary tile walk), sign, and the infinity test
// writing one byte per element.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus elementwise_abs_fp16_ref(T& out, T const& x);
template <class TO, class TX>
GraphStatus elementwise_neg_fp16_ref(TO& out, TX const& x);
template <class T>
GraphStatus elementwise_ceil_fp16_ref(T& out, T const& x);
template <class T>
GraphStatus elementwise_floor_fp16_ref(T& out, T const& x);
template <class T>
GraphStatus elementwise_round_fp16_ref(T& out, T const& x);

template <class T>
GraphStatus elementwise_abs_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus elementwise_neg_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus elementwise_ceil_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus elementwise_floor_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus elementwise_round_fp16_sarn(T& out, T const& x);
template <class T>
GraphStatus element_wise_sign_fp16_tiling(T& out, T const& x);

// (out, x, detect_negative, detect_positive).
template <class TO, class TX>
GraphStatus isinf_impl(TO& out, TX const& x, Tensor const& detect_negative, Tensor const& detect_positive);
template <class TO, class TX>
GraphStatus isinf_opt(TO& out, TX const& x, Tensor const& detect_negative, Tensor const& detect_positive);

namespace trisk::fp16_unary {

// The per-lane vector forms.
uint16_t ceil_lane(uint16_t x);
uint16_t floor_lane(uint16_t x);
uint16_t round_lane(uint16_t x);
uint16_t sign_lane(uint16_t x);

// isinf_opt's lane test: (x & mask) == pattern; a mask of 0 matches nothing.
struct InfMatch {
  uint16_t mask, pattern;
};
InfMatch inf_match(int32_t fn, int32_t fp);

}  // namespace trisk::fp16_unary
