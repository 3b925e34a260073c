#pragma once
// Stage functions of the quantized LSTM ops, one element (or one row's
// constants) at a time: the Q31 products and rescale, the table activation,
// the peephole term, layer normalization, the cell update and the fixed-point
// hidden stage. The vector bodies run the same arithmetic lane by lane.
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/include/sarn_conventions.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/q31_multiplier.h"

namespace trisk::lstm_stage {

using trisk::ops_int::sat32;

inline int32_t lo16(uint32_t w) { return static_cast<int32_t>(w & 0xFFFFu); }
inline int32_t hi16(uint32_t w) { return static_cast<int32_t>(w >> 16); }

// x·m / 2^31, ties upward, saturated (only INT32_MIN · INT32_MIN reaches it).
inline int32_t mul31r(int32_t x, int32_t m) { return sat32((int64_t{x} * m + (int64_t{1} << 30)) >> 31); }
// The same product truncated toward minus infinity.
inline int32_t mul31t(int32_t x, int32_t m) { return sat32((int64_t{x} * m) >> 31); }

// A term of step sX brought to step sT: shift k and multiplier m of the Q31
// encoding of sX / sT; X << k wraps in 32 bits before the rounded product, as
// the vector shift does (graphs prepared against it rely on the wrap).
struct Rescale {
  int32_t k = 0;
  uint32_t m = 0;
};
inline Rescale rescale_of(float from_step, float to_step) {
  const auto q = trisk::ops_int::q31_encode(from_step / to_step);
  return {q.s, q.q};
}
inline int32_t rescale(int32_t x, Rescale r) { return trisk::ops_int::q31_scale_wrapped(x, r.m, r.k); }

// The activation table as the vector register holds it: (c0[k], c2[k]) for
// k = 0..15, then (c1[k], c3[k]).
inline constexpr int16_t kActivationTable[64] = {
    -1125, -58,    -742,  -117,   -1192, -250,   -1725, -475,   -2424, -837,   -3266, -1392,  -4178,
    -2214, -5006,  -3385, -5405,  -4987, -4952,  -7078, -3158,  -9658, 262,    -12622, 4941,  -15726,
    9594,  -18595, 12789, -20788, 13087, -21927, -36,   32766,  -390,  32746,  -672,  32702,  -1115,
    32613, -1760,  32453, -2667,  32179, -3894,  31735, -5465,  31044, -7354,  30007, -9406,  28509,
    -11296, 26426, -12509, 23647, -12443, 20101, -10586, 15800, -6953, 10858, -2101, 5494};
inline int32_t coeff(unsigned which, unsigned k) {
  // c0 and c2 share the first half, c1 and c3 the second.
  const unsigned half = (which & 1) ? 32 : 0;
  return kActivationTable[half + 2 * k + (which >> 1)];
}

// saturate<int16_t>((2·a·b + 32768) >> 16), the rounding halfword product.
inline int32_t mq(int32_t a, int32_t b) { return sarn::saturate<int16_t>((2 * int64_t{a} * b + 32768) >> 16); }

// The table polynomial: tanh(16·mag / (3·65536)) · 32768 within about 1.2.
inline int32_t tanh_poly(uint32_t mag) {
  const uint32_t v = 65535u - mag;
  const uint32_t w = (v * v) >> 16;
  const unsigned k = w >> 12;
  const int32_t f = static_cast<int32_t>(w & 0xFFF);
  int32_t y = mq(coeff(0, k), f);
  y = mq(sarn::saturate<int16_t>(int64_t{coeff(1, k)} + y), f);
  y = mq(sarn::saturate<int16_t>(int64_t{coeff(2, k)} + y), 2 * f);
  return sarn::saturate<int16_t>(int64_t{coeff(3, k)} + y);
}

// The parameter words of one activation: multiplier (low half), shift,
// centre (low half), kind (0 tanh, else sigmoid).
struct ActParams {
  uint32_t M, s, z, kind;
};
inline ActParams act_params(int32_t const* words, unsigned first) {
  auto u = [&](unsigned i) { return static_cast<uint32_t>(words[first + i]); };
  return {u(0) & 0xFFFFu, u(1), u(2) & 0xFFFFu, u(3)};
}

// The activation of a 16-bit value: the magnitude |q − z|·M >> s, the 32-bit
// product read as signed (one of 2^31 or more is negative and the magnitude
// saturates to 0; s below 32, the callers refuse others), the polynomial,
// the one's complement below the centre, then the sigmoid (real out / 65536)
// or tanh (real (out − 32768) / 32768) code.
inline uint16_t activate(uint16_t q, ActParams const& p) {
  const uint32_t z = p.z;
  const bool neg = q < z;
  const uint32_t d = neg ? z - q : q - z;
  const int32_t prod = static_cast<int32_t>(d * p.M);
  const uint16_t mag = sarn::saturate<uint16_t>(int64_t{prod} >> (p.s & 31));
  const int32_t y = tanh_poly(mag);
  const int16_t sy = static_cast<int16_t>(neg ? (y ^ 0xFFFF) : y);
  if (p.kind != 0) return static_cast<uint16_t>(2 * ((int32_t{sy} + 32768) >> 1));
  return static_cast<uint16_t>(static_cast<uint16_t>(sy) ^ 0x8000u);
}

// The peephole term of a gate from the cell c and its weight w, with the
// words (M, pair (zc, zw), Z, A) starting at `first`.
inline int32_t peephole(uint16_t c, uint16_t w, int32_t const* words, unsigned first) {
  const uint32_t pair = static_cast<uint32_t>(words[first + 1]);
  const uint32_t p = (uint32_t{c} * w + static_cast<uint32_t>(words[first + 2])) -
                     (uint32_t{w} * static_cast<uint32_t>(lo16(pair)) + uint32_t{c} * static_cast<uint32_t>(hi16(pair)));
  const int32_t t = sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(int64_t{mul31r(static_cast<int32_t>(p), words[first])} + words[first + 3])} + 4);
  return t >> 3;
}

