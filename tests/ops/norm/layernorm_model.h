/*
 * Computes in scalar code the words and codes that the split layer normalization should produce. A
 * token's sum S, square sum Q and channel count N go through model_nv8 or model_nv16 to an Nv
 * triple, which model_code or model_code16 then applies to one code with a gamma and a beta word.
 * The beta words come from model_beta and model_beta16. Nothing here keeps state. The float
 * expressions are split into single operations on purpose-sized steps, and regrouping them can
 * change the last bit of a result.
 */
#pragma once
// A model of the split layer normalization's integer and single-precision
// steps, written from their description, for the op tests to compare with.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"

namespace ops_int_test {

// ---- the model, written from the steps ----

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// An integer subtraction on the float's bits gives the first guess, and each step refines it as y
// * (1.5 - v*y*y/2). For v = 0 the result stays finite, since each step then only multiplies y by
// 1.5.
inline float model_rsqrt(float v, int steps) {
  float y = from_bits(0x5f375a86u - (bits(v) >> 1));
  for (int i = 0; i < steps; ++i) {
    const float h = 0.5f * v;
    const float hy = h * y;
    const float hyy = hy * y;
    y = y * (1.5f - hyy);
  }
  return y;
}

// NaN gives 0 and values out of range saturate before the cast, which would be undefined for them.
inline int32_t to_i32(float f) {
  if (!(f == f)) return 0;
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// Raw table words: signed values are stored as their two's complement bits and cast back by the
// readers.
struct Nv {
  uint32_t A, M, e;
};

// 8-bit (A, M, e) from the token's sums.
inline Nv model_nv8(uint32_t S, uint32_t Q, int32_t N, float eps_q, float g) {
  const float inv_n = 1.0f / static_cast<float>(N);
  const float n2 = inv_n * inv_n;
  float mean, m;
  if (N >= 65536) {
    const double inv = 1.0 / N;
    const uint64_t D = uint64_t(N) * Q - uint64_t(S) * S;
    mean = static_cast<float>(S * inv);
    m = static_cast<float>(double(g) / std::sqrt(double(D) * (inv * inv) + double(eps_q)));
  } else {
    // D is N squared times the variance, kept exact in integers. Codes 1 and 3 give S = 4, Q = 10,
    // D = 20 - 16 = 4 and a variance of 4 / 4 = 1.
    const uint64_t D = uint64_t(N) * Q - uint64_t(S) * S;
    // Each 16-bit piece of D converts to float exactly; rounding enters only in the scaling and
    // the sums, so their order matters.
    float var = float(D & 0xFFFF) * n2;
    var = var + float((D >> 16) & 0xFFFF) * (n2 * 65536.0f);
    var = var + float((D >> 32) & 0xFFFF) * (n2 * 4294967296.0f);
    var = var + float(D >> 48) * (n2 * 281474976710656.0f);
    mean = float(int32_t(S)) * inv_n;
    m = model_rsqrt(var + eps_q, 2) * g;
  }
  int e = 0;
  // Picks e so that m / 2^e lies in [0.5, 1): m = 3 gives e = 2 and M = 3 * 2^14 = 49152. For m =
  // 1, e stays 0 and M is clamped from 65536 to 65535.
  if (m > 1.0f) e = int((bits(m) >> 23) & 0xFF) - 126;
  const float p = std::ldexp(1.0f, 16 - e);
  const int32_t M = std::clamp(to_i32(m * p), 0, 65535);
  const int32_t a = std::max(to_i32(64.0f * mean), 0);
  const uint32_t h = uint32_t(-a) & 0xFFFF;
  return {h | (h << 16), uint32_t(M), uint32_t(e)};
}

// One normalized code.
inline uint8_t model_code(uint8_t q, Nv const& v, int16_t g, int32_t b) {
  const int16_t x = int16_t(64 * q + int16_t(v.A & 0xFFFF));
  int64_t p = int64_t(x) * g;
  // The shift wraps at 32 bits and needs e in 0 to 31. The later + 32 saturates, but the beta sum
  // wraps again.
  p = int32_t(uint32_t(p) << v.e);
  p = (p * int64_t(v.M)) >> 16;
  p = int32_t(p);
  p = std::min<int64_t>(p + 32, INT32_MAX);
  const int64_t y = int32_t(uint32_t(b) + uint32_t(int32_t(p) >> 6));
  return uint8_t(std::clamp<int64_t>(std::clamp<int64_t>(y, -32768, 32767), 0, 255));
}

inline int32_t model_beta(float beta, float s_out, int32_t off) {
  const float t = (1.0f / s_out) * beta;
  const int32_t r = to_i32(t + (t < 0 ? -0.5f : 0.5f));
  return off < 0 ? 0x7FFFFFFF : int32_t(uint32_t(r) + uint32_t(off));
}

// rsqrt with the subnormal rescue and three steps.
inline float model_rsqrt_rescued(float v) {
  // Scaling v by 2^24 makes a subnormal normal; the root then shrinks by 2^12, which the factor
  // 4096 restores.
  return v < 0x1p-126f ? model_rsqrt(v * 16777216.0f, 3) * 4096.0f : model_rsqrt(v, 3);
}

// 16-bit (A, M, e) words: the vector method up to 65535 channels, else double.
inline Nv model_nv16(uint32_t S, uint64_t Q, int32_t N, float eps_q, float g) {
  const uint32_t n = uint32_t(N);
  float mean, m;
  if (N > 65535) {
    const uint64_t D = uint64_t(n) * Q - uint64_t(S) * S;
    const double inv = 1.0 / double(n);
    mean = float(S * inv);
    m = float(double(g) / std::sqrt(double(D) * (inv * inv) + double(eps_q)));
  } else {
    const float inv = 1.0f / float(N), n2 = inv * inv;
    const uint64_t D =
        (uint64_t(uint32_t(Q)) * n + (uint64_t(uint32_t((Q >> 32) & 0xFFFF) * n) << 32)) - uint64_t(S) * S;
    float var = float(D & 0xFFFF) * n2;
    var = var + float((D >> 16) & 0xFFFF) * (n2 * 65536.0f);
    var = var + float((D >> 32) & 0xFFFF) * (n2 * 4294967296.0f);
    var = var + float(D >> 48) * (n2 * 281474976710656.0f);
    mean = float(S & 0xFFFF) * inv + float(S >> 16) * (65536.0f * inv);
    // A token of equal codes has D = 0, which forces m and M to 0, so its output is beta alone.
    const float y = D == 0 ? 0.0f : model_rsqrt_rescued(var + eps_q);
    m = y * g;
  }
  const int e = std::clamp(int((bits(m) >> 23) & 0xFF) - 126, -15, 15);
  const int32_t M = std::clamp(to_i32(m * std::ldexp(1.0f, 16 - e) + (m > 0 ? 0.5f : m < 0 ? -0.5f : 0.0f)), 0, 65535);
  const float a = -32768.0f * mean;
  const int32_t A = a >= 0 ? 0 : a <= -2147450880.0f ? -2147450880 : to_i32(a);
  return {uint32_t(A), uint32_t(M), uint32_t(e)};
}

// One 16-bit normalized code.
inline uint16_t model_code16(uint16_t q, Nv const& v, int16_t g, int32_t b) {
  const int64_t x = std::clamp<int64_t>(32768 * int64_t(q) + int32_t(v.A), INT32_MIN, INT32_MAX);
  const int64_t G = int64_t(g) * int64_t(v.M & 0xFFFF);
  const int64_t P = x * G;
  // Rounds halves up. With q = 3, A = -65536, g = 256, M = 32768 and e = 1, x is 32768, P is 2^38,
  // the shift by 29 leaves 512 and y is 256.
  const int64_t y = std::clamp<int64_t>(((P >> (30 - int32_t(v.e))) + 1) >> 1, INT32_MIN, INT32_MAX);
  const int64_t z = std::clamp<int64_t>(y + b, INT32_MIN, INT32_MAX);
  return uint16_t(std::clamp<int64_t>(z, 0, 65535));
}

// The 16-bit beta word: double ratio, half away from zero, 64-bit, low word.
inline int32_t model_beta16(int64_t q, int32_t boff, float bstep, float s_out, int32_t off) {
  const double t = double(bstep) / double(s_out) * double(q - boff);
  const int64_t r = int64_t(t + (t < 0 ? -0.5 : 0.5));
  return off < 0 ? 0x7FFFFFFF : int32_t(uint32_t(r) + uint32_t(off));
}

}  // namespace ops_int_test
