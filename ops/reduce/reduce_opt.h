#pragma once
// The optimized reductions of unsigned quantized tensors over a reduction
// parameter vector: Sum and Mean on the reduce-sum kernels with one scale
// word, Min and Max folded on the raw codes, the raw-code sum into Int32 and
// the channel maximum written transposed as a flat tensor.
#include <cstdint>

#include "engine/tensor/tensor_types.h"

namespace trisk::reduce_opt {

// Which rule bounds the pre-shift of a scale word below ratio 1/2.
enum class ScaleRule { flat4d, flat5d, depth };

// The scale word of ratio r over P summed elements: r's bits plus 256, the
// mantissa from bits 9-22, the shifts from the exponent and clz(P).
uint32_t scale_word(float r, uint32_t P, ScaleRule rule);

// The ratios the ops fold: Sum s_in x (1/s_out) x (1 - 2^-15), Mean with s_in
// divided by n first; the depth ops without the last factor.
float sum_ratio(float s_in, float inv_out, bool mean, float n);
float depth_ratio(float s_in, float inv_out, bool mean, float depth);

// The offsets word: output offset in the upper half, input offset below.
inline uint32_t offsets_word(int32_t out_offset, int32_t in_offset) {
  return (static_cast<uint32_t>(out_offset) & 0xFFFF) << 16 | (static_cast<uint32_t>(in_offset) & 0xFFFF);
}

}  // namespace trisk::reduce_opt

// Min and max folds of raw codes: identity and combine, unsigned for 8 and 16
// bits, signed for 32.
template <class T>
struct functor_min_Vub_t {
  static constexpr bool is_max = false;
  static constexpr T identity = 255;
  static T op(T a, T b) { return b < a ? b : a; }
};
template <class T>
struct functor_max_Vub_t {
  static constexpr bool is_max = true;
  static constexpr T identity = 0;
  static T op(T a, T b) { return b > a ? b : a; }
};
template <class T>
struct functor_min_Vuh_t {
  static constexpr bool is_max = false;
  static constexpr T identity = 65535;
  static T op(T a, T b) { return b < a ? b : a; }
};
template <class T>
struct functor_max_Vuh_t {
  static constexpr bool is_max = true;
  static constexpr T identity = 0;
  static T op(T a, T b) { return b > a ? b : a; }
};
template <class T>
struct functor_min_Vw_t {
  static constexpr bool is_max = false;
  static constexpr T identity = 2147483647;
  static T op(T a, T b) { return b < a ? b : a; }
};
template <class T>
struct functor_max_Vw_t {
  static constexpr bool is_max = true;
  static constexpr T identity = -2147483647 - 1;
  static T op(T a, T b) { return b > a ? b : a; }
};

template <class OutType, class InType, bool MEAN>
int reduce_sum_opt(OutType& out, InType const& in, Int32Tensor const& params, Tensor const& axes);
template <class OutType, class InType, bool MEAN>
int reduce_sum_5D_opt(OutType& out, InType const& in, Int32Tensor const& params, Tensor const& axes);
template <class OutType, class InType, bool MEAN>
int reducesum_depth_impl(OutType& out, InType const& in, Int32Tensor const& params, Tensor const& axes);
template <class OutType, class InType>
int reduce_sum_qu8_to_i32_opt(OutType& out, InType const& in, Int32Tensor const& params);

template <class F, class T, class E>
int reduce_minmax_opt(T& out, T const& in, Int32Tensor const& params);
template <class F, class T, class E>
int reduce_minmax_5D_opt(T& out, T const& in, Int32Tensor const& params, Tensor const& unused);
template <class F, class T, class E>
int reduce_minmax_crouton_impl(T& out, T const& in, Int32Tensor const& params);
template <class InType, class OutType, int VERSION>
int reduce_max_fuse_trans0312_crt2flt_u8(OutType& out, InType const& in);
