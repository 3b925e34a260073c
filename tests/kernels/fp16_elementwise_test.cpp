#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/include/float16.h"
#include "tests/support/graph_fuzz.h"
#include "fp16_elementwise.h"
#include "tests/kernels/canary.h"
#include "tests/kernels/crouton_fixture.h"

namespace fp16_elementwise_test {
namespace {

using kernels_test::Crouton;

// ---- Exact half-precision reference ------------------------------------------------

bool isnan_h(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }
double decode(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? INFINITY : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}
// The value of every pattern, decoded once (exponent 31 reads as infinity).
double value_of(uint16_t h) {
  static const std::vector<double> values = [] {
    std::vector<double> v(65536);
    for (uint32_t i = 0; i < 65536; ++i) v[i] = decode(uint16_t(i));
    return v;
  }();
  return values[h];
}
// Rounds x to the nearest half, ties to the even pattern, by searching the
// ordered positive patterns.
uint16_t round_half(double x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(x);
  if (a >= 65520.0) return sign | 0x7C00;
  uint32_t lo = 0, hi = 0x7BFF;
  while (lo < hi) {  // largest pattern with value <= a
    const uint32_t mid = (lo + hi + 1) / 2;
    if (value_of(uint16_t(mid)) <= a)
      lo = mid;
    else
      hi = mid - 1;
  }
  const double below = value_of(uint16_t(lo)), above = lo == 0x7BFF ? 65536.0 : value_of(uint16_t(lo + 1));
  uint32_t pick;
  if (a - below < above - a)
    pick = lo;
  else if (a - below > above - a)
    pick = lo + 1;
  else
    pick = (lo % 2 == 0) ? lo : lo + 1;
  return uint16_t(sign | pick);
}
uint16_t nan_rule(uint16_t a, uint16_t b) { return isnan_h(a) ? a | 0x200 : isnan_h(b) ? b | 0x200 : 0x7E00; }
uint16_t ex_add(uint16_t a, uint16_t b) {
  const double r = value_of(a) + value_of(b);
  return (isnan_h(a) || isnan_h(b) || std::isnan(r)) ? nan_rule(a, b) : round_half(r);
}
uint16_t ex_sub(uint16_t a, uint16_t b) {
  const double r = value_of(a) - value_of(b);
  return (isnan_h(a) || isnan_h(b) || std::isnan(r)) ? nan_rule(a, b) : round_half(r);
}
uint16_t ex_mul(uint16_t a, uint16_t b) {
  const double r = value_of(a) * value_of(b);
  return (isnan_h(a) || isnan_h(b) || std::isnan(r)) ? nan_rule(a, b) : round_half(r);
}
double num(uint16_t h) { return isnan_h(h) ? NAN : value_of(h); }
uint16_t ex_max(uint16_t a, uint16_t b) { return num(a) > num(b) ? a : b; }
uint16_t ex_min(uint16_t a, uint16_t b) { return num(a) < num(b) ? a : b; }

// A sample of the second operand: zeros, subnormals, normals, extremes,
// infinities and NaNs.
const uint16_t kSample[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x83FF, 0x0400, 0x8400, 0x3C00, 0xBC00,
                            0x3C01, 0x3BFF, 0x4200, 0xC200, 0x4600, 0x3555, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00,
                            0x7E00, 0xFE00, 0x7C01, 0x7D55, 0x1400, 0x9400, 0x6000, 0x0200, 0x5A3C, 0xC8E1};

// All 65536 patterns in 64 blocks.
struct AllPatterns {
  std::vector<uint16_t> a, b, out;
  std::vector<const uint16_t*> ta, tb;
  std::vector<uint16_t*> to;
  AllPatterns() : a(65536), b(65536), out(65536) {
    for (uint32_t i = 0; i < 65536; ++i) a[i] = uint16_t(i);
    for (uint32_t k = 0; k < 64; ++k) {
      ta.push_back(a.data() + 1024 * k);
      tb.push_back(b.data() + 1024 * k);
      to.push_back(out.data() + 1024 * k);
    }
  }
  void fill_b(uint16_t v) { std::fill(b.begin(), b.end(), v); }
};

template <typename Ref>
void expect_all(const AllPatterns& p, Ref ref, const char* what, uint16_t other) {
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint16_t want = ref(p.a[i], p.b[i]);
    ASSERT_EQ(p.out[i], want) << what << " of " << std::hex << i << " and " << other;
  }
}

TEST(Fp16Elementwise, AddSubtractOverAllPatterns) {
  AllPatterns p;
  for (uint16_t s : kSample) {
    p.fill_b(s);
    addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0xBC00);
    expect_all(p, ex_add, "a + b", s);
    addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0x3C00);
    expect_all(p, ex_sub, "a - b", s);
  }
  // The operand order: all patterns as b.
  std::swap(p.a, p.b);
  for (uint32_t k = 0; k < 64; ++k) p.ta[k] = p.a.data() + 1024 * k, p.tb[k] = p.b.data() + 1024 * k;
  for (uint16_t s : kSample) {
    std::fill(p.a.begin(), p.a.end(), s);
    addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0x3C00);
    expect_all(p, ex_sub, "a - b (b varies)", s);
  }
}

