#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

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

}  // namespace
}  // namespace fp16_elementwise_test
