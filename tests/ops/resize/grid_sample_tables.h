#pragma once
// Test-side tables of the fixed-point grid sample forms, from the words'
// stated use: the coefficient words of up to three axes for a grid of (zero
// offset, step) codes, the gather-control vectors of a depth, and the byte
// layout of their codes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ops_int_test::grid_tables {

struct AxisCoef {
  int32_t slope, intercept, base, span8, low, high;
};
// Words 0-3 give the unnormalised position, or under reflection its place in
// spans counted from a base two spans below.
inline AxisCoef axis_coef(unsigned bits, int32_t zp, double step, unsigned S, bool ac, bool reflect) {
  const double c = bits == 16 ? 32768 : 128;
  const double k = step * (ac ? double(S) - 1.0 : double(S)) / 2.0;
  double icpt = k * (c - zp) + (double(S) - 1.0) / 2.0, kk = k;
  AxisCoef a{};
  if (reflect) {
    const double span = ac ? double(S) - 1.0 : double(S);
    kk = span == 0 ? 0 : k / span;
    icpt = span == 0 ? 0 : (icpt + (ac ? 0.0 : 0.5)) / span + 2.0;
    a.base = 2 * 65536;
    a.span8 = int32_t(8 * span);
    a.low = ac ? 0 : -32768;
    a.high = ac ? int32_t((S - 1) * 65536) : int32_t(S * 65536 - 32768);
  }
  a.slope = int32_t(std::llround(kk * 2147483648.0));
  a.intercept = int32_t(std::llround(icpt * 65536.0));
  return a;
}

// 18 words; Z = 0 leaves the third axis's words 0.
inline std::vector<int32_t> coef_words(unsigned bits, int32_t zp, float step, unsigned Z, unsigned H, unsigned W,
                                       bool ac, int32_t pad) {
  const AxisCoef x = axis_coef(bits, zp, step, W, ac, pad == 2), y = axis_coef(bits, zp, step, H, ac, pad == 2);
  const AxisCoef z = Z ? axis_coef(bits, zp, step, Z, ac, pad == 2) : AxisCoef{};
  std::vector<int32_t> w(18, 0);
  w[0] = x.slope, w[1] = x.intercept, w[2] = y.slope, w[3] = y.intercept, w[4] = z.slope, w[5] = z.intercept;
  w[8] = x.base, w[9] = y.base, w[10] = z.base, w[11] = x.low;
  w[12] = x.span8, w[13] = y.span8, w[14] = z.span8, w[15] = x.high, w[16] = y.high, w[17] = z.high;
  return w;
}

// Vectors 0 and 1 copy each point's 32-bit offset (the group's first point
// in lane 0) into the lanes of its D elements 0-31 and 32-63, vector 2 its
// 16-bit lanes into the 64 element lanes, vectors 3 and 4 add each element's
// byte place in its pixel.
inline std::vector<int32_t> gather_ctl(uint32_t D, uint32_t es) {
  std::vector<uint8_t> v(5 * 128);
  for (uint32_t j = 0; j < 32; ++j)
    for (uint32_t k = 0; k < 4; ++k) {
      v[4 * j + k] = uint8_t(4 * (j / D) + k);
      v[128 + 4 * j + k] = uint8_t((4 * ((32 + j) / D) + k) % 128);
    }
  for (uint32_t j = 0; j < 64; ++j)
    for (uint32_t k = 0; k < 2; ++k) v[256 + 2 * j + k] = uint8_t((2 * (j / D) + k) % 128);
  std::vector<int32_t> w(160);
  std::memcpy(w.data(), v.data(), 384);
  for (uint32_t j = 0; j < 32; ++j) {
    w[96 + j] = int32_t((j % D) * es);
    w[128 + j] = int32_t(((32 + j) % D) * es);
  }
  return w;
}

// Little-endian codes of 8, 16 or 32 bits, to bytes and back.
inline std::vector<uint8_t> code_bytes(std::vector<uint32_t> const& v, unsigned bits) {
  std::vector<uint8_t> b;
  for (uint32_t q : v)
    for (unsigned k = 0; k < bits / 8; ++k) b.push_back(uint8_t(q >> (8 * k)));
  return b;
}
inline std::vector<uint32_t> codes_of(std::vector<uint8_t> const& b, unsigned bits) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i + bits / 8 <= b.size(); i += bits / 8) {
    uint32_t q = 0;
    for (unsigned k = 0; k < bits / 8; ++k) q |= uint32_t(b[i + k]) << (8 * k);
    v.push_back(q);
  }
  return v;
}

}  // namespace ops_int_test::grid_tables