TEST(Fp16Elementwise, OnlyMinusOneAdds) {
  AllPatterns p;
  p.fill_b(0x3C00);
  for (uint32_t k : {0x4000u, 0x0000u, 0x3C00u, 0x3800u, 0xBC01u, 0xC000u, 0x7E00u, 0xFFFF3C00u}) {
    addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, k);
    expect_all(p, ex_sub, "addsub with k other than -1", uint16_t(k));
    addsub_relu_fp16_crouton_v81(p.to.data(), p.ta.data(), p.tb.data(), 64, k);
    expect_all(p, [](uint16_t a, uint16_t b) { return ex_max(ex_sub(a, b), 0); }, "v81 relu subtract", uint16_t(k));
  }
  // Only the low 16 bits of k count.
  addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0x1234BC00u);
  expect_all(p, ex_add, "addsub with k = -1.0", 0xBC00);
}

TEST(Fp16Elementwise, ReluForms) {
  AllPatterns p;
  for (uint16_t s : kSample) {
    p.fill_b(s);
    addsub_relu_fp16_crouton_v81(p.to.data(), p.ta.data(), p.tb.data(), 64, 0xBC00);
    expect_all(p, [](uint16_t a, uint16_t b) { return ex_max(ex_add(a, b), 0); }, "v81 relu add", s);
    // The single-precision form with k = -1 and 1: once rounded as well.
    addsub_relu_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0xBC00);
    expect_all(p, [](uint16_t a, uint16_t b) { return ex_max(ex_add(a, b), 0); }, "relu add", s);
    addsub_relu_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0x3C00);
    expect_all(p, [](uint16_t a, uint16_t b) { return ex_max(ex_sub(a, b), 0); }, "relu subtract", s);
  }
  // Any other k multiplies in single precision: a - 2b, a - 0.5b.
  for (uint16_t k : {uint16_t(0x4000), uint16_t(0x3800), uint16_t(0xC100)}) {
    p.fill_b(0x3E00);  // 1.5
    addsub_relu_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, k);
    for (uint32_t i = 0; i < 65536; ++i) {
      const float d = float(num(p.a[i])) - 1.5f * float(value_of(k));
      const uint16_t want = d > 0 ? round_half(double(d)) : 0;
      ASSERT_EQ(p.out[i], want) << std::hex << i << " k " << k;
    }
  }
}

TEST(Fp16Elementwise, MultiplyOverAllPatterns) {
  AllPatterns p;
  for (uint16_t s : kSample) {
    p.fill_b(s);
    mul_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64);
    expect_all(p, ex_mul, "a * b", s);
  }
}

TEST(Fp16Elementwise, HardSwishOverAllPatterns) {
  AllPatterns p;
  hard_swish_fp16_block(p.to.data(), p.ta.data(), 64);
  expect_all(
      p,
      [](uint16_t x, uint16_t) {
        const uint16_t gate = ex_min(ex_max(ex_add(x, 0x4200), 0), 0x4600);
        return ex_mul(ex_mul(x, 0x3155), gate);
      },
      "hard swish", 0);
  EXPECT_EQ(value_of(p.out[0xC200]), 0.0) << "hard swish of -3";
  EXPECT_EQ(p.out[0x4200], 0x4200) << "hard swish of 3";
  EXPECT_EQ(p.out[0x4600], 0x4600) << "hard swish of 6";
  EXPECT_EQ(value_of(p.out[0xC500]), 0.0) << "hard swish of -5: gate 0";
}

TEST(Fp16Elementwise, PreluScalarAndClampOverAllPatterns) {
  AllPatterns p;
  for (uint16_t al : {uint16_t(0x3400), uint16_t(0xC000), uint16_t(0x0000), uint16_t(0x0001), uint16_t(0x7C00),
                      uint16_t(0x7E00)}) {
    prelu_crouton_scalar_fp16_block(p.to.data(), p.ta.data(), 64, 0xABCD0000u | al);
    expect_all(p, [al](uint16_t x, uint16_t) { return num(x) > 0 ? x : ex_mul(x, al); }, "prelu", al);
  }
  // x = 0 takes the slope path: +0 times a negative slope is -0.
  prelu_crouton_scalar_fp16_block(p.to.data(), p.ta.data(), 64, 0xC000);
  EXPECT_EQ(p.out[0x0000], 0x8000);
  const uint32_t bounds[] = {0x46000000u, 0x3C00BC00u, 0x7C00FC00u, 0x3C004000u /* lower 2 > upper 1 */,
                             0x00008000u};
  for (uint32_t b : bounds) {
    relu_minmax_fp16_block(p.to.data(), p.ta.data(), 64, b);
    const uint16_t lo = uint16_t(b), hi = uint16_t(b >> 16);
    expect_all(p, [lo, hi](uint16_t x, uint16_t) { return ex_min(ex_max(x, lo), hi); }, "clamp", uint16_t(b));
  }
  relu_minmax_fp16_block(p.to.data(), p.ta.data(), 64, 0x3C004000u);
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(p.out[i], 0x3C00) << "lower above upper gives upper";
}

