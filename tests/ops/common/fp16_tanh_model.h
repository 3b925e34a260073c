#pragma once
// The tests' own model of the float16 tanh and sigmoid: the Q15 segment
// table with its saturating steps, the normalising shift, the small-value
// cubic, and sigmoid as half of one plus tanh of the half.
#include <cstdint>

#include "tests/ops/common/fp16_values.h"

namespace ops_int_test::fp16_tanh {

using namespace fp16_values;

// Segment rows (c0, c1, c2, c3) in Q15.
inline const int32_t kTable[16][4] = {
    {-1125, -36, -58, 32766},      {-742, -390, -117, 32746},     {-1192, -672, -250, 32702},
    {-1725, -1115, -475, 32613},   {-2424, -1760, -837, 32453},   {-3266, -2667, -1392, 32179},
    {-4178, -3894, -2214, 31735},  {-5006, -5465, -3385, 31044},  {-5405, -7354, -4987, 30007},
    {-4952, -9406, -7078, 28509},  {-3158, -11296, -9658, 26426}, {262, -12509, -12622, 23647},
    {4941, -12443, -15726, 20101}, {9594, -10586, -18595, 15800}, {12789, -6953, -20788, 10858},
    {13087, -2101, -21927, 5494}};

inline int32_t sat(int64_t v) { return int32_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
inline int32_t q15(int32_t a, int32_t b) { return sat((2 * int64_t(a) * b + 0x8000) >> 16); }
inline int lz16(uint32_t v) {
  int n = 0;
  for (uint32_t bit = 0x8000; bit != 0 && (v & bit) == 0; bit >>= 1) ++n;
  return n;
}
// Half-precision steps; a NaN operand comes out quiet with its sign.
inline uint16_t nan_in(uint16_t a, uint16_t b) { return nan16(a) ? uint16_t(a | 0x0200) : uint16_t(b | 0x0200); }
inline uint16_t mul16(uint16_t a, uint16_t b) {
  return nan16(a) || nan16(b) ? nan_in(a, b) : round16(value16(a) * value16(b));
}
inline uint16_t add16(uint16_t a, uint16_t b) {
  return nan16(a) || nan16(b) ? nan_in(a, b) : round16(value16(a) + value16(b));
}

inline uint16_t tanh_model(uint16_t x) {
  const bool s = int16_t(x) < 0;
  const uint16_t a = x & 0x7FFF, m = a < 0x4500 ? a : 0x4500;
  uint16_t y;
  if (a > 0x33FF) {
    const int e = m >> 10;
    const uint32_t X = (((m & 0x3FF) | 0x400) << (e - 13)) & 0xFFFF;
    const uint32_t v = 65535 - ((3 * X) & 0xFFFF), u = ((v * v) >> 16) & 0xFFFF;
    const uint32_t i = u >> 12;
    const int32_t f = int32_t(u & 0xFFF);
    int32_t p = q15(kTable[i][0], f);
    p = sat(p + kTable[i][1]);
    p = q15(p, f);
    p = sat(p + kTable[i][2]);
    p = q15(p, 2 * f);
    const uint32_t r = uint32_t(sat(p + kTable[i][3]));
    const int n = lz16(r);
    const uint32_t r2 = r + (0x10u >> n);
    const int n2 = lz16(r2);
    y = uint16_t(((((r2 << n2) & 0xFFFF) >> 5) | 0x3C00) - (uint32_t(n2) << 10));
  } else {
    y = add16(mul16(mul16(0xB533, m), mul16(m, m)), m);
  }
  if (s) y |= 0x8000;
  return value16(y) > 1.0 ? 0x3C00 : y;
}

inline uint16_t sigmoid_model(uint16_t x) {
  const uint16_t t = tanh_model(mul16(x, 0x3800));
  const uint16_t r = mul16(add16(t, 0x3C00), 0x3800);
  return value16(r) > 1.0 ? 0x3C00 : r;
}

}  // namespace ops_int_test::fp16_tanh
