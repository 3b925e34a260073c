#pragma once
// Tables of the matrix unit's output stage: per-channel scale words (with the
// fused activation's constants) and a copy of the bias, from the channels'
// accumulator scales, the output quantization and the bias, and the fixed
// control words of each activation. Two families: 8-bit and 16-bit outputs.
#include <cstdint>
#include <initializer_list>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/op_util.h"

namespace conv_activations {

struct MantExp {
  uint32_t n;
  int16_t p;
};

// x ~ n 2^(p - m) with n below 2^M: above 1 by truncation, from 2^-m to 1
// rounding half up, below that from x 2^(m + e) (a warning when even that is
// below 1).
MantExp scale_to_mant_exp(float x, int m, int e, unsigned M);

// The pre-shift: the scale doubles (k falls by one) while the rounded
// quotient limit / scale exceeds the family's bound. A scale of 0 leaves at
// once. The four comparisons of the families:
int preshift_trunc_16384(float limit, float* s);  // 8-bit ReLU: the quotient as an integer
int preshift_float_16384(float limit, float* s);  // 8-bit HardSwish and PReLU
int preshift_double_2p26(float limit, float* s);  // 16-bit ReLU and PReLU
int preshift_float_2p26(float limit, float* s);   // 16-bit HardSwish

// The exponent adjustment from the flags word: the 8-bit family and 16-bit
// ReLU look at bit 4, 16-bit HardSwish and PReLU do not.
int adjust_8(uint32_t g);
int adjust_16(uint32_t g);

// Mantissa and exponent fields: one 8-bit family word (bound 2^12), the
// 16-bit pair (L, H; bound 2^22) and the 20-bit single word.
uint32_t word_8(uint32_t n, int field);
void pair_16(uint32_t n, int field, uint32_t* lo, uint32_t* hi);
uint32_t word_20(uint32_t n, int field);

// Word of channel c's pair in a 16-bit row.
inline uint64_t pair_at(uint32_t c) { return 64 * uint64_t{c / 32} + 32 * (c % 2) + 2 * ((c % 32) / 2); }

// Half away from zero; NaN 0, saturated to the 32-bit range.
int32_t round_away_i32(double v);
int32_t round_toward_zero_i32(double v);

// What the Params bodies read, with the checks made before anything is written.
struct Common {
  uint32_t D = 0;  // channels: the scales' innermost dimension
  float step = 0;
  int32_t z = 0;   // the output offset, truncated toward zero
};

// Reads step and offset; false when a tensor lacks what is read.
inline bool read_common(Tensor const& scales, Tensor const& step, Tensor const& offset, Common* c) {
  c->D = trisk::ops_int::dims_of(scales)[3];
  if (!trisk::ops_int::holds_depth(scales, c->D) || !trisk::ops_int::holds_depth(step, 1) ||
      !trisk::ops_int::holds_depth(offset, 1))
    return false;
  c->step = trisk::conv_opt::scalar_at(step, 0);
  c->z = round_toward_zero_i32(trisk::conv_opt::scalar_at(offset, 0));
  return true;
}

inline float scale_of(Tensor const& scales, uint32_t c) { return trisk::conv_opt::scalar_at(scales, c); }

// A flags word read as a real value, truncated to an unsigned integer.
inline uint32_t flags_of(Tensor const& t) {
  return trisk::ops_int::holds_depth(t, 1) ? trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(t, 0)) : 0;
}

// Whether an Int32 output (or the bias) holds n words from its first.
inline bool holds_words(Tensor const& t, uint64_t n) {
  return n == 0 || (const_cast<Tensor&>(t).raw_data() != nullptr && t.total_storage_bytes() >= 4 * n);
}
inline uint32_t* words_of(Tensor& t) { return static_cast<uint32_t*>(t.raw_data()); }
inline int32_t const* bias_of(QuantInt32Tensor const& t) {
  return static_cast<int32_t const*>(const_cast<QuantInt32Tensor&>(t).raw_data());
}

// The output offset's low and high byte in a word's top field.
inline uint32_t lo_z(int32_t z) { return (static_cast<uint32_t>(z) & 0xFF) << 23; }
inline uint32_t hi_z(int32_t z) { return ((static_cast<uint32_t>(z) >> 8) & 0xFF) << 23; }

