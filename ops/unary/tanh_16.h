#pragma once
// 16-bit tanh and sigmoid in integer fixed point from one piecewise cubic of
// tanh over a squared magnitude variable; the element rules are shared with
// the 16-bit swish and SwiGLU. Every constant comes from an Int32 parameter
// tensor: P0 multiplier M (low 16 bits), P1 shift S, P2 zero point z, P3
// nonzero for the sigmoid form.
#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/quant_activation.h"

namespace trisk::tanh16 {

// The cubic's coefficients in the order the swish kernel takes them: entry j
// of row s (C0..C3) at halfword 32 (s & 1) + 2 j + (s >> 1).
inline int16_t const (&tanh_q15_table)[64] = sarn_swish_sigmoid_table;

inline int64_t mulq(int64_t x, int64_t y) { return sarn::saturate<int16_t>((x * y * 2 + 0x8000) >> 16); }
inline int64_t mulq31(int64_t x, int64_t y) { return sarn::saturate<int32_t>((x * y + (int64_t{1} << 30)) >> 31); }

// y = 32768 tanh(16/3 a / 65536) within a few units, a = sarn::saturate<uint16_t>((m M) >> S).
inline int64_t magnitude_tanh(uint32_t m, uint32_t M, uint32_t S) {
  // The product of the two 16-bit values read as a signed 32-bit value: with
  // a multiplier of 32768 or more, a product of 2^31 or more is negative and
  // gives a = 0.
  const int32_t prod = static_cast<int32_t>((m & 0xFFFFu) * (M & 0xFFFFu));
  const int64_t a = sarn::saturate<uint16_t>(int64_t{prod} >> std::min<uint32_t>(S, 63));
  const int64_t u = ((65535 - a) * (65535 - a)) >> 16;
  const unsigned i = static_cast<unsigned>(u >> 12);
  const int64_t f = u & 0x0FFF;
  int16_t const* t = tanh_q15_table;
  const int64_t c0 = t[2 * i], c1 = t[32 + 2 * i], c2 = t[2 * i + 1], c3 = t[33 + 2 * i];
  return sarn::saturate<int16_t>(c3 + mulq(sarn::saturate<int16_t>(c2 + mulq(sarn::saturate<int16_t>(c1 + mulq(c0, f)), f)), 2 * f));
}

struct Params {
  uint32_t M, S;
  int32_t z;
  bool sigmoid;
};
inline Params params_of(int32_t const* p) {
  return {static_cast<uint32_t>(p[0]) & 0xFFFFu, static_cast<uint32_t>(p[1]), p[2], p[3] != 0};
}

// The unsigned forms: tanh centred on 32768, or the sigmoid (even, 0..65534).
inline uint16_t unsigned_form(Params const& p, int64_t x) {
  const bool neg = x < p.z;
  const int64_t m = sarn::saturate<uint16_t>(neg ? int64_t{p.z} - x : x - p.z);
  const int64_t y = magnitude_tanh(static_cast<uint32_t>(m), p.M, p.S);
  const int64_t yy = neg ? ~y : y;
  return static_cast<uint16_t>(p.sigmoid ? (yy + 32768) & ~int64_t{1} : (yy + 32768) & 0xFFFF);
}

// The signed form: tanh in Q15, or the sigmoid in 0..32767.
inline int16_t signed_form(Params const& p, int64_t x) {
  const int64_t y = magnitude_tanh(static_cast<uint32_t>(x < 0 ? -x : x), p.M, p.S);
  const int64_t yy = x < 0 ? sarn::saturate<int16_t>(-y) : y;
  return static_cast<int16_t>(p.sigmoid ? (yy + 32768) >> 1 : yy);
}

// The first n words of a parameter tensor, or nullptr (with the error line of
// the op's file) when its storage holds fewer.
int32_t const* param_words(Int32Tensor const& P, unsigned n, char const* file, char const* op);

}  // namespace trisk::tanh16

template <class T>
GraphStatus tanh_16_impl(T& out, T const& in, Int32Tensor const& P);
