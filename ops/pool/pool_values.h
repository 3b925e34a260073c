#pragma once
// What the max and average pooling references share: the real value of an
// element and the store of a real result (through the value interface for a
// generic tensor, by row-major index for a flat one), a code's real value and
// a real value's code, the span of a valid window and the running maximum.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/tensor/tensor.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace trisk::ops_int::pool {

// A generic tensor's element through its value interface (store_real is the
// store).
inline float generic_real(Tensor const& t, unsigned a, unsigned b, unsigned c, unsigned d) {
  InterfaceRef r;
  void const* p = element_at(t, a, b, c, d, &r);
  return r.read_float(p);
}

// The real value of code v of quantized tensor t: step * (v - offset).
template <class T, class E>
float code_real(T const& t, E v) {
  return (static_cast<float>(v) - static_cast<float>(t.interface_offset())) * t.interface_scale();
}

// The code of real v in quantized tensor t: to nearest, held to the unsigned
// element's range, NaN to 0. Fused: one rounding of v * step^-1 + offset;
// otherwise the product is rounded first.
template <bool Fused, class T>
typename T::element_type code_of(T const& t, float v) {
  using E = typename T::element_type;
  static_assert(std::is_unsigned_v<E>);
  const float z = static_cast<float>(t.interface_offset());
  if constexpr (Fused) return trisk::ops_int::quantize_code<E>(v, t.interface_scale_recip(), z);
  constexpr float hi = static_cast<float>(sizeof(E) == 1 ? 255 : 65535);
  float q = std::nearbyint(v * t.interface_scale_recip() + z);
  if (!(q >= 0.0f)) q = 0.0f;  // NaN too
  if (q > hi) q = hi;
  return static_cast<E>(q);
}

// Element (a, b, c, d) of extent e: step * (q - offset) for a quantized flat
// tensor, the stored value (exact widening) for a float one.
template <class T>
float flat_real(T const& t, dims4 const& e, unsigned a, unsigned b, unsigned c, unsigned d) {
  if constexpr (std::is_same_v<T, Tensor>) {
    return generic_real(t, a, b, c, d);
  } else {
    auto const* src = static_cast<typename T::element_type const*>(t.storage_word());
    const auto v = src[((size_t{a} * e[1] + b) * e[2] + c) * e[3] + d];
    if constexpr (!T::is_quantized) {
      return static_cast<float>(v);
    } else {
      return code_real(t, v);
    }
  }
}

// Stores v at (a, b, c, d) of extent o: converted (half: nearest even) for a
// float flat tensor, its code (code_of) for a quantized one.
template <bool Fused, class T>
void flat_store(T& t, dims4 const& o, unsigned a, unsigned b, unsigned c, unsigned d, float v) {
  if constexpr (std::is_same_v<T, Tensor>) {
    store_real(t, a, b, c, d, v);
  } else {
    using E = typename T::element_type;
    auto* dst = static_cast<E*>(t.raw_data());
    const size_t i = ((size_t{a} * o[1] + b) * o[2] + c) * o[3] + d;
    if constexpr (!T::is_quantized) {
      dst[i] = E(v);
    } else {
      dst[i] = code_of<Fused>(t, v);
    }
  }
}

// The input span [lo, hi) of window i (valid placement) along an axis of n
// positions: from i * stride, win long, cut at the input's end.
struct Span {
  uint64_t lo, hi;
};
inline Span window_span(unsigned i, uint64_t stride, uint64_t win, unsigned n) {
  const uint64_t lo = i * stride;
  return {lo, std::min<uint64_t>(lo + win, n)};
}

// Running maximum: NaN operands are left out; a window of NaNs alone gives
// its first NaN.
struct RunningMax {
  float m = std::numeric_limits<float>::lowest();
  float first_nan = 0.0f;
  bool number = false, nan = false;
  void take(float v) {
    if (std::isnan(v)) {
      if (!nan) first_nan = v;
      nan = true;
    } else {
      m = std::fmax(m, v);
      number = true;
    }
  }
  float value() const { return !number && nan ? first_nan : m; }
};

}  // namespace trisk::ops_int::pool
