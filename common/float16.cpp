// Float16 arithmetic on the bit patterns, integers only: these results are the
// library's interface and must not depend on the host's floating-point unit.
#include "float16.h"

namespace {

constexpr uint32_t kInf = 0x7C00;
constexpr uint32_t kNaN = 0x7C01;  // result of an invalid operation
constexpr uint32_t kQuiet = 0x0200;

inline int clz32(uint32_t v) { return __builtin_clz(v); }

inline Float16 f16(uint32_t bits) { return Float16::from_bits(uint16_t(bits)); }

using fp16_bits::round_shift_even;

// An 11-bit significand (hidden bit at bit 10) and its exponent field, for a
// non-zero finite magnitude; subnormals are normalised below exponent 1.
struct Normalised {
  int exp;
  uint32_t sig;
};

inline Normalised normalise(uint32_t mag) {
  if (mag > 0x3FF) return {int(mag >> 10), (mag & 0x3FF) | 0x400};
  int c = clz32(mag);
  return {22 - c, mag << (c - 21)};
}

}  // namespace

Float16 operator+(Float16 a, Float16 b) noexcept {
  uint32_t x = a.bits(), y = b.bits();
  uint32_t ma = x & 0x7FFF, mb = y & 0x7FFF;
  bool b_bigger = mb > ma;
  uint32_t max = b_bigger ? mb : ma, min = b_bigger ? ma : mb;
  uint32_t s = (b_bigger ? y : x) & 0x8000;
  bool diff = ((x ^ y) & 0x8000) != 0;

  if (max > 0x7BFF) {
    if (max == kInf && min == kInf && diff) return f16(s | kNaN);
    if (max == kInf) return f16(s | kInf);
    return f16(s | max | kQuiet);
  }
  if (max <= 0x3FF) {  // both zero or subnormal: the sum is exact
    uint32_t r = diff ? max - min : max + min;
    return f16(r == 0 ? 0 : s | r);
  }
  if (min == 0) return f16(s | max);
  int d = int(max >> 10) - int(min >> 10);
  if (d > 11) return f16(s | max);

  uint32_t big = ((max & 0x3FF) << 14) | (1u << 24);
  uint32_t small = (min & 0x3FF) << 15;
  if (min > 0x3FF) {
    small |= 1u << 25;
    d += 1;
  }
  small >>= d;  // no set bit is lost: small's lowest bit is at least 15 - 12
  uint32_t sum = diff ? big - small : big + small;
  if (sum == 0) return f16(0);

  int c = clz32(sum);
  int emax = int(max >> 10);
  int e = emax - c;
  if (e > 23) return f16(s | kInf);
  if (e <= -7) return f16(s | (sum >> (15 - emax)));  // subnormal, exact
  return f16(s | uint32_t(e * 1024 + int(round_shift_even(sum, 21 - c)) + 0x1800));
}

Float16 operator*(Float16 a, Float16 b) noexcept {
  uint32_t x = a.bits(), y = b.bits();
  uint32_t s = (x ^ y) & 0x8000;
  uint32_t ma = x & 0x7FFF, mb = y & 0x7FFF;
  uint32_t max = ma > mb ? ma : mb, min = ma > mb ? mb : ma;

  if (max > 0x7BFF) {
    if (max == kInf) return f16(s | (min == 0 ? kNaN : kInf));
    return f16(s | max | kQuiet);
  }
  // A zero, or a subnormal times a value below 2^-11, is below 2^-25.
  if (min == 0 || (min <= 0x3FF && max <= 0xFFF)) return f16(s);

  Normalised p = normalise(min), q = normalise(max);
  uint32_t prod = p.sig * q.sig;
  int e;
  if (prod > 0x1FFFFF) {
    e = -15;
  } else {
    prod <<= 1;
    e = -16;
  }
  e += p.exp + q.exp;

  if (e >= 0) {
    if (e > 29) return f16(s | kInf);
    uint32_t r = prod + 0x400;
    uint32_t m = r >> 11;
    if ((r & 0x7FF) == 0) m &= ~1u;  // exact tie: to even
    return f16(s | (m + (uint32_t(e) << 10)));
  }
  if (e >= -11) return f16(s | round_shift_even(prod, 11 - e));
  return f16(s);
}

Float16 operator/(Float16 a, Float16 b) noexcept {
  uint32_t x = a.bits(), y = b.bits();
  uint32_t s = (x ^ y) & 0x8000;
  uint32_t ma = x & 0x7FFF, mb = y & 0x7FFF;
  uint32_t max = ma > mb ? ma : mb;

  if (max > 0x7BFF) {
    if (max == kInf) {
      if (ma == kInf && mb == kInf) return f16(s | kNaN);
      return f16(ma == kInf ? s | kInf : s);
    }
    return f16(s | max | kQuiet);
  }
  if (ma == 0 || mb == 0) {
    if (mb != 0) return f16(s);
    return f16(s | (ma == 0 ? kNaN : kInf));
  }

  Normalised n = normalise(ma), d = normalise(mb);
  bool below = n.sig < d.sig;
  int e = n.exp - d.exp - (below ? 1 : 0);
  if (e >= 16) return f16(s | kInf);
  if (e <= -26) return f16(s);

  uint32_t num = (below ? 2 * n.sig : n.sig) << 11;
  uint32_t q = num / d.sig;  // 12 bits: 2^11 <= q < 2^12
  bool exact = q * d.sig == num;
  if (e <= -15) {  // subnormal result
    int k = -13 - e;
    q = q + ((1u << k) >> 1) - ((exact && ((q >> k) & 1) == 0) ? 1 : 0);
    return f16(s | (q >> k));
  }
  // A 12-bit quotient is never an exact tie, so rounding half up is to nearest.
  return f16(s | uint32_t(e * 1024 + int((q + 1) >> 1) + 14336));
}
