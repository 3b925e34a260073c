// Float16 L2 and L1 normalization: the registered signatures; the flat view
// walks (partial 64-lane chunks, several K0 slices, K4 = 1 tails) and all 15
// crouton axis sets against a model of the steps written here, bit for bit
// (sums exact in single precision whatever their order, the two-step inverse
// square root or the Newton reciprocal, the factor against 1/sqrt(eps) or
// 1/eps, the product rounded); all-zero groups; the L1 reciprocal over every
// finite float16 input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/norm/fp16_l2norm.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace fp16_l2norm_test {
namespace {

using namespace fp16_values;

OpTensor ints_t(std::vector<int32_t> const& v) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, static_cast<uint32_t>(v.size())};
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
OpTensor eps_t(float e) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{e});
  t.constant = true;
  return t;
}

// Multiples of 2^-8 up to 0.375 in size: every sum of up to 1782 of their
// squares (multiples of 2^-16 below 256) or absolute values is exact in
// single precision, so the order of the additions does not show.
std::vector<uint16_t> moderate(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16((static_cast<int>(rng() % 193) - 96) / 256.0);
  return v;
}

float recip_model(float s);

// The two-step inverse square root: the seed from the bits, two Newton steps
// y (1.5 - (h y) y) with h = s / 2, every step rounded to single.
float rsqrt_model(float s) {
  const float h = 0.5f * s;
  float y = std::bit_cast<float>(0x5f375a86u - (std::bit_cast<uint32_t>(s) >> 1));
  for (int i = 0; i < 2; ++i) {
    const float a = h * y, b = a * y, c = 1.5f - b;
    y = y * c;
  }
  return y;
}

// Normalized over the axes in `mask` (bit a = axis a) of extents e: the
// factor min(1/sqrt(s) by the steps, 1/sqrt(eps)) (L1: min(1/s, 1/eps)),
// each element the single product x factor rounded to float16.
std::vector<uint16_t> model(std::vector<uint32_t> const& e, std::vector<uint16_t> const& v, unsigned mask, bool l1,
                            float eps) {
  const unsigned R = e.size();
  std::vector<uint32_t> k = e;
  for (unsigned i = 0; i < R; ++i)
    if (mask & (1u << i)) k[i] = 1;
  auto group = [&](uint64_t x) {
    uint64_t o = 0, rem = x;
    std::vector<uint32_t> c(R);
    for (int i = int(R) - 1; i >= 0; --i) c[i] = rem % e[i], rem /= e[i];
    for (unsigned i = 0; i < R; ++i) o = o * k[i] + ((mask & (1u << i)) ? 0 : c[i]);
    return o;
  };
  uint64_t ng = 1;
  for (uint32_t d : k) ng *= d;
  std::vector<double> s(ng, 0.0);
  for (uint64_t x = 0; x < v.size(); ++x) {
    const double a = value16(v[x]);
    s[group(x)] += l1 ? std::fabs(a) : a * a;
  }
  const float c = l1 ? 1.0f / eps : 1.0f / std::sqrt(eps);
  std::vector<uint16_t> r(v.size());
  for (uint64_t x = 0; x < v.size(); ++x) {
    const float sum = float(s[group(x)]);  // exact
    const float y = l1 ? recip_model(sum) : rsqrt_model(sum);
    const float f = y < c ? y : c;
    r[x] = round16(double(float(value16(v[x])) * f));
  }
  return r;
}

void expect_exact(std::vector<uint16_t> const& got, std::vector<uint16_t> const& want, std::string const& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << what << " at " << i << ": " << std::hex << got[i] << " vs " << want[i];
}

