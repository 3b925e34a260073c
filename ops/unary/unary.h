#pragma once
// Unary elementwise functions on rank-4 tensors: one functor per function,
// the reference form over any tensor, the typed element loops and the tiled
// float form. Every form evaluates the function in single precision.
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"

// The functors: the log name and the scalar operation.
template <class T>
struct exp_operation {
  static constexpr char name[] = "exp";
  static T op(T x) { return expf(x); }
};
template <class T>
struct abs_operation {
  static constexpr char name[] = "abs";
  static T op(T x) { return std::bit_cast<T>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu); }
};
template <class T>
struct neg_operation {
  static constexpr char name[] = "neg";
  static T op(T x) { return std::bit_cast<T>(std::bit_cast<uint32_t>(x) ^ 0x80000000u); }
};
template <class T>
struct logical_not_operation {
  static constexpr char name[] = "logical_not";
  static T op(T x) { return x == 0.0f ? 1.0f : 0.0f; }
};
template <class T>
struct sqrt_operation {
  static constexpr char name[] = "sqrt";
  static T op(T x) { return sqrtf(x); }
};
template <class T>
struct ceil_operation {
  static constexpr char name[] = "ceil";
  static T op(T x) { return ceilf(x); }
};
template <class T>
struct floor_operation {
  static constexpr char name[] = "floor";
  static T op(T x) { return floorf(x); }
};
template <class T>
struct round_afz_operation {
  static constexpr char name[] = "round_afz";
  static T op(T x) { return roundf(x); }
};
template <class T>
struct round_te_operation {
  static constexpr char name[] = "round_te";
  static T op(T x) { return nearbyintf(x); }
};
template <class T>
struct tanh_operation {
  static constexpr char name[] = "tanh";
  static T op(T x) { return tanhf(x); }
};
template <class T>
struct sigmoid_operation {
  static constexpr char name[] = "sigmoid";
  // The exponent's argument is never positive, so e never overflows.
  static T op(T x) {
    const T e = expf(-fabsf(x));
    return x < 0.0f ? e / (1.0f + e) : 1.0f / (1.0f + e);
  }
};
template <class T>
struct recip_operation {
  static constexpr char name[] = "reciprocal";
  static T op(T x) { return 1.0f / x; }
};
template <class T>
struct recip_sqrt_operation {
  static constexpr char name[] = "recip_sqrt";
  static T op(T x) { return 1.0f / sqrtf(x); }
};
template <class T>
struct hardswish_operation {
  static constexpr char name[] = "hardswish";
  static T op(T x) {
    const T c = fminf(fmaxf(x + 3.0f, 0.0f), 6.0f);
    return (x * c) / 6.0f;
  }
};
template <class T>
struct log_operation {
  static constexpr char name[] = "log";
  static T op(T x) { return x <= 0.0f ? -INFINITY : logf(x); }
};
template <class T>
struct sin_operation {
  static constexpr char name[] = "sin";
  static T op(T x) { return sinf(x); }
};
template <class T>
struct cos_operation {
  static constexpr char name[] = "cos";
  static T op(T x) { return cosf(x); }
};

// A tile kernel: rows of 64 values, extent word (valid columns << 16) | valid
// depth; source and destination may be the same buffer.
using unary_tile_kernel = void (*)(float* dst, float const* src, unsigned rows, unsigned extent);

// The shared tile walk of the tiled float form: read each tile of up to
// 8 x 2 x 32 floats, apply the kernel, write the tile back.
GraphStatus unary_tile32_loop(Tensor& out, Tensor const& in, unary_tile_kernel kernel, char const* name);

template <class T, class F>
GraphStatus unary_impl(T& out, T const& in);
template <class T, class F>
GraphStatus unary_tile32_operation(T& out, T const& in);
