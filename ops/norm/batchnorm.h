#pragma once
// Batch normalization as a per-channel affine map (float reference, float on
// 8-bit tensors, fixed point on croutons through the normalization kernels),
// the ops that fold its parameters into the kernels' form, and the helpers the
// batch filter shares with them.
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/op_util.h"

namespace trisk::batchnorm_detail {

// Float to integer, truncated toward zero, saturated; NaN gives 0.
using ops_int::trunc_sat_i32;
// Nearest, ties to even, saturated; NaN gives 0.
inline int32_t round_even_sat_i32(float f) {
  if (f != f) return 0;
  return round_sat_i32(f);
}
// a / b rounded half away from zero (0.5 added with the quotient's sign, then
// truncated), saturated; a zero divisor gives the saturated infinity, 0 / 0 gives 0.
inline int32_t div_round_away_i32(float a, float b) {
  const float q = a / b;
  return trunc_sat_i32(q + std::copysign(0.5f, q));
}
// q rounded to nearest (ties to even) and clamped to 0..hi; NaN gives 0.
inline uint32_t round_clamp_u(float q, uint32_t hi) {
  if (q != q) return 0;
  if (q <= 0.0f) return 0;
  if (q >= static_cast<float>(hi)) return hi;
  return static_cast<uint32_t>(__builtin_rintf(q));
}

// Element (0, 0, 0, i) of any tensor as a float, through its interface.
inline float value_at(Tensor const& t, unsigned i) {
  InterfaceRef r;
  void const* p = ops_int::element_at(t, 0, 0, 0, i, &r);
  return r.read_float(p);
}
using ops_int::holds_depth;
using ops_int::holds_elements;

// Block-table geometry of a crouton tensor whose blocks hold `cols` columns.
struct CroutonGrid {
  uint32_t depth_blocks, row_blocks, per_batch;
  uint32_t pad[4];
  void** table;
  template <class T>
  CroutonGrid(T const& t, uint32_t cols) {
    auto const* s = t.shape_ptr();
    depth_blocks = s->max_dims[3] / 32;
    row_blocks = (s->max_dims[2] / cols) * depth_blocks;
    per_batch = (s->max_dims[1] / 8) * row_blocks;
    for (unsigned i = 0; i < 4; ++i) pad[i] = s->pad[i];
    table = const_cast<void**>(t.blocktab_ptr());
  }
  // The entry of the block that holds element (b, h, w, d).
  void** entry(uint32_t b, uint32_t h, uint32_t w, uint32_t d, uint32_t cols) const {
    return table + (b + pad[0]) * per_batch + (h + pad[1]) / 8 * row_blocks + (w + pad[2]) / cols * depth_blocks +
           (d + pad[3]) / 32;
  }
  bool no_pads() const { return pad[0] == 0 && pad[1] == 0 && pad[2] == 0 && pad[3] == 0; }
};

// The storage of a tensor the op only reads.
template <class T>
void const* data_of(T const& t) {
  return const_cast<T&>(t).raw_data();
}

inline uint32_t table_word(void** p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Touches n block-table entries from `first`, in 64-byte steps.
inline void prefetch_entries(void** first, uint32_t n) {
  auto const* p = reinterpret_cast<char const*>(first);
  for (uint32_t i = 0; i < n * 4; i += 64) __builtin_prefetch(p + i);
}

// The parameter word of the fixed-point kernels for multiplier m: the shared
// encoder with the pre-shift limit of the element width (3 for 16 bits, 5 for 8).
uint32_t parameter_word(float m, bool eight_bit);

}  // namespace trisk::batchnorm_detail

// Reference: out(b,h,w,d) = fmaf(in, scale, bias), scale and bias broadcast
// where their extent is not the output's.
template <class TOut, class TScale, class TBias>
GraphStatus batchnorm_impl(TOut& out, TOut const& in, TScale const& scale, TBias const& bias);

// Float on 8-bit flat or crouton data, quantized to the output's parameters.
template <class T, class TScale, class TBias>
GraphStatus batchnorm_opt_impl(T& out, T const& in, TScale const& scale, TBias const& bias);

// Fixed point through the crouton kernels, one image per call: 7 for input
// pads that are not whole blocks; -1 after a line for parameter rows or an
// input that do not cover the output.
template <class T, class TScale, class TBias>
GraphStatus batchnorm_w1x1x1xd_impl(T& out, T const& in, TScale const& scale, TBias const& bias);

// As above with a per-channel requantization word and the common right shift
// of a scalar tensor (NaN, negative or above 31: -1 after a line).
template <class T, class TScale, class TBias>
GraphStatus batchnorm_pcq_w1x1x1xd_impl(T& out, T const& in, TScale const& scale, TBias const& bias,
                                        TBias const& requant, Tensor const& shift);

// Centred 8-bit scale values, each written twice into 16-bit pairs.
template <class TOut, class TIn>
GraphStatus preprocess_batchnorm_weight(TOut& out, TIn const& in);

// One 32-bit bias per element with the zero offsets and the output offset folded in.
template <class TBias>
GraphStatus preprocess_batchnorm_bias(QuantInt32Tensor& out, TBias const& bias, QuantUint8Tensor const& weights,
                                      Tensor const& p1, Tensor const& p2, Tensor const& p3);

// Per-channel weights as the diagonal of d0 x d1 slices of D x D.
template <class T>
GraphStatus batchnorm_weights_to_convweights(T& out, T const& in);