TEST(Fp16Elementwise, PreluPerChannelWritesEveryBlockElement) {
  std::mt19937 rng(3);
  for (uint32_t d : {1u, 32u, 40u, 64u})
    for (uint32_t w : {1u, 4u, 9u}) {
      const uint32_t h = 11;
      Crouton in(2, 1, h, w, d, 50 + d), out(2, 1, h, w, d, 60 + w);
      std::vector<uint16_t> slopes(d);  // exactly the depth's length
      for (auto& s : slopes) s = uint16_t(rng() % 2 ? rng() & 0xBFFF : 0x3400);
      const uint32_t chunks = (d + 31) / 32;
      for (uint32_t r = 0; r < in.rows_padded(); ++r)
        for (uint32_t c = 0; c < in.cols_padded(); ++c)
          for (uint32_t k = 0; k < chunks * 32; ++k) {
            const uint16_t x = in.get<uint16_t>(0, r, c, k);
            const uint16_t al = k < d ? slopes[k] : 0;
            out.expect<uint16_t>(0, r, c, k, num(x) > 0 ? x : ex_mul(x, al));
          }
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      prelu_crouton_d(&od, &id, slopes.data());
      EXPECT_CROUTON_OK(out, "d=" << d << " w=" << w);
    }
}

// ---- The add's lanes against the scalar form they replaced ---------------------