// The real value of a code under a step and offset.
inline float real_of(float step, int32_t z, int64_t code) { return step * static_cast<float>(code - z); }

// The words of both tables and the bias they copy.
struct Rows {
  uint32_t* o0;
  uint32_t* o1;
  int32_t const* b;
};
inline Rows rows_of(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias) {
  return {words_of(out0), words_of(out1), bias_of(bias)};
}

inline uint64_t inner(Tensor const& t) { return t.dim(t.rank() - 1); }

// Whether the tables fit: out0 `rows` rows (each its inner dimension apart)
// with row0 words in the last, out1 likewise with D, the bias D values.
inline bool tables_hold(Int32Tensor const& out0, Int32Tensor const& out1, QuantInt32Tensor const& bias, uint32_t D,
                        uint64_t row0, unsigned rows) {
  const uint64_t d0 = rows > 1 ? inner(out0) : 0, d1 = rows > 1 ? inner(out1) : 0;
  return holds_words(out0, d0 + row0) && holds_words(out1, d1 + D) && holds_words(bias, D);
}

// PReLU slopes: one per channel, or one for all when the depth is 1.
struct Slopes {
  Tensor const& t;
  bool per_tensor;
  explicit Slopes(Tensor const& alpha) : t(alpha), per_tensor(trisk::ops_int::dims_of(alpha)[3] == 1) {}
  bool held(uint32_t D) const { return trisk::ops_int::holds_depth(t, per_tensor ? 1 : D); }
  float at(uint32_t ch) const { return trisk::conv_opt::scalar_at(t, per_tensor ? 0 : ch); }
};

// HardSwish: the scale halves (k rises by one) while gain * s / step exceeds
// 1; an infinite scale would halve forever.
int halve_to_unit(float gain, float step, float* s);

// The refusal of a Params op: a line under the family's log file and 255.
GraphStatus refuse(char const* log_file, char const* what, uint32_t d);

// The fixed control words, or a line and 255 when the output cannot hold them.
GraphStatus controls(char const* log_file, Int32Tensor& out, std::initializer_list<uint32_t> w);

// Words a 16-bit row of n channels reaches.
inline uint64_t pair_row_words(uint32_t n) {
  uint64_t need = 0;
  for (uint32_t c = n - (n < 32 ? n : 32); c < n; ++c) need = need > pair_at(c) + 2 ? need : pair_at(c) + 2;
  return need;
}

}  // namespace conv_activations

// Every Params op refuses (a line and 255, nothing written) outputs, bias or
// inputs that do not hold the words it reads or writes.
GraphStatus genReluParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                          Tensor const& step, Tensor const& offset);
GraphStatus genReluParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                            Tensor const& step, Tensor const& offset, Tensor const& flags);
GraphStatus genHardSwishParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                               Tensor const& scales, Tensor const& step, Tensor const& offset);
GraphStatus genHardSwishParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                 Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& flags);
GraphStatus genPreluParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias, Tensor const& scales,
                           Tensor const& step, Tensor const& offset, Tensor const& alpha);
GraphStatus genPreluParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                             Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& alpha,
                             Tensor const& flags);
GraphStatus genReluControls(Int32Tensor& out);
GraphStatus genHardSwishControls(Int32Tensor& out);
GraphStatus genPreluControls(Int32Tensor& out);

GraphStatus genRelu16bParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                             Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& unused0,
                             Tensor const& unused1, Tensor const& flags);
GraphStatus genPrelu16bParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                              Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& step_p,
                              Tensor const& offset_q, Tensor const& alpha);
GraphStatus genPrelu16bParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                Tensor const& scales, Tensor const& step, Tensor const& offset, Tensor const& step_p,
                                Tensor const& offset_q, Tensor const& alpha, Tensor const& flags);
GraphStatus genHardSwish16bParams(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                  Tensor const& scales, Tensor const& step, Tensor const& offset);
GraphStatus genHardSwish16bParams_g(Int32Tensor& out0, Int32Tensor& out1, QuantInt32Tensor const& bias,
                                    Tensor const& scales, Tensor const& step, Tensor const& offset,
                                    Tensor const& flags);
GraphStatus genRelu16bControls(Int32Tensor& out);
GraphStatus genPrelu16bControls(Int32Tensor& out);
template <int Variant>
GraphStatus genHardSwish16bControls(Int32Tensor& out);