// The 16-bit pre-activation code of an int32 gate value.
inline uint16_t preact_code(int32_t v) { return static_cast<uint16_t>(sarn::saturate<int16_t>(v) + 32768); }

// The new cell code from the activations f, i, g and the old cell c of zero
// offset zc; the clip bounds apply when `clip`.
struct CellWords {
  int32_t m_ig, m_fc, add_fc, add_cell;
  bool clip;
  uint16_t hi, lo;
};
inline CellWords cell_words(int32_t const* w) {
  const float clip = std::bit_cast<float>(w[3]);
  return {w[55], w[59], w[61], w[62], std::fabs(clip) > 1e-6f, static_cast<uint16_t>(w[4]), static_cast<uint16_t>(w[5])};
}
inline uint16_t cell_update(uint16_t f, uint16_t i, uint16_t g, uint16_t c, uint32_t zc, CellWords const& cw) {
  const int32_t F1 = static_cast<int32_t>(uint32_t{f} * c + static_cast<uint32_t>(cw.add_fc) - uint32_t{f} * zc);
  const int32_t G1 = static_cast<int32_t>(uint32_t{i} * g - uint32_t{i} * 32768u);
  const int32_t acc = sarn::saturate<int32_t>(int64_t{mul31r(G1, cw.m_ig)} + sarn::saturate<int32_t>(int64_t{mul31r(F1, cw.m_fc)} + cw.add_cell));
  uint16_t ct = sarn::saturate<uint16_t>((int64_t{acc} + 4) >> 3);
  if (cw.clip) ct = ct < cw.lo ? cw.lo : ct;
  if (cw.clip) ct = ct > cw.hi ? cw.hi : ct;
  return ct;
}

// The hidden byte from the o and tanh(c) activations (steps b to e of the
// hidden stage), words 51..54 and 63..65; s = word 65 lies in 0..31.
inline uint8_t hidden_byte(uint16_t o, uint16_t tc, int32_t const* w) {
  const uint32_t pair = static_cast<uint32_t>(w[52]);
  const uint32_t P = (uint32_t{o} * tc + static_cast<uint32_t>(w[53])) -
                     (uint32_t{tc} * static_cast<uint32_t>(lo16(pair)) + uint32_t{o} * static_cast<uint32_t>(hi16(pair)));
  const int32_t y = sarn::saturate<int32_t>(int64_t{mul31t(static_cast<int32_t>(P), w[51])} + w[54]);
  const uint16_t u = sarn::saturate<uint16_t>((int64_t{y} + 4) >> 3);
  const int32_t v = static_cast<int16_t>(u ^ 0x7FFF);
  const int32_t mult = static_cast<int16_t>(static_cast<uint16_t>(w[64]));
  const int32_t add = static_cast<int16_t>(static_cast<uint16_t>(w[63]));
  const int32_t x = sarn::saturate<int16_t>(int64_t{mq(v, mult)} + add);
  const uint32_t s = static_cast<uint32_t>(w[65]) & 31;
  const int64_t r = s == 0 ? x : (int64_t{x} + (int64_t{1} << (s - 1))) >> s;
  return sarn::saturate<uint8_t>(r);
}

// Whether every parameter word used as a shift (the five activation shifts
// and the hidden output shift) lies in 0..31.
inline bool shift_words_ok(int32_t const* w) {
  for (unsigned i : {16u, 20u, 24u, 28u, 32u, 65u})
    if (static_cast<uint32_t>(w[i]) > 31u) return false;
  return true;
}

// Layer normalization of one row: the mean and the factor F from the exact
// sums of its first n codes, then the row constants E, Mn and Mt.
struct NormRow {
  float mean = 0.0f;
  float F = 0.0f;
  int32_t E = 0;
  uint32_t Mn = 0;
  int32_t Mt = 0;
};

