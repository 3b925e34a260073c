// Normalization statistics in split 16-bit arithmetic. The sums are exact
// (S in 32 bits, Q in 64); everything after them is mantissa products with
// rounding and saturation, shift additions and leading-bit normalization, so
// a 16-bit apply step can use the results directly.
#include "kernels/include/norm_stats.h"

#include <cstring>

namespace {

// 16384 / sqrt(0.5 + k/32), by the four mantissa bits below the leading one.
constexpr int32_t kSeed[16] = {23170, 22479, 21845, 21263, 20724, 20225, 19760, 19325,
                               18919, 18536, 18176, 17837, 17515, 17211, 16921, 16646};
// sqrt(2)/2 in Q15, rounded up: the odd-shift correction.
constexpr int32_t kHalfRoot2 = 23171;

int16_t sat16(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

NormSplit normalize(int32_t m, int32_t s) {
  if (m == 0) return {0, sat16(s)};
  const int k = __builtin_clrsb(m) - 16;
  return {static_cast<int16_t>(m * (1 << k)), sat16(s + k)};
}

// The two mantissas aligned on the smaller shift (the larger operand scale).
struct Aligned {
  int32_t ma, mb, s;
};
Aligned align(NormSplit a, NormSplit b) {
  const int32_t diff = int32_t{a.s} - b.s, dd = diff < 0 ? -diff : diff, d = dd > 15 ? 15 : dd;
  Aligned r{a.m, b.m, a.s < b.s ? a.s : b.s};
  if (a.s > b.s) r.ma >>= d;
  if (b.s > a.s) r.mb >>= d;
  return r;
}

bool less(NormSplit a, NormSplit b) {
  const Aligned t = align(a, b);
  return t.ma < t.mb;
}

// The difference's alignment: a zero mantissa has no scale of its own, so it
// takes the other operand's shift and costs that operand no bits.
Aligned align_nonzero(NormSplit a, NormSplit b) {
  if (a.m == 0) a.s = b.s;
  if (b.m == 0) b.s = a.s;
  return align(a, b);
}

NormSplit from_word(uint16_t m, uint16_t s) { return {static_cast<int16_t>(m), static_cast<int16_t>(s)}; }

struct Consts {
  NormSplit n, inv_n, eps2;
};

Consts consts_of(int32_t p1, int32_t p3, float eps) {
  const float n = static_cast<float>(int64_t{p1} * p3);
  return {norm_split_of_float(n), norm_split_of_float(1.0f / n), norm_split_of_float(eps * eps)};
}

// (B, P) of one group from its sums and parameter words.
void factors(Consts const& k, uint32_t S, uint64_t Q, NormSplit gamma, NormSplit beta, uint16_t* o0, uint16_t* o1,
             uint16_t* o2, uint16_t* o3) {
  const NormSplit s = norm_split_of_u64(S), q = norm_split_of_u64(Q);
  const NormSplit mean = norm_split_mul(s, k.inv_n);
  const NormSplit D = norm_split_sub(norm_split_mul(k.n, q), norm_split_mul(s, s));
  // A zero D is compared at shift 15.
  const NormSplit Dc = D.m == 0 ? NormSplit{0, 15} : D;
  NormSplit r = less(Dc, k.eps2) ? NormSplit{0, 0} : norm_split_mul(norm_split_rsqrt(D), k.n);
  const NormSplit A = norm_split_mul(gamma, r);
  const NormSplit B = norm_split_sub(norm_split_mul(mean, A), beta);
  *o0 = static_cast<uint16_t>(B.m);
  *o1 = static_cast<uint16_t>(B.s);
  *o2 = static_cast<uint16_t>(A.m);
  *o3 = static_cast<uint16_t>(A.s);
}

}  // namespace

ZP_API NormSplit norm_split_of_float(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const int32_t E = int32_t((bits >> 23) & 0xFF), f = int32_t(bits & 0x7FFFFF);
  const int64_t mag = (int64_t{1} << 30) + int64_t{f} * 128;
  int64_t m = ((bits >> 31) ? -mag : mag) + 32768;
  m >>= 16;  // arithmetic: floor
  int32_t s = 126 - E;
  // A fraction that rounds up to 2^15 carries into the shift.
  if (m == 32768) {
    m = 16384;
    s -= 1;
  }
  return {static_cast<int16_t>(m), sat16(s)};
}

ZP_API NormSplit norm_split_of_u64(uint64_t x) {
  if (x == 0) return {0, -63};
  const int msb = 63 - __builtin_clzll(x);
  const int k = 62 - msb;  // left shift that brings the leading one to bit 62
  const uint64_t y = k >= 0 ? x << k : x >> -k;
  return {static_cast<int16_t>(y >> 48), sat16(k - 63)};
}

ZP_API NormSplit norm_split_mul(NormSplit a, NormSplit b) {
  const int64_t p = (2 * int64_t{a.m} * b.m + 32768) >> 16;
  return normalize(p > 32767 ? 32767 : p < -32768 ? -32768 : int32_t(p), int32_t{a.s} + b.s);
}

ZP_API NormSplit norm_split_sub(NormSplit a, NormSplit b) {
  const Aligned t = align_nonzero(a, b);
  return normalize((t.ma - t.mb) >> 1, t.s - 1);
}

ZP_API NormSplit norm_split_rsqrt(NormSplit v) {
  int32_t m = v.m, s = v.s;
  if (m <= 0) {
    m = 16384;
    s = 29;
  }
  const NormSplit nv = normalize(m, s);
  m = nv.m;
  s = nv.s;
  int32_t r = kSeed[(m >> 10) & 15];
  if (s & 1) r = (2 * r * kHalfRoot2 + 32768) >> 16;
  return normalize(r, ((-s) >> 1) - 1);
}

ZP_API int32_t precalc_norm_stats_contig(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                         const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                         const uint16_t* d, float eps, int32_t p0, int32_t p1, int32_t p2,
                                         int32_t p3) {
  if (p0 <= 0) return 0;
  const Consts k = consts_of(p1, p3, eps);
  const uint64_t run = p3 > 0 ? uint64_t(p3) : 0, slab = uint64_t{p1 > 0 ? uint32_t(p1) : 0u} * (p2 > 0 ? p2 : 0) * run;
  for (int32_t t = 0; t < p0; ++t)
    for (int32_t g = 0; g < p2; ++g) {
      const uint64_t at = uint64_t(t) * slab + uint64_t(g) * run;
      uint32_t S = 0;
      uint64_t Q = 0;
      for (int32_t i = 0; i < p1; ++i) {
        const uint8_t* r = x + at + uint64_t(i) * (uint64_t(p2) * run);
        for (uint64_t j = 0; j < run; ++j) {
          S += r[j];
          Q += uint32_t{r[j]} * r[j];
        }
      }
      const uint64_t o = uint64_t(t) * uint64_t(p2) + uint64_t(g);
      factors(k, S, Q, from_word(a[at], b[at]), from_word(c[at], d[at]), out0 + o, out1 + o, out2 + o, out3 + o);
    }
  return 0;
}

ZP_API int32_t precalc_norm_stats_lanes(uint16_t* out0, uint16_t* out1, uint16_t* out2, uint16_t* out3,
                                        const uint8_t* x, const uint16_t* a, const uint16_t* b, const uint16_t* c,
                                        const uint16_t* d, float eps, int32_t p1, int32_t p2, int32_t p3,
                                        int32_t p4) {
  if (p2 <= 0 || p1 <= 0 || p4 <= 0) return 0;
  const Consts k = consts_of(p1, p3, eps);
  const uint64_t C = uint64_t(p4), R = p3 > 0 ? uint64_t(p3) : 0, G = uint64_t(p2);
  for (uint64_t g = 0; g < G; ++g)
    // Blocks of 32 channels, then the rest.
    for (uint64_t c0 = 0; c0 < C; c0 += 32) {
      const uint64_t nc = C - c0 < 32 ? C - c0 : 32;
      uint32_t S[32] = {};
      uint64_t Q[32] = {};
      for (uint64_t i = 0; i < uint64_t(p1); ++i)
        for (uint64_t r = 0; r < R; ++r) {
          const uint8_t* row = x + g * C * R + c0 + i * C * R * G + r * C;
          for (uint64_t j = 0; j < nc; ++j) {
            S[j] += row[j];
            Q[j] += uint32_t{row[j]} * row[j];
          }
        }
      // The parameters of the last pass.
      const uint64_t pat = c0 + C * R * (g + (uint64_t(p1) - 1) * G);
      for (uint64_t j = 0; j < nc; ++j) {
        const uint64_t o = g * C + c0 + j, q = pat + j;
        factors(k, S[j], Q[j], from_word(a[q], b[q]), from_word(c[q], d[q]), out0 + o, out1 + o, out2 + o, out3 + o);
      }
    }
  return 0;
}