TEST(Fp16L2NormSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const std::set<std::string> want = {
      "q::norm.fp16.tcm norm.fp16.tcm@Fe*2.fi*2.ff",       "q::norm.fp16 norm.fp16@fe*2.fi*2.ff",
      "q::norm.fp16.tcm norm.fp16.tcm@Ce*2.fi*2.ff",       "q::norm.fp16 norm.fp16@ce*2.fi*2.ff",
      "q::l1_norm.fp16.tcm l1_norm.fp16.tcm@Fe*2.fi*2.ff", "q::l1_norm.fp16.tcm l1_norm.fp16.tcm@Ce*2.fi*2.ff"};
  EXPECT_EQ(registered_in("norm/fp16_l2norm.cpp"), want);
}

TEST(Fp16L2NormGraphs, TheFlatViewWalksMatchTheModel) {
  OpRunner runner;
  const std::vector<std::vector<int32_t>> views = {{1, 3, 2, 5, 100}, {2, 2, 3, 3, 70}, {3, 4, 1, 2, 5},
                                                   {2, 3, 2, 70, 1},  {1, 5, 3, 7, 1},  {4, 1, 1, 129, 1}};
  uint32_t seed = 3;
  for (auto const& vw : views) {
    const std::vector<uint32_t> e(vw.begin(), vw.end());
    uint32_t n = 1;
    for (uint32_t d : e) n *= d;
    auto v = moderate(n, seed++);
    for (std::string sig : {"norm.fp16.tcm@Fe*2.fi*2.ff", "norm.fp16@fe*2.fi*2.ff", "l1_norm.fp16.tcm@Fe*2.fi*2.ff"}) {
      const std::string tag = sig.substr(sig.find('@') + 1, 2);
      const bool l1 = sig[0] == 'l';
      OpTensor out;
      out.tag = tag;
      out.dims = {1, 1, 1, n};
      const auto r = runner.run(sig, {halves_t(tag, {1, 1, 1, n}, v), ints_t({3}), ints_t(vw), eps_t(1e-4f)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      expect_exact(decode(r.elements), model(e, v, 0b01010, l1, 1e-4f), sig);
    }
  }
  // Zero groups: s = 0, the factor is the epsilon's, the output zero.
  const std::vector<uint16_t> z(200, 0);
  OpTensor out;
  out.tag = "Fe";
  out.dims = {1, 1, 1, 200};
  for (std::string sig : {"norm.fp16.tcm@Fe*2.fi*2.ff", "l1_norm.fp16.tcm@Fe*2.fi*2.ff"}) {
    auto r = runner.run(sig, {halves_t("Fe", {1, 1, 1, 200}, z), ints_t({3}), ints_t({1, 2, 1, 1, 100}), eps_t(1e-6f)},
                    out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), z);
  }
  // A view that does not describe the input: refused.
  auto r = runner.run("norm.fp16.tcm@Fe*2.fi*2.ff",
                  {halves_t("Fe", {1, 1, 1, 200}, z), ints_t({3}), ints_t({1, 2, 1, 1, 99}), eps_t(1e-6f)}, out);
  EXPECT_EQ(r.status, 2);
}

TEST(Fp16L2NormGraphs, EveryCroutonAxisSetMatchesTheModel) {
  OpRunner runner;
  struct Shape {
    Dims e;
    std::vector<uint32_t> pad;
  } shapes[] = {{{1, 3, 5, 40}, {}}, {{2, 9, 3, 33}, {0, 1, 1, 0}}, {{1, 2, 7, 70}, {}}};
  uint32_t seed = 40;
  for (auto const& sh : shapes) {
    const auto v = moderate(count(sh.e), seed++);
    for (unsigned m = 1; m < 16; ++m) {
      std::vector<int32_t> axes;
      for (int a = 0; a < 4; ++a)
        if (m & (1u << a)) axes.push_back(a);
      for (std::string sig : {"norm.fp16.tcm@Ce*2.fi*2.ff", "norm.fp16@ce*2.fi*2.ff", "l1_norm.fp16.tcm@Ce*2.fi*2.ff"}) {
        const bool l1 = sig[0] == 'l';
        if (l1 && m != 8) continue;  // the depth alone
        const std::string tag = sig.substr(sig.find('@') + 1, 2);
        OpTensor out;
        out.tag = tag;
        out.dims = sh.e;
        const auto r =
            runner.run(sig, {halves_t(tag, sh.e, v, sh.pad), ints_t(axes), ints_t({1, 1, 1, 1, 1}), eps_t(1e-4f)}, out);
        ASSERT_EQ(r.status, 0) << sig;
        expect_exact(decode(r.elements), model(sh.e, v, m, l1, 1e-4f), sig + " mask " + std::to_string(m));
      }
    }
  }
}

// Each finite float16 alone in its group: x / |x| is exactly +-1 when the
// reciprocal is within 2^-12 of 1/|x|; zeros stay zero.
TEST(Fp16L2NormGraphs, TheL1ReciprocalOverEveryFloat16) {
  OpRunner runner;
  std::vector<uint16_t> v;
  for (uint32_t h = 0; h < 0x10000; ++h)
    if ((h & 0x7C00) != 0x7C00) v.push_back(uint16_t(h));
  const uint32_t n = v.size();
  OpTensor out;
  out.tag = "Fe";
  out.dims = {1, 1, 1, n};
  const auto r = runner.run("l1_norm.fp16.tcm@Fe*2.fi*2.ff",
                            {halves_t("Fe", {1, 1, 1, n}, v), ints_t({3}), ints_t({1, 1, int32_t(n), 1, 1}),
                             eps_t(1e-30f)},
                            out);
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t want = (v[i] & 0x7FFF) == 0 ? v[i] : uint16_t((v[i] & 0x8000) | 0x3C00);
    ASSERT_EQ(got[i], want) << std::hex << v[i];
  }
}