// The per-element body the kernel had: both operands widened through Float16 to
// double, the exact sum narrowed on the double's bits.
namespace scalar_form {
double widen(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
uint16_t narrow(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  const uint16_t sign = static_cast<uint16_t>((b >> 48) & 0x8000);
  const int32_t e = static_cast<int32_t>((b >> 52) & 0x7FF);
  const uint64_t mant = b & ((uint64_t{1} << 52) - 1);
  if (e >= 1023 + 16) return sign | 0x7C00;
  if (e < 1023 - 25) return sign;
  uint32_t h, shift;
  uint64_t m;
  if (e >= 1023 - 14) {
    m = mant;
    shift = 42;
    h = static_cast<uint32_t>(e - 1023 + 15) << 10;
  } else {
    m = mant | (uint64_t{1} << 52);
    shift = static_cast<uint32_t>(1051 - e);
    h = 0;
  }
  h += static_cast<uint32_t>(m >> shift);
  const uint64_t rem = m & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}
uint16_t add(uint16_t a, uint16_t b) {
  const double r = widen(a) + widen(b);
  return std::isnan(r) ? nan_rule(a, b) : narrow(r);
}
uint16_t sub(uint16_t a, uint16_t b) {
  const double r = widen(a) - widen(b);
  return std::isnan(r) ? nan_rule(a, b) : narrow(r);
}
uint16_t mul(uint16_t a, uint16_t b) {
  const double r = widen(a) * widen(b);
  return std::isnan(r) ? nan_rule(a, b) : narrow(r);
}
float widen_f(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
uint16_t relu(uint16_t x) { return widen_f(x) > widen_f(0) ? x : 0; }
// The single-precision ReLU form: a x 1 - b x k, then to half where above 0.
uint16_t sub_times_k_relu(uint16_t a, uint16_t b, uint16_t k) {
  const float d = widen_f(a) * 1.0f - widen_f(b) * widen_f(k);
  return d > 0.0f ? Float16(d).bits() : uint16_t{0};
}
// The one-input bodies the block kernels had: max and min by float
// comparison, the arithmetic through double.
uint16_t max(uint16_t a, uint16_t b) { return widen_f(a) > widen_f(b) ? a : b; }
uint16_t min(uint16_t a, uint16_t b) { return widen_f(a) < widen_f(b) ? a : b; }
uint16_t hard_swish(uint16_t x) {
  const uint16_t gate = min(max(add(x, 0x4200), 0), 0x4600);
  return mul(mul(x, 0x3155), gate);
}
uint16_t prelu(uint16_t x, uint16_t al) { return widen_f(x) > 0.0f ? x : mul(x, al); }
uint16_t clamp(uint16_t x, uint16_t lo, uint16_t hi) { return min(max(x, lo), hi); }
}  // namespace scalar_form

// Operands of every class: zeros, subnormals (smallest, largest, a middle
// one), the smallest normal, ones, the largest finite, infinities, quiet and
// signalling NaNs with payloads, each with both signs.
std::vector<uint16_t> boundary_patterns() {
  const uint16_t mags[] = {0x0000, 0x0001, 0x0002, 0x0155, 0x03FF, 0x0400, 0x0401, 0x07FF, 0x0800, 0x1000,
                           0x1400, 0x3BFF, 0x3C00, 0x3C01, 0x3FFF, 0x4000, 0x5BFF, 0x7800, 0x7BFE, 0x7BFF,
                           0x7C00, 0x7C01, 0x7D55, 0x7DFF, 0x7E00, 0x7E01, 0x7FFF, 0x6400, 0x6401, 0x0C00};
  std::vector<uint16_t> v;
  for (uint16_t m : mags) v.push_back(m), v.push_back(uint16_t(m | 0x8000));
  return v;
}

using BlockKernel = void (*)(uint16_t* const*, const uint16_t* const*, const uint16_t* const*, int32_t, uint32_t);
void mul_kernel(uint16_t* const* o, const uint16_t* const* a, const uint16_t* const* b, int32_t n, uint32_t) {
  mul_fp16_crouton(o, a, b, n);
}

// Runs the kernel over pairs laid out in blocks (a tail of the last block
// filled with zeros); out may be a's storage.
std::vector<uint16_t> run_pairs(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, uint32_t k,
                                bool in_place, BlockKernel kernel = addsub_fp16_crouton) {
  const size_t n = a.size(), nb = (n + 1023) / 1024;
  std::vector<uint16_t> xa(nb * 1024, 0), xb(nb * 1024, 0), xo(nb * 1024, 0x5A5A);
  std::copy(a.begin(), a.end(), xa.begin());
  std::copy(b.begin(), b.end(), xb.begin());
  std::vector<const uint16_t*> ta, tb;
  std::vector<uint16_t*> to;
  for (size_t i = 0; i < nb; ++i) {
    ta.push_back(xa.data() + 1024 * i);
    tb.push_back(xb.data() + 1024 * i);
    to.push_back((in_place ? xa.data() : xo.data()) + 1024 * i);
  }
  kernel(to.data(), ta.data(), tb.data(), int32_t(nb), k);
  const std::vector<uint16_t>& r = in_place ? xa : xo;
  return std::vector<uint16_t>(r.begin(), r.begin() + long(n));
}

TEST(Fp16Elementwise, AddSubtractBoundaryTable) {
  const std::vector<uint16_t> v = boundary_patterns();
  std::vector<uint16_t> a, b;
  for (uint16_t x : v)
    for (uint16_t y : v) a.push_back(x), b.push_back(y);
  // Ties at every exponent: x plus half its last place, for x with an even and
  // an odd last bit and with all fraction bits set (the carry reaches the
  // exponent, at 30 infinity); the same place just above and below the tie.
  // From exponent 2: half the last place of exponent 1 is 2^-25, no half.
  for (uint16_t e = 2; e <= 30; ++e)
    for (uint16_t m : {uint16_t(0x000), uint16_t(0x001), uint16_t(0x2AA), uint16_t(0x3FE), uint16_t(0x3FF)}) {
      const uint16_t x = uint16_t(e << 10 | m);
      // Half the last place, 2^(e - 26): exponent field e - 11, or a subnormal.
      const int hf = int(e) - 11;
      const uint16_t h = hf >= 1 ? uint16_t(hf << 10) : uint16_t(1u << (hf + 9));
      for (uint16_t y : {h, uint16_t(h + 1), uint16_t(h - 1)})
        for (uint16_t s : {uint16_t(0), uint16_t(0x8000)}) {
          a.push_back(uint16_t(x | s)), b.push_back(uint16_t(y | s));
          b.push_back(uint16_t(x | s)), a.push_back(uint16_t(y | s));
          a.push_back(uint16_t(x | s)), b.push_back(uint16_t(y | (s ^ 0x8000)));
        }
    }
  // Sums past the largest finite: 65504 + 16 ties to infinity, + 15.99 does not.
  for (uint16_t y : {uint16_t(0x4C00), uint16_t(0x4BFF), uint16_t(0x7BFF), uint16_t(0x5000)})
    a.push_back(0x7BFF), b.push_back(y), a.push_back(0xFBFF), b.push_back(uint16_t(y | 0x8000));
  for (bool in_place : {false, true}) {
    const std::vector<uint16_t> sum = run_pairs(a, b, 0xBC00, in_place), dif = run_pairs(a, b, 0x3C00, in_place);
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(sum[i], ex_add(a[i], b[i])) << std::hex << a[i] << " + " << b[i] << " in place " << in_place;
      ASSERT_EQ(sum[i], scalar_form::add(a[i], b[i])) << std::hex << a[i] << " + " << b[i];
      ASSERT_EQ(dif[i], ex_sub(a[i], b[i])) << std::hex << a[i] << " - " << b[i] << " in place " << in_place;
      ASSERT_EQ(dif[i], scalar_form::sub(a[i], b[i])) << std::hex << a[i] << " - " << b[i];
    }
  }
  // A few written out.
  const struct {
    uint16_t a, b, sum, dif;
  } cases[] = {
      {0x3C00, 0x1000, 0x3C00, 0x3BFF},  // 1 + 2^-11 ties to 1; 1 - 2^-11 is exact
      {0x3C01, 0x1000, 0x3C02, 0x3C00},  // odd last bit: the tie goes up
      {0x3FFF, 0x1000, 0x4000, 0x3FFE},  // the tie carries into the exponent; below, it goes to even
      {0x3FFF, 0x1400, 0x4000, 0x3FFE},  // exact
      {0x7BFF, 0x4C00, 0x7C00, 0x7BFE},  // 65504 + 16 = 65520: infinity
      {0x7BFF, 0x4BFF, 0x7BFF, 0x7BFF},
      {0x0000, 0x8000, 0x0000, 0x0000},  // +0 + -0 = +0, +0 - -0 = +0
      {0x8000, 0x8000, 0x8000, 0x0000},  // -0 + -0 = -0
      {0x8000, 0x0000, 0x0000, 0x8000},  // -0 - +0 = -0
      {0x3C00, 0xBC00, 0x0000, 0x4000},  // x + -x = +0
      {0x0001, 0x0001, 0x0002, 0x0000},  // subnormals exact
      {0x0400, 0x8001, 0x03FF, 0x0401},  // across the smallest normal
      {0x7C00, 0xFC00, 0x7E00, 0x7C00},  // inf - inf is the default NaN
      {0x7C00, 0x7C00, 0x7C00, 0x7E00},
      {0x7C01, 0x7E05, 0x7E01, 0x7E01},  // the first NaN, quieted
      {0x3C00, 0xFD55, 0xFF55, 0xFF55},  // a NaN second operand keeps its sign and payload
      {0x7C00, 0x7D00, 0x7F00, 0x7F00},
  };
  std::vector<uint16_t> ca, cb;
  for (const auto& c : cases) ca.push_back(c.a), cb.push_back(c.b);
  const std::vector<uint16_t> sum = run_pairs(ca, cb, 0xBC00, false), dif = run_pairs(ca, cb, 0x3C00, false);
  for (size_t i = 0; i < ca.size(); ++i) {
    EXPECT_EQ(sum[i], cases[i].sum) << std::hex << ca[i] << " + " << cb[i];
    EXPECT_EQ(dif[i], cases[i].dif) << std::hex << ca[i] << " - " << cb[i];
  }
}

// With subnormal singles flushed or read as zero the kernel takes its other
// form: every pattern against the sample, both orders, the same bits.
TEST(Fp16Elementwise, AddSubtractWithSubnormalSinglesFlushed) {
  AllPatterns p;
  std::vector<uint16_t> want_sum(65536), want_dif(65536), want_rev(65536);
  const unsigned csr = _mm_getcsr();
  for (unsigned mode : {0x8000u, 0x0040u, 0x8040u})
    for (uint16_t s : kSample) {
      for (uint32_t i = 0; i < 65536; ++i) {
        want_sum[i] = ex_add(uint16_t(i), s);
        want_dif[i] = ex_sub(uint16_t(i), s);
        want_rev[i] = ex_sub(s, uint16_t(i));
      }
      p.fill_b(s);
      _mm_setcsr(csr | mode);
      addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0xBC00);
      _mm_setcsr(csr);
      ASSERT_EQ(p.out, want_sum) << "a + " << std::hex << s << " mxcsr " << mode;
      _mm_setcsr(csr | mode);
      addsub_fp16_crouton(p.to.data(), p.ta.data(), p.tb.data(), 64, 0x3C00);
      _mm_setcsr(csr);
      ASSERT_EQ(p.out, want_dif) << "a - " << std::hex << s << " mxcsr " << mode;
      _mm_setcsr(csr | mode);
      addsub_fp16_crouton(p.to.data(), p.tb.data(), p.ta.data(), 64, 0x3C00);
      _mm_setcsr(csr);
      ASSERT_EQ(p.out, want_rev) << std::hex << s << " - b, mxcsr " << mode;
    }
}