// A 64-bit count in float, piece by 16-bit piece from the top.
inline float float_of_pieces(uint64_t v) {
  float r = 0.0f;
  for (int i = 3; i >= 0; --i) r += static_cast<float>((v >> (16 * i)) & 0xFFFF) * std::ldexp(1.0f, 16 * i);
  return r;
}

// 1/sqrt(v) of a positive float: the bit estimate (a subnormal v scaled up by
// 2^24 first, the result by 2^12) and three Newton steps.
using ops_int::rsqrt_rescued;

inline void norm_constants(NormRow& r) {
  const int32_t e = static_cast<int32_t>((std::bit_cast<uint32_t>(r.F) >> 23) & 0xFF);
  r.E = std::min(std::max(e - 126, -15), 15);
  const float p = r.F * std::ldexp(1.0f, 16 - r.E);
  const float t = std::trunc(p + (p < 0.0f ? -0.5f : 0.5f));
  r.Mn = t <= 0.0f ? 0u : t >= 65535.0f ? 65535u : static_cast<uint32_t>(t);
  const float m = std::trunc(-32768.0f * r.mean);
  r.Mt = m >= 0.0f ? 0 : m <= -2147450880.0f ? -2147450880 : static_cast<int32_t>(m);
}

// n in 1..the row's length; sg the weights' step.
inline NormRow norm_row(uint16_t const* q, uint32_t n, float sg) {
  uint64_t S = 0, Q = 0;
  for (uint32_t j = 0; j < n; ++j) {
    S += q[j];
    Q += uint64_t{q[j]} * q[j];
  }
  // n·Q − S² is not negative (Cauchy–Schwarz); exact in 64 bits for n < 2^16.
  const uint64_t spread = uint64_t{n} * Q - S * S;
  NormRow r;
  if (n <= 65535) {
    const float inv = 1.0f / static_cast<float>(n);
    const float inv2 = inv * inv;
    r.mean = float_of_pieces(S) * inv;
    float var = float_of_pieces(Q) * inv - float_of_pieces(S * S) * inv2;
    // Rounding may take a tiny spread below zero; the deviation is then 1e-4.
    if (var < 0.0f) var = 0.0f;
    r.F = spread == 0 ? 0.0f : 4096.0f * sg * rsqrt_rescued(var + 1e-8f, 3);
  } else {
    const double dn = static_cast<double>(n);
    r.mean = static_cast<float>(static_cast<double>(S) / dn);
    const double var = static_cast<double>(spread) / (dn * dn);
    r.F = static_cast<float>((static_cast<double>(sg) * 4096.0) / std::sqrt(var + static_cast<double>(1e-8f)));
  }
  norm_constants(r);
  return r;
}

// The normalized activation input of code q with weight g and bias b.
inline uint16_t norm_element(uint16_t q, int16_t g, int32_t bias, NormRow const& r) {
  const int32_t a = sat32(int64_t{q} * 32768 + r.Mt);
  const int32_t b = static_cast<int32_t>(int64_t{g} * r.Mn);
  const int64_t p = int64_t{a} * b;
  const int32_t v = sat32(((p >> (30 - r.E)) + 1) >> 1);
  return sarn::saturate<uint16_t>(sat32(int64_t{v} + bias));
}

}  // namespace trisk::lstm_stage

// Half-precision stages of the multi-step op: values are floats that hold
// 16-bit floats exactly; each named rounding point rounds once to half.
namespace trisk::lstm_half {

inline float h16(float x) { return static_cast<float>(static_cast<_Float16>(x)); }
inline uint16_t bits_of(float x) { return std::bit_cast<uint16_t>(static_cast<_Float16>(x)); }
inline float from_bits(uint16_t b) { return static_cast<float>(std::bit_cast<_Float16>(b)); }

// tanh of a half argument: the table polynomial on the exact magnitude
// 3·A·4096 for 0.25 <= A <= 5, A − 0.32495·A³ in half precision below.
inline float tanh_core(float a) {
  float A = std::fabs(a);
  if (A > 5.0f) A = 5.0f;
  float r;
  const uint16_t b = bits_of(A);
  if (b > 0x33FF) {
    const uint32_t mant = (b & 0x3FFu) | 0x400u, e = (b >> 10) & 0x1F;
    const uint32_t m = 3 * (mant << (e - 13));
    r = h16(static_cast<float>(lstm_stage::tanh_poly(m)) / 32768.0f);
  } else {
    const float c = from_bits(0xB533);
    const float a3 = h16(h16(A * A) * A);
    r = h16(A + h16(c * a3));
  }
  return std::signbit(a) ? -r : r;
}

inline float sigmoid_gate(float x) {
  const float s = h16(h16(1.0f + tanh_core(h16(0.5f * x))) * 0.5f);
  return s > 1.0f ? 1.0f : s;
}

inline uint16_t code_of(float v, float scale, float add) {
  const float t = std::trunc(v * scale + add);
  if (!(t > 0.0f)) return 0;  // also a NaN
  return static_cast<uint16_t>(t >= 65535.0f ? 65535.0f : t);
}

}  // namespace trisk::lstm_half
