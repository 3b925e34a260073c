#pragma once
// The rotary embedding's record formulas written out from the field
// definitions, and records as a preparation would write them for the test
// operands' steps.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/rope/rope.h"

namespace ops_int_test::rope_model {

using trisk::rope::Record16;
using trisk::rope::Record8;

inline int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int32_t wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

// The record formulas, written out from the field definitions.
inline void model16(Record16 const& r, int64_t x, int64_t y, int64_t c, int64_t s, bool rounded, int64_t* xo, int64_t* yo) {
  const int64_t t[4] = {wrap32(r.pre[0] + (c - r.z_cos) * x - c * r.z_in), wrap32(r.pre[1] + (s - r.z_sin) * y - s * r.z_in),
                        wrap32(r.pre[2] + (s - r.z_sin) * x - s * r.z_in), wrap32(r.pre[3] + (c - r.z_cos) * y - c * r.z_in)};
  int64_t P[4];
  for (int k = 0; k < 4; ++k) P[k] = (t[k] * r.mult[k] + (rounded ? (1ll << 30) : 0)) >> 31;
  *xo = sat((sat(sat(P[0] - P[1], INT32_MIN, INT32_MAX) + r.post[0], INT32_MIN, INT32_MAX) + 4) >> 3, 0, 65535);
  *yo = sat((sat(sat(P[2] + P[3], INT32_MIN, INT32_MAX) + r.post[1], INT32_MIN, INT32_MAX) + 4) >> 3, 0, 65535);
}

inline int64_t rshift_round(int64_t v, int32_t n) { return n > 0 ? (v + (int64_t{1} << (n - 1))) >> n : v; }

inline void model8_scalar(Record8 const& r, int64_t x, int64_t y, int64_t c, int64_t s, int64_t* xo, int64_t* yo) {
  const int64_t dx = x - r.z_in, dy = y - r.z_in, dc = c - r.z_cos, ds = s - r.z_sin;
  const int64_t t[4] = {wrap16(dc * dx - r.bias[0]), wrap16(ds * dy - r.bias[1]), wrap16(ds * dx - r.bias[2]),
                        wrap16(dc * dy - r.bias[3])};
  int64_t P[4];
  for (int k = 0; k < 4; ++k) P[k] = (r.mult[k] * t[k] + (1 << 14)) >> 15;
  *xo = sat(rshift_round(P[0] - P[1] + r.adj[0], r.final_rsh), 0, 255);
  *yo = sat(rshift_round(P[2] + r.adj[1] + P[3], r.final_rsh), 0, 255);
}

// lane: the x terms' vector lane, y_lane the y terms' (the same unless x and y
// are neighbours in one vector).
inline void model8_vector(Record8 const& r, int64_t x, int64_t y, int64_t c, int64_t s, unsigned lane, int64_t* xo,
                          int64_t* yo, int y_lane = -1) {
  const int64_t tv[4][2] = {{c, x}, {s, y}, {s, x}, {c, y}};
  int64_t P[4];
  for (int k = 0; k < 4; ++k) {
    const unsigned l = (k == 0 || k == 2 || y_lane < 0) ? lane : static_cast<unsigned>(y_lane);
    const int64_t zt = r.cross[k][(l & 1) * 2], zx = r.cross[k][(l & 1) * 2 + 1];
    const int64_t t = wrap16(tv[k][0] * tv[k][1] + r.mulbias[k] - (tv[k][1] * zt + tv[k][0] * zx));
    const int64_t m = (k == 0 || k == 3) ? r.mult[0] : r.mult[1];
    P[k] = sat((t * m + (1 << 14)) >> 15, -32768, 32767);
  }
  const int64_t xv = sat(sat(P[0] - P[1], -32768, 32767) + r.adj[0], -32768, 32767);
  const int64_t yv = sat(sat(P[2] + P[3], -32768, 32767) + r.adj[1], -32768, 32767);
  *xo = sat(rshift_round(xv, r.final_rsh), 0, 255);
  *yo = sat(rshift_round(yv, r.final_rsh), 0, 255);
}

inline Record16 record16(uint32_t seed) {
  std::mt19937 g(seed);
  Record16 r{};
  // As a preparation would write it for the operands' steps (in 0.0015, tables
  // 1/32768, out 0.002): multipliers near 8 * 0.75 / 32768 in Q31, preadds
  // cancelling the zero cross term z_t * zx, postadds 8 * zo; jittered, and
  // a multiplier up to twice the nominal so some codes saturate.
  const int32_t nominal = static_cast<int32_t>(std::lround(8.0 * 0.75 / 32768 * 2147483648.0));
  for (auto& m : r.mult) m = static_cast<int32_t>(nominal / 2 + g() % (nominal * 3 / 2)) * (g() % 3 == 0 ? -1 : 1);
  r.z_in = static_cast<uint16_t>(20000 + g() % 20000);
  r.z_cos = r.z_sin = 32768;
  r.z_out = 30000;
  for (auto& p : r.pre) p = static_cast<int32_t>(32768u * r.z_in + g() % 2000) - 1000;
  r.post[0] = 8 * 30000 + static_cast<int32_t>(g() % 1000);
  r.post[1] = 8 * 31000 - static_cast<int32_t>(g() % 1000);
  return r;
}

inline Record8 record8(uint32_t seed) {
  std::mt19937 g(seed);
  Record8 r{};
  for (auto& m : r.mult) m = static_cast<int16_t>(8000 + g() % 16000);
  r.z_in = static_cast<uint8_t>(100 + g() % 50);
  r.z_cos = r.z_sin = 128;
  r.z_out = 120;
  for (auto& b : r.bias) b = static_cast<int16_t>(g() % 200) - 100;
  for (int k = 0; k < 4; ++k) {
    const int zt = k == 0 || k == 3 ? r.z_cos : r.z_sin;
    r.mulbias[k] = static_cast<int16_t>(static_cast<uint16_t>(zt * r.z_in - r.bias[k]));
    r.cross[k][0] = r.cross[k][2] = static_cast<uint8_t>(zt);
    r.cross[k][1] = r.cross[k][3] = r.z_in;
  }
  r.adj[0] = 120 * 32;
  r.adj[1] = 110 * 32;
  r.final_rsh = 5;
  return r;
}


// The record bytes, field by field at their byte offsets (little-endian).
inline void put(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 16-bit: Q31 multipliers at 0-15, zero offsets at 16-23, preadds at 40-55,
// postadds at 56-63, the crouton pass-through multiplier at 64, addend at 68.
inline std::vector<uint8_t> packed(Record16 const& r) {
  std::vector<uint8_t> b(72, 0);
  for (unsigned k = 0; k < 4; ++k) put(b, 4 * k, static_cast<uint32_t>(r.mult[k]), 4);
  put(b, 16, r.z_in, 2);
  put(b, 18, r.z_cos, 2);
  put(b, 20, r.z_sin, 2);
  put(b, 22, r.z_out, 2);
  for (unsigned k = 0; k < 4; ++k) put(b, 40 + 4 * k, static_cast<uint32_t>(r.pre[k]), 4);
  put(b, 56, static_cast<uint32_t>(r.post[0]), 4);
  put(b, 60, static_cast<uint32_t>(r.post[1]), 4);
  put(b, 64, static_cast<uint32_t>(r.pass_mult), 4);
  put(b, 68, static_cast<uint32_t>(r.pass_add), 4);
  return b;
}

// 8-bit: Q15 multipliers at 0-7, zero offsets at 8-11, scalar biases at
// 12-19, mulbias at 20-27, adj_bias at 28-31, final_rsh at 32, cross-term
// words at 36-51, the crouton pass-through multiplier at 52.
inline std::vector<uint8_t> packed(Record8 const& r) {
  std::vector<uint8_t> b(56, 0);
  for (unsigned k = 0; k < 4; ++k) put(b, 2 * k, static_cast<uint16_t>(r.mult[k]), 2);
  put(b, 8, r.z_in, 1);
  put(b, 9, r.z_cos, 1);
  put(b, 10, r.z_sin, 1);
  put(b, 11, r.z_out, 1);
  for (unsigned k = 0; k < 4; ++k) put(b, 12 + 2 * k, static_cast<uint16_t>(r.bias[k]), 2);
  for (unsigned k = 0; k < 4; ++k) put(b, 20 + 2 * k, static_cast<uint16_t>(r.mulbias[k]), 2);
  put(b, 28, static_cast<uint16_t>(r.adj[0]), 2);
  put(b, 30, static_cast<uint16_t>(r.adj[1]), 2);
  put(b, 32, static_cast<uint32_t>(r.final_rsh), 4);
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned i = 0; i < 4; ++i) put(b, 36 + 4 * k + i, r.cross[k][i], 1);
  put(b, 52, static_cast<uint16_t>(r.pass_mult), 2);
  return b;
}

}  // namespace ops_int_test::rope_model