// Random blocks of random patterns, of patterns drawn from the boundary table,
// and of near-cancelling pairs, against the scalar forms bit for bit: add and
// subtract, their ReLU forms, the single-precision ReLU form and multiply.
TEST(Fp16Elementwise, LanesMatchScalarForms) {
  const uint32_t seed = zp_test::fuzz_plan(20261231u, 1).seed;
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261231u, 200).iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  const std::vector<uint16_t> v = boundary_patterns();
  for (int it = 0; it < iterations; ++it) {
    const size_t n = 1 + rng() % 3000;
    std::vector<uint16_t> a(n), b(n);
    const uint32_t pick = rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      uint16_t x = uint16_t(rng()), y = uint16_t(rng());
      if (pick == 1 || (pick == 3 && rng() % 4 == 0)) x = v[rng() % v.size()];
      if (pick == 1 || (pick == 3 && rng() % 4 == 0)) y = v[rng() % v.size()];
      if (pick == 2) y = uint16_t((x ^ (rng() % 2 ? 0x8000 : 0)) + int(rng() % 9) - 4);  // cancellation
      if (pick == 3 && rng() % 3 == 0) y = uint16_t((x & 0x8000) | std::max(0, int(x & 0x7FFF) - int(0x2C00)));
      a[i] = x, b[i] = y;
    }
    const bool in_place = rng() % 2;
    const uint32_t form = rng() % 4;
    uint32_t k = rng() % 2 ? 0xBC00 : 0x3C00;
    if (form == 2 && rng() % 2) k = rng() % 2 ? v[rng() % v.size()] : uint16_t(rng());
    std::vector<uint16_t> want(n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t x = a[i], y = b[i];
      const uint16_t s = k == 0xBC00 ? scalar_form::add(x, y) : scalar_form::sub(x, y);
      want[i] = form == 0   ? s
                : form == 1 ? scalar_form::relu(s)
                : form == 2 ? scalar_form::sub_times_k_relu(x, y, uint16_t(k))
                            : scalar_form::mul(x, y);
    }
    const BlockKernel kernels[] = {addsub_fp16_crouton, addsub_relu_fp16_crouton_v81, addsub_relu_fp16_crouton,
                                   mul_kernel};
    // The expected values are taken with the default modes; the kernel may run
    // with subnormal singles flushed or read as zero.
    const unsigned csr = _mm_getcsr(), modes[] = {0u, 0u, 0x8000u, 0x0040u, 0x8040u};
    const unsigned mode = modes[rng() % 5];
    _mm_setcsr(csr | mode);
    const std::vector<uint16_t> r = run_pairs(a, b, k, in_place, kernels[form]);
    _mm_setcsr(csr);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(r[i], want[i]) << std::hex << a[i] << ", " << b[i] << " k " << k << " form " << form << " mxcsr "
                               << mode << " iteration " << std::dec << it;
  }
}

