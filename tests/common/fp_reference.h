#pragma once
// A plain reference for binary floating-point formats, independent of the
// code under test: values are decoded to exact integers times powers of two,
// combined exactly in 64-bit integers and rounded once to nearest, ties to even.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "float16.h"

namespace fpref {

struct Format {
  int p;      // significand bits, hidden bit included
  int bias;
  int ebits;  // exponent bits
  constexpr int emin() const { return 1 - bias; }  // exponent of the smallest normal
  constexpr int emax() const { return (1 << ebits) - 2 - bias; }
  constexpr uint32_t sign_bit() const { return 1u << (p - 1 + ebits); }
  constexpr uint32_t inf() const { return ((1u << ebits) - 1) << (p - 1); }
  constexpr uint32_t frac_mask() const { return (1u << (p - 1)) - 1; }
};

constexpr Format kHalf{11, 15, 5};
constexpr Format kBrain{8, 127, 8};
constexpr Format kSingle{24, 127, 8};
constexpr Format kDouble{53, 1023, 11};  // decode only

inline bool is_nan(Format f, uint64_t bits) {
  uint64_t mag = bits & (uint64_t(f.sign_bit()) - 1);
  return mag > f.inf();
}
inline bool is_inf(Format f, uint64_t bits) {
  return (bits & (uint64_t(f.sign_bit()) - 1)) == f.inf();
}

// A finite value (-1)^neg * m * 2^e.
struct Exact {
  bool neg;
  uint64_t m;
  int e;
};

inline Exact decode(Format f, uint64_t bits) {
  int fb = f.p - 1;
  uint64_t frac = bits & ((uint64_t(1) << fb) - 1);
  int field = int((bits >> fb) & ((1u << f.ebits) - 1));
  bool neg = (bits >> (fb + f.ebits)) & 1;
  if (field == 0) return {neg, frac, f.emin() - fb};
  return {neg, frac | (uint64_t(1) << fb), field - f.bias - fb};
}

inline Exact decode_double(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return decode(kDouble, b);
}

inline double to_double(Exact x) { return (x.neg ? -1.0 : 1.0) * std::ldexp(double(x.m), x.e); }

inline int bitlen(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Rounds (-1)^neg * num / den * 2^e (num > 0) to format f; returns its bits.
inline uint32_t round_to(Format f, bool neg, uint64_t num, uint64_t den, int e) {
  if (num == 0 || den == 0 || bitlen(den) > 62) std::abort();
  uint32_t sign = neg ? f.sign_bit() : 0;
  int l = bitlen(num) - bitlen(den);  // floor(log2(num / den)) is l or l - 1
  bool below = l >= 0 ? num < (den << l) : (num << -l) < den;
  if (below) --l;
  int x = l + e;  // 2^x <= value < 2^(x+1)
  if (x > f.emax()) return sign | f.inf();
  if (x < f.emin() - f.p - 1) return sign;  // below half the smallest subnormal
  int q = std::max(x, f.emin()) - (f.p - 1);  // the format's quantum at this value
  int s = e - q;
  uint64_t n_num = num, n_den = den;
  if (s >= 0) {
    if (bitlen(n_num) + s > 63) std::abort();
    n_num <<= s;
  } else {
    if (bitlen(n_den) - s > 62) std::abort();
    n_den <<= -s;
  }
  uint64_t n = n_num / n_den, r = n_num % n_den;
  if (2 * r > n_den || (2 * r == n_den && (n & 1))) ++n;
  int64_t bits = (int64_t(q + f.p - 1 + f.bias - 1) << (f.p - 1)) + int64_t(n);
  if (bits >= int64_t(f.inf())) return sign | f.inf();
  return sign | uint32_t(bits);
}

inline uint32_t round_exact(Format f, Exact x) { return x.m == 0 ? (x.neg ? f.sign_bit() : 0) : round_to(f, x.neg, x.m, 1, x.e); }

// The exact sum of two finite values; nullopt when it is exactly zero.
inline std::optional<Exact> exact_sum(Exact a, Exact b) {
  if (a.m == 0 && b.m == 0) return std::nullopt;
  if (a.m == 0) return b;
  if (b.m == 0) return a;
  if (a.e < b.e) std::swap(a, b);
  int gap = a.e - b.e;
  if (gap > 40) {
    // b lies far below every rounding boundary near a (for targets up to 24
    // bits and operands up to 11): a smaller stand-in on the same side rounds alike.
    if (bitlen(a.m) > 11) std::abort();
    b.m = 1;
    gap = 40;
  }
  uint64_t big = a.m << gap;
  uint64_t small = b.m;
  if (a.neg == b.neg) return Exact{a.neg, big + small, a.e - gap};
  if (big == small) return std::nullopt;
  if (big > small) return Exact{a.neg, big - small, a.e - gap};
  return Exact{b.neg, small - big, a.e - gap};
}

// Correctly rounded a * b and a / b of finite values, both non-zero.
inline uint32_t round_product(Format f, Exact a, Exact b) {
  return round_to(f, a.neg != b.neg, a.m * b.m, 1, a.e + b.e);
}
inline uint32_t round_quotient(Format f, Exact a, Exact b) {
  return round_to(f, a.neg != b.neg, a.m, b.m, a.e - b.e);
}

// Floor, trunc and ceil of every 16-bit pattern of T against the C library on
// the exact value; infinities and NaNs come back unchanged.
template <typename T>
void check_floor_trunc_ceil(Format f) {
  using Math = ormnn_fp_priv::cmath_funcs<T>;
  for (uint32_t x = 0; x < 0x10000; ++x) {
    T v = T::from_bits(uint16_t(x));
    uint16_t got[3] = {Math::template fl_tr_ce_inner<-1>(v).bits(), Math::template fl_tr_ce_inner<0>(v).bits(),
                       Math::template fl_tr_ce_inner<1>(v).bits()};
    if (is_nan(f, x) || is_inf(f, x)) {
      for (uint16_t g : got) ASSERT_EQ(g, x) << std::hex << x;
      continue;
    }
    double d = to_double(decode(f, x));
    double want[3] = {std::floor(d), std::trunc(d), std::ceil(d)};
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(got[i], uint16_t(round_exact(f, decode_double(want[i])))) << std::hex << x << " variant " << i - 1;
  }
}

}  // namespace fpref
