#pragma once
// What the single-precision reference convolutions share: the real value of
// an operand element (each operand dequantized on its own), the store of a
// real result by the output's element type, the activations, the extent
// checks that come before any write, and the instance text of the warnings.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace trisk::conv_ref {

using ops_int::dims4;

// The real value of element (b, h, w, d): step * float(q - offset) for the
// quantized types, the stored value (widened) for the float ones, the value
// interface's reading for a generic tensor.
template <class T>
inline float real_at(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  if constexpr (std::is_same_v<T, Tensor>) {
    InterfaceRef r;
    void const* p = ops_int::element_at(t, b, h, w, d, &r);
    return r.read_float(p);
  } else {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    auto const v = *t.element_ptr(4, idx);
    if constexpr (T::is_quantized) {
      // In 64 bits: an offset near the 32-bit limits would overflow the
      // difference (the same value wherever it does not).
      return t.interface_scale() * static_cast<float>(int64_t{static_cast<int32_t>(v)} - t.interface_offset());
    } else {
      return static_cast<float>(v);
    }
  }
}

// Element (a, b, c, d, e) of a tensor of rank 5 or less (the first rank
// coordinates address it) through its value interface.
inline void* element5(Tensor const& t, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, InterfaceRef* r) {
  long idx[8] = {long(a), long(b), long(c), long(d), long(e), 0, 0, 0};
  return t.element_addr(t.rank(), idx, r);
}
inline float real5(Tensor const& t, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
  InterfaceRef r;
  void const* p = element5(t, a, b, c, d, e, &r);
  return r.read_float(p);
}
inline void store5(Tensor& t, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, float v) {
  InterfaceRef r;
  void* p = element5(t, a, b, c, d, e, &r);
  r.write_float(p, v);
}
// The five extents of a tensor (missing ones count as 1).
inline std::array<unsigned, 5> dims5_of(Tensor const& t) {
  std::array<unsigned, 5> r = {1, 1, 1, 1, 1};
  auto [dims, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < 5; ++i) r[i] = dims[i];
  return r;
}

// A real scalar truncated toward zero to a 32-bit integer; values beyond the
// range saturate and NaN gives 0.
inline int32_t truncated(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Per-channel operands (scale, bias): element (0, 0, 0, k) of any tensor.
inline float channel_value(Tensor const& t, unsigned k) { return real_at<Tensor>(t, 0, 0, 0, k); }

template <class T>
inline void store(T& out, unsigned b, unsigned h, unsigned w, unsigned d, float y) {
  ops_int::store_real(out, b, h, w, d, y);
}

// The instance text of a type in the warnings: "Tensor" or
// "ConcreteTensor<Tdefs::...>". A VTCM twin runs the body of its DDR type and
// names that one.
template <class T>
struct type_text {
  static std::string_view get() { return "Tensor"; }
};
template <class D>
struct type_text<ConcreteTensor<D>> {
  static std::string_view get() {
    std::string_view s = D::type_name;
    return s.substr(s.find(' ') + 1);
  }
};
template <class T>
inline std::string type_name() {
  std::string s(type_text<T>::get());
  const size_t k = s.find("_TCM>");
  if (k != std::string::npos) s.erase(k, 4);
  return s;
}

// Extents a convolution reads and writes, checked before anything is written.
// Each returns false after the error line of the op's file.
bool batches_cover(char const* file, dims4 const& in, unsigned batches);
bool tensor_complete(char const* file, char const* what, Tensor const& t);
bool filter_covers(char const* file, dims4 const& f, unsigned depth, unsigned out_depth);
bool channels_cover(char const* file, char const* what, Tensor const& t, unsigned n);

}  // namespace trisk::conv_ref