// The lane runs' fuzz pieces: a random sign, a half of a random exponent in
// [lo, hi] and fraction, the special halves (infinities, NaNs of either sign
// and payload), and the old scalar rule over a run (k 0xBC00: add, else sub).
uint16_t random_sign(std::mt19937& rng) { return uint16_t(rng() % 2 ? 0x8000 : 0); }
uint16_t half_of_exponent(std::mt19937& rng, uint32_t lo, uint32_t hi) {
  const uint16_t sg = random_sign(rng);
  return uint16_t(sg | (lo + rng() % (hi - lo + 1)) << 10 | rng() % 1024);
}
constexpr uint16_t specials[] = {0x7C00, 0xFC00, 0x7C01, 0xFC01, 0x7D55, 0x7E00, 0xFE00, 0x7FFF, 0xFFFF, 0x7E01};
std::vector<uint16_t> scalar_addsub(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, uint32_t k,
                                    bool relu) {
  std::vector<uint16_t> want(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const uint16_t r = (k & 0xFFFF) == 0xBC00 ? scalar_form::add(a[i], b[i]) : scalar_form::sub(a[i], b[i]);
    want[i] = relu ? scalar_form::relu(r) : r;
  }
  return want;
}

// The run entries (a whole tile of lanes at once) against the scalar form:
// runs whose 16-lane groups each take one mix (small finite halves only,
// exponent 30 sums that overflow or not, ties, subnormals and zeros, infinities
// and NaNs beside finite halves, random bits), so that runs of one class and
// runs mixing the fast and the wide groups both occur; out may be either input.
TEST(Fp16Elementwise, RunLanesMatchScalarForm) {
  const uint32_t seed = zp_test::fuzz_plan(20261232u, 1).seed;
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261232u, 300).iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  const std::vector<uint16_t> v = boundary_patterns();
  auto sign = [&rng] { return random_sign(rng); };
  auto of_exponent = [&rng](uint32_t lo, uint32_t hi) { return half_of_exponent(rng, lo, hi); };
  for (int it = 0; it < iterations; ++it) {
    const size_t n = 16 * (1 + rng() % 96);
    std::vector<uint16_t> a(n), b(n);
    for (size_t g = 0; g < n; g += 16) {
      const uint32_t mix = rng() % 8;
      for (size_t i = g; i < g + 16; ++i) {
        uint16_t x = of_exponent(0, 29), y = of_exponent(0, 29);
        switch (mix) {
          case 1:  // exponent 30 beside anything up to it: overflow to infinity or not
            x = of_exponent(28, 30), y = of_exponent(24, 30);
            if (rng() % 2) y = uint16_t((y & 0x7FFF) | (x & 0x8000));
            break;
          case 2:  // ties: y half x's last place, or just either side of it
          {
            const uint32_t e = 2 + rng() % 29;
            x = uint16_t(sign() | e << 10 | rng() % 1024);
            const int hf = int(e) - 11;
            y = uint16_t((hf >= 1 ? uint16_t(hf << 10) : uint16_t(1u << (hf + 9))) + int(rng() % 3) - 1);
            y = uint16_t(y | (rng() % 2 ? x & 0x8000 : sign()));
            break;
          }
          case 3:  // subnormals and zeros, sums across the smallest normal
            x = uint16_t(sign() | rng() % 0x0800), y = uint16_t(sign() | rng() % 0x0800);
            break;
          case 4:  // infinities and NaNs beside finite halves, inf - inf
            if (rng() % 2) x = specials[rng() % 10];
            if (rng() % 2) y = specials[rng() % 10];
            if (rng() % 4 == 0) y = uint16_t(x ^ (rng() % 2 ? 0x8000 : 0));
            break;
          case 5:
            x = v[rng() % v.size()], y = v[rng() % v.size()];
            break;
          case 6:
            x = uint16_t(rng()), y = uint16_t(rng());
            break;
          default:
            break;
        }
        if (rng() % 2) std::swap(x, y);
        a[i] = x, b[i] = y;
      }
    }
    const bool relu = rng() % 2;
    const uint32_t k = rng() % 2 ? 0xBC00 : rng() % 2 ? 0x3C00 : uint32_t(rng() % 0xBC00);
    const std::vector<uint16_t> want = scalar_addsub(a, b, k, relu);
    const std::vector<uint16_t> x = a, y = b;
    const uint32_t where = rng() % 3;  // a new buffer, a's or b's
    std::vector<uint16_t> fresh(n, 0x5A5A);
    uint16_t* out = where == 0 ? fresh.data() : where == 1 ? a.data() : b.data();
    const unsigned csr = _mm_getcsr(), modes[] = {0u, 0u, 0u, 0x8000u, 0x0040u, 0x8040u};
    const unsigned mode = modes[rng() % 6];
    _mm_setcsr(csr | mode);
    (relu ? addsub_relu_fp16_lanes : addsub_fp16_lanes)(out, a.data(), b.data(), uint32_t(n), k);
    _mm_setcsr(csr);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(out[i], want[i]) << std::hex << x[i] << ", " << y[i] << " k " << k << " relu " << relu << " mxcsr "
                                 << mode << " out " << where << " iteration " << std::dec << it;
  }
}

