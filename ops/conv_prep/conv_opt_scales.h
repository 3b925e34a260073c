#pragma once
// Per-channel numbers for the matrix unit's output stage and for the signed
// weight conversion, from constant tensors: weight range factors (the
// all-ones marker when every factor is 1.0), Q16 multipliers, combined
// scales and the scale words of the output stage.
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

namespace conv_opt_scales {

// The bit pattern of a factor tensor's element 0 that means "every factor is 1.0".
constexpr uint32_t kAllOnesMarker = 0x3F7FFFFFu;

inline uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

// A real value truncated to an unsigned option word: NaN gives all ones,
// negative values 0, values past the range its largest value.
inline uint32_t option_word(float v) {
  if (std::isnan(v)) return UINT32_MAX;
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// A quotient as a 32-bit integer: NaN gives 0, everything else saturates.
inline int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The single-word scale (one word per channel).
uint32_t s1_word(uint32_t x);
// The two-word scale; g is bit 6 of the option word.
void s2_words(uint32_t x, bool g, uint32_t* w0, uint32_t* w1);
// The v73 formats: two words with the exponent capped (A), one wide word (B1)
// and one narrow word (B2); k_offset is added to the biased exponent.
void v2_words(uint32_t x, int k_offset, uint32_t u, uint32_t* w0, uint32_t* w1);
uint32_t v1a_word(uint32_t x, int k_offset);
uint32_t v1b_word(uint32_t x, int k_offset, uint32_t u, bool no_u);

enum class V73Path { A, B1, B2 };
struct V73Choice {
  V73Path path;
  int offset;
};
V73Choice v73_choice(uint32_t n_in, uint32_t n_out, uint32_t f, int32_t s);

// Word index of the first word of channel i in a two-word table.
inline uint64_t pair_index(uint32_t i) { return 64 * uint64_t{i / 32} + 32 * (i % 2) + 2 * ((i % 32) / 2); }

// 65,536 / x, halves away from zero, as one rule for any quotient.
int32_t inverse_q16(float x);

}  // namespace conv_opt_scales

// Every op refuses (a line and 255, nothing written) an output or input whose
// storage does not hold what the op reads or writes.
template <class In>
GraphStatus conv_scale_from_weight_conversion(PlainFloatTensor& out, In const& weights);

GraphStatus conv_combine_scales(PlainFloatTensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b,
                                Tensor const& s);
GraphStatus conv_combine_scales_shape(PlainFloatTensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b,
                                      TensorShape<4> const& s);
GraphStatus conv_combine_scales_updateable(QuantInt32Tensor& out, PlainFloatTensor const& a,
                                           PlainFloatTensor const& b, Tensor const& s);

template <class Out, class In>
GraphStatus inverse_wtscale_to_qint32(Out& out, In const& in);

GraphStatus conv_scale_precompute(Int32Tensor& out, PlainFloatTensor const& in, Tensor const& unused);
GraphStatus conv_scale_precompute_updateable(QuantInt32Tensor& out, PlainFloatTensor const& in, Tensor const& unused);
GraphStatus conv_scale_precompute_v73(Int32Tensor& out, PlainFloatTensor const& in, Tensor const& options);

GraphStatus conv_v73_scale_precompute(Int32Tensor& out, PlainFloatTensor const& scales, Tensor const& u,
                                      Tensor const& options, TensorSclrDT<DType::Int32> const& s);
GraphStatus conv_v73_scale_precompute_shape(Int32Tensor& out, PlainFloatTensor const& scales,
                                            TensorShape<4> const& u, Tensor const& options,
                                            TensorSclrDT<DType::Int32> const& s);
GraphStatus conv_v73_scale_precompute_updateable(QuantInt32Tensor& out, PlainFloatTensor const& scales,
                                                 Tensor const& unused, Tensor const& options,
                                                 TensorSclrDT<DType::Int32> const& s);
