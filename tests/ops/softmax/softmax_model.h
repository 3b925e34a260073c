#pragma once
// A scalar model of the crouton softmax kernels' arithmetic for one softmax
// row (one position's depth): the piecewise exponential of the scaled
// distance below the row maximum, the five-step reciprocal of the sum, and
// the output rounding; plus an exact softmax for tolerance checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ops_int_test {

struct SoftmaxWords {
  uint32_t m;
  int32_t s;
  uint32_t M;
  int32_t s_o;
};

inline int64_t model_shift(int64_t v, int s) {
  return s >= 0 ? (s > 63 ? (v < 0 ? -1 : 0) : v >> s) : int64_t(uint64_t(v) << -s);
}

// 2^(-t 2^-s) in Q15.
inline uint32_t model_exp(uint32_t t, int s) {
  static const int64_t c2[] = {4300, 5119, 6087, 7230}, c1[] = {22652, 21816, 19857, 16404},
                       c0[] = {32769, 32876, 33371, 34675};
  const uint32_t n = std::min<uint32_t>(15, s >= 32 ? 0 : t >> s);
  const uint32_t frac = s <= 0 ? 0 : s >= 16 ? (t >> (s - 16)) & 0xFFFF : (t << (16 - s)) & 0xFFFF;
  const int64_t g = 65535 - int64_t(frac);
  const int seg = int(g >> 14);
  const int64_t acc = std::clamp<int64_t>((c2[seg] * g + c1[seg] * 32768) >> 16, -32768, 32767);
  const int64_t e = std::clamp<int64_t>((acc * g + c0[seg] * 32768) >> 16, -32768, 32767);
  return uint32_t(e) >> n;
}

// Outputs of one row from its exponentials (d the row's depth).
inline std::vector<uint32_t> model_outputs(std::vector<uint32_t> const& e, SoftmaxWords const& k, int d, bool wide) {
  uint64_t S = 0;
  for (uint32_t x : e) S += x;
  std::vector<uint32_t> out(e.size(), 0);
  int64_t M = k.M;
  int c;
  if (!wide && k.s_o > 19 && d <= 4096) {
    S <<= 4;
    M = (M >> (k.s_o - 16)) << 4;
    c = 7;
  } else {
    c = wide ? 48 - k.s_o : 31 - k.s_o;
  }
  const uint32_t Sp = uint32_t((S * uint64_t(M)) >> 16);
  if (S == 0 || Sp == 0) return out;
  const int eS = 15 - __builtin_clz(Sp);
  int64_t y = 32768;
  for (int i = 0; i < 5; ++i)
    y += model_shift((((int64_t(1) << (16 + eS)) - ((int64_t(Sp) * y) >> 16)) * y) >> 16, eS);
  for (size_t i = 0; i < e.size(); ++i) {
    if (wide) {
      out[i] = uint32_t(std::clamp<int64_t>(model_shift(int64_t(e[i]) * y, eS + c), 0, 65535));
    } else {
      const int64_t v = (model_shift((int64_t(e[i]) * y) >> 16, std::min(eS + c, 15)) + 1) >> 1;
      out[i] = uint32_t(std::clamp<int64_t>(v, 0, 255));
    }
  }
  return out;
}

// The codes of one row of d inputs (only those for which takes_part holds
// count; the others give 0).
inline std::vector<uint32_t> model_row(std::vector<uint32_t> const& x, SoftmaxWords const& k, bool wide,
                                       std::vector<bool> const& takes_part = {}) {
  const int d = int(x.size());
  auto part = [&](int i) { return takes_part.empty() || takes_part[size_t(i)]; };
  uint32_t mx = 0;
  for (int i = 0; i < d; ++i)
    if (part(i)) mx = std::max(mx, x[size_t(i)]);
  std::vector<uint32_t> e(size_t(d), 0);
  for (int i = 0; i < d; ++i)
    if (part(i)) {
      const uint32_t t = wide ? (mx - x[size_t(i)]) * k.m : ((mx - x[size_t(i)]) * k.m) & 0xFFFF;
      e[size_t(i)] = model_exp(t, k.s);
    }
  return model_outputs(e, k, d, wide);
}

// exp(-scale (max - x)) normalized.
inline std::vector<double> exact_softmax(std::vector<uint32_t> const& x, double scale) {
  const uint32_t mx = *std::max_element(x.begin(), x.end());
  std::vector<double> p(x.size());
  double s = 0;
  for (size_t i = 0; i < x.size(); ++i) s += p[i] = std::exp(-scale * double(mx - x[i]));
  for (double& v : p) v /= s;
  return p;
}

}  // namespace ops_int_test