// The reciprocal in the test's own words: a zero exponent field first
// scaled by 2^23; the mantissa m in [0.5, 1) with its exponent e apart;
// x0 = 48/17 - 32/17 m from the two constants, three Newton steps
// x (2 - m x), then 2^-e (and the 2^23 back).
float recip_model(float s) {
  uint32_t b = std::bit_cast<uint32_t>(s);
  double back = 1.0;
  if ((b & 0x7F800000u) == 0) {
    s = s * std::bit_cast<float>(0x4b000000u);
    b = std::bit_cast<uint32_t>(s);
    back = 8388608.0;
  }
  const int e = int((b >> 23) & 0xFF) - 126;
  const float m = std::bit_cast<float>((b & 0x807FFFFFu) | 0x3F000000u);
  float x = std::bit_cast<float>(0x4034b4b5u) + std::bit_cast<float>(0xbff0f0f1u) * m;
  for (int i = 0; i < 3; ++i) x = x * (2.0f - m * x);
  return float(double(x) * std::ldexp(1.0, -e) * back);
}

// Every positive finite float16 as s (and float subnormals, which only the
// rescaling reaches): the model's bits, within 2^-22 of 1/s.
TEST(Fp16L2NormGraphs, TheL1ReciprocalEqualsTheModelOverEveryFloat16) {
  std::vector<float> ss;
  for (uint32_t h = 1; h < 0x7C00; ++h) ss.push_back(float(value16(uint16_t(h))));
  for (float f : {0x1p-149f, 0x1p-130f, 3 * 0x1p-140f, 0x1.fffffcp-127f, 1e30f, 0x1p100f}) ss.push_back(f);
  for (float s : ss) {
    const float got = trisk::ops_int::l1n::reciprocal(s);
    const float want = recip_model(s);
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << s;
    if (std::isfinite(want)) {
      ASSERT_NEAR(double(got) * double(s), 1.0, 0x1p-22) << s;
    }
  }
  EXPECT_EQ(trisk::ops_int::l1n::reciprocal(0.0f), INFINITY);
  EXPECT_EQ(trisk::ops_int::l1n::reciprocal(INFINITY), 0.0f);
}

}  // namespace
}  // namespace fp16_l2norm_test
}  // namespace ops_int_test