// The held forms (b widened once, then used for many a) against the old
// scalar rule: b all below exponent 30 (the form proper) or with some half of
// exponent 30 or 31, a of every mix; one b for several a, in place on a or b,
// every MXCSR mode, the widening made under any mode too.
TEST(Fp16Elementwise, HeldLanesMatchScalarForm) {
  const uint32_t seed = zp_test::fuzz_plan(20261233u, 1).seed;
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261233u, 300).iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  const std::vector<uint16_t> v = boundary_patterns();
  auto sign = [&rng] { return random_sign(rng); };
  auto of_exponent = [&rng](uint32_t lo, uint32_t hi) { return half_of_exponent(rng, lo, hi); };
  // A half of the group's mix; y pairs it with x (ties, inf - inf).
  auto pick = [&](uint32_t mix, uint16_t x) {
    switch (mix) {
      case 1:  // exponent 30 beside its neighbours
        return rng() % 2 ? of_exponent(28, 30) : uint16_t((of_exponent(24, 30) & 0x7FFF) | (x & 0x8000));
      case 2: {  // half x's last place, or just either side of it
        const int hf = int((x >> 10) & 0x1F) - 11;
        const uint16_t y = uint16_t((hf >= 1 ? uint16_t(hf << 10) : uint16_t(1u << ((hf + 9) > 0 ? hf + 9 : 0))) +
                                    int(rng() % 3) - 1);
        return uint16_t(y | (rng() % 2 ? x & 0x8000 : sign()));
      }
      case 3:  // subnormals and zeros
        return uint16_t(sign() | rng() % 0x0800);
      case 4:  // infinities and NaNs, inf - inf
        return rng() % 4 == 0 ? uint16_t(x ^ (rng() % 2 ? 0x8000 : 0)) : specials[rng() % 10];
      case 5:
        return v[rng() % v.size()];
      case 6:
        return uint16_t(rng());
      default:
        return of_exponent(0, 29);
    }
  };
  for (int it = 0; it < iterations; ++it) {
    const size_t n = 16 * (1 + rng() % 64);
    const bool small_b = rng() % 4 != 0;
    std::vector<uint16_t> b(n);
    for (size_t g = 0; g < n; g += 16) {
      const uint32_t mix = rng() % 8;
      for (size_t i = g; i < g + 16; ++i) {
        uint16_t y = pick(mix, of_exponent(0, 29));
        if (small_b && (y & 0x7FFF) > 0x77FF) y = of_exponent(0, 29);
        b[i] = y;
      }
    }
    const unsigned csr = _mm_getcsr(), modes[] = {0u, 0u, 0u, 0x8000u, 0x0040u, 0x8040u};
    const unsigned wide_mode = modes[rng() % 6];
    // The widened words on 16 bytes or off them by a word (the lanes load
    // them either way).
    alignas(16) static uint32_t store[64 * 16 + 8];
    uint32_t* const wide = store + 4 * (rng() % 2) + rng() % 2;
    std::fill(wide, wide + n + 1, 0xA5A5A5A5u);
    _mm_setcsr(csr | wide_mode);
    const uint32_t big = widen_fp16_held(wide, b.data(), uint32_t(n));
    _mm_setcsr(csr);
    ASSERT_EQ(wide[n], 0xA5A5A5A5u) << "word past the n widened";
    bool any_big = false;
    for (uint16_t y : b) any_big = any_big || (y & 0x7FFF) > 0x77FF;
    ASSERT_EQ(big != 0, any_big) << "iteration " << it;
    for (int use = 0; use < 4; ++use) {
      std::vector<uint16_t> a(n);
      for (size_t g = 0; g < n; g += 16) {
        const uint32_t mix = rng() % 8;
        for (size_t i = g; i < g + 16; ++i) a[i] = rng() % 8 == 0 ? of_exponent(0, 29) : pick(mix, b[i]);
      }
      const bool relu = rng() % 2;
      const uint32_t k = rng() % 2 ? 0xBC00 : rng() % 2 ? 0x3C00 : uint32_t(rng() % 0xBC00);
      const std::vector<uint16_t> want = scalar_addsub(a, b, k, relu);
      const std::vector<uint16_t> x = a, y = b;
      // In place on b last: b is not used again after.
      const uint32_t where = use == 3 ? rng() % 3 : rng() % 2;  // a new buffer, a's or b's
      std::vector<uint16_t> fresh(n, 0x5A5A);
      uint16_t* out = where == 0 ? fresh.data() : where == 1 ? a.data() : b.data();
      const unsigned mode = modes[rng() % 6];
      _mm_setcsr(csr | mode);
      (relu ? addsub_relu_fp16_lanes_held : addsub_fp16_lanes_held)(out, a.data(), b.data(), wide, big, uint32_t(n),
                                                                     k);
      _mm_setcsr(csr);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out[i], want[i]) << std::hex << x[i] << ", " << y[i] << " k " << k << " relu " << relu
                                   << " mxcsr " << mode << " big " << big << " out " << where << " iteration "
                                   << std::dec << it;
    }
  }
}

