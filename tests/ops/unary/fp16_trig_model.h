#pragma once
// The test's model of the float16 sine and cosine: the phase through float16,
// the 16-bit fixed-point cubic per segment (coefficients from the text of
// the method), written from the description; infinities give the invalid
// NaN, a NaN itself made quiet.
#include <cmath>
#include <cstdint>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/unary/fp16_method_models.h"

namespace ops_int_test::fp16_trig_model {

using fp16_models::bitsf;
using fp16_values::round16;
using fp16_values::value16;

inline int64_t sat(int64_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }
inline int64_t floor_div(int64_t n, int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

// y = c3; then y = sat16(floor((y u + s c 2^15 + 2^15) / 2^16)) three times.
inline int64_t cubic(const int64_t (&t)[4][4], const int (&s)[3], uint32_t u) {
  const unsigned k = u >> 14;
  int64_t y = t[0][k];
  for (int i = 0; i < 3; ++i) y = sat(floor_div(y * u + s[i] * t[i + 1][k] * 32768 + 32768, 65536));
  return y;
}
inline const int64_t kSinT[4][4] = {
    {-5245, -4405, -2951, -975}, {34, 1286, 5694, 14642}, {25738, 26082, 28334, 35125}, {1, 33, 421, 2148}};
inline const int kSinS[3] = {-1, 1, -1};
inline const int64_t kCosT[4][4] = {
    {1950, 5902, 8809, 10394}, {40985, 46801, 55430, 62432}, {24, 1526, 5846, 11029}, {32769, 32634, 31904, 30619}};
inline const int kCosS[3] = {-1, 1, 1};
inline const int64_t kRecT[4][4] = {{-10589, -4493, -2348, -1306},
                             {31252, 22793, 16481, 11849},
                             {32706, 30635, 27505, 24054},
                             {32769, 32590, 32066, 31205}};
inline const int kRecS[3] = {1, -1, 1};

struct Ph {
  uint32_t u;
  bool h2, q2;
};
inline Ph phase_model(uint16_t x) {
  const float prod = float(value16(x & 0x7FFF) * double(bitsf(0x3E22F987)));  // one single rounding
  const double w = value16(round16(prod));
  const double fr = w - std::floor(w);
  double P = std::nearbyint(fr * 65536);
  P = P < 0 ? 0 : P > 65535 ? 65535 : P;
  const uint32_t p = uint32_t(P), v = p & 0x7FFF;
  Ph r;
  r.h2 = p > 0x7FFF;
  r.q2 = v > 0x3FFF;
  r.u = ((r.q2 ? 0x7FFF - v : v) << 2) & 0xFFFF;
  return r;
}
inline uint16_t scaled16(double y) { return round16(float(y * double(bitsf(0x38800006)))); }

inline uint16_t sin_model(uint16_t x) {
  if ((x & 0x7FFF) > 0x7C00) return x | 0x200;
  if ((x & 0x7FFF) == 0x7C00) return 0x7E00;
  const Ph p = phase_model(x);
  const int64_t y = sat(cubic(kSinT, kSinS, p.u) + 1);
  uint16_t r = scaled16(double(2 * y));
  if (p.h2 != bool(x & 0x8000)) r ^= 0x8000;
  return r;
}
inline uint16_t cos_model(uint16_t x) {
  if ((x & 0x7FFF) > 0x7C00) return x | 0x200;
  if ((x & 0x7FFF) == 0x7C00) return 0x7E00;
  const Ph p = phase_model(x);
  const uint16_t y = uint16_t(cubic(kCosT, kCosS, p.u) & 0xFFFF);
  uint16_t r = scaled16(double(y));
  if ((!p.h2 && p.q2) || (p.h2 && !p.q2)) r ^= 0x8000;
  return r;
}

}  // namespace ops_int_test::fp16_trig_model