// Hard swish, PReLU (one slope and per channel) and the clamp over every
// pattern against their scalar bodies, with the unit's default modes and
// with subnormal singles flushed or read as zero, in place too; slopes and
// bounds from the boundary table and random bits (NaN bounds, lower above
// upper).
TEST(Fp16Elementwise, UnaryFormsMatchScalarFormsInEveryMode) {
  const uint32_t seed = zp_test::fuzz_plan(20261233u, 1).seed;
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261233u, 6).iterations);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  const std::vector<uint16_t> v = boundary_patterns();
  auto operand = [&] { return rng() % 2 ? v[rng() % v.size()] : uint16_t(rng()); };
  AllPatterns p;
  std::vector<uint16_t> want(65536);
  const unsigned csr = _mm_getcsr();
  for (int it = 0; it < iterations; ++it)
    for (unsigned mode : {0u, 0x8000u, 0x0040u, 0x8040u}) {
      const bool in_place = rng() % 2;
      auto run = [&](auto kernel) {
        std::vector<uint16_t> src = p.a;
        std::vector<const uint16_t*> ti;
        std::vector<uint16_t*> to;
        for (uint32_t k = 0; k < 64; ++k)
          ti.push_back(src.data() + 1024 * k), to.push_back((in_place ? src.data() : p.out.data()) + 1024 * k);
        _mm_setcsr(csr | mode);
        kernel(to.data(), ti.data());
        _mm_setcsr(csr);
        return in_place ? src : p.out;
      };
      for (uint32_t i = 0; i < 65536; ++i) want[i] = scalar_form::hard_swish(uint16_t(i));
      ASSERT_EQ(run([](uint16_t* const* o, const uint16_t* const* in) { hard_swish_fp16_block(o, in, 64); }), want)
          << "hard swish, mxcsr " << mode;
      const uint16_t al = operand();
      for (uint32_t i = 0; i < 65536; ++i) want[i] = scalar_form::prelu(uint16_t(i), al);
      ASSERT_EQ(run([al](uint16_t* const* o, const uint16_t* const* in) {
                  prelu_crouton_scalar_fp16_block(o, in, 64, al);
                }),
                want)
          << "prelu slope " << std::hex << al << " mxcsr " << mode;
      // The first bounds -0 and +0: the two zeros compare equal.
      const uint16_t lo = it == 0 ? uint16_t(0x8000) : operand(), hi = it == 0 ? uint16_t(0x0000) : operand();
      for (uint32_t i = 0; i < 65536; ++i) want[i] = scalar_form::clamp(uint16_t(i), lo, hi);
      ASSERT_EQ(run([lo, hi](uint16_t* const* o, const uint16_t* const* in) {
                  relu_minmax_fp16_block(o, in, 64, uint32_t(hi) << 16 | lo);
                }),
                want)
          << "clamp " << std::hex << lo << ".." << hi << " mxcsr " << mode;
      // Per channel: every pattern across 64 channels of slopes.
      Crouton in(2, 1, 8, 128, 64, 70 + it), out(2, 1, 8, 128, 64, 80 + it);
      std::vector<uint16_t> slopes(64);
      for (auto& sl : slopes) sl = operand();
      uint32_t n = 0;
      for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 128; ++c)
          for (uint32_t k = 0; k < 64; ++k, ++n) {
            in.set<uint16_t>(0, r, c, k, uint16_t(n));
            out.expect<uint16_t>(0, r, c, k, scalar_form::prelu(uint16_t(n), slopes[k]));
          }
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      _mm_setcsr(csr | mode);
      prelu_crouton_d(&od, &id, slopes.data());
      _mm_setcsr(csr);
      EXPECT_CROUTON_OK(out, "per channel, mxcsr " << mode);
    }
}

// The lanes' premise: two halves summed in single precision (one rounding)
// and then rounded to half give the exactly rounded half. Every pattern as one
// operand against a spread of the other: every exponent with fractions at
// both ends and in between, both signs.
TEST(Fp16Elementwise, SingleRoundedSumRoundsAsTheExactSum) {
  std::vector<uint16_t> others;
  for (uint32_t e = 0; e <= 30; ++e)
    for (uint32_t m : {0x000u, 0x001u, 0x003u, 0x155u, 0x200u, 0x2AAu, 0x3FEu, 0x3FFu})
      others.push_back(uint16_t(e << 10 | m)), others.push_back(uint16_t(0x8000 | e << 10 | m));
  uint64_t inexact = 0;
  for (uint16_t y : others)
    for (uint32_t i = 0; i < 65536; ++i) {
      const uint16_t x = uint16_t(i);
      if ((x & 0x7C00) == 0x7C00) continue;
      const double exact = value_of(x) + value_of(y);
      const float single = float(value_of(x)) + float(value_of(y));
      if (double(single) == exact) continue;  // nothing rounded before the half
      ++inexact;
      ASSERT_EQ(round_half(double(single)), round_half(exact)) << std::hex << x << " + " << y;
    }
  EXPECT_GT(inexact, 0u);  // the spread reaches sums single precision rounds
}

}  // namespace
}  // namespace fp16_elementwise_test
