// Float16 LRN: the power against an integer model of its three steps over a
// table of b and beta, and against pow; the across-channel op (r = 0,
// clipped windows, b = 1, radius above 31 refused) and the within-channel
// pair (r above H and W) run as one-op graphs against a model written here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/norm/fp16_lrn.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace fp16_lrn_test {
namespace {

using namespace fp16_values;
namespace lrn = trisk::ops_int::lrn16;

// Steps 1-3 in the test's own words: logarithm from the bits, t, the
// exponential as an integer pattern with its fraction correction.
uint32_t power_model(float b, float beta) {
  const int32_t bb = std::bit_cast<int32_t>(b);
  // Subtracting the pattern of about 2/3 before masking puts b / 2^k in [2/3, 4/3), so f stays
  // within a third of zero. For b = 10 the field is 0x01800000, so k = 3, the reduced value is
  // 1.25 and f = 0.25.
  const uint32_t field = uint32_t(bb - 0x3f2aaaab) & 0xff800000u;
  const float f = std::bit_cast<float>(uint32_t(bb) - field) - 1.0f;
  // The field is read as signed, so a small b gets a negative k: 0.01 gives k = -7 and a reduced
  // value of 1.28.
  const float k = float(int32_t(field)) / 8388608.0f;
  const float f2 = f * f;
  // k ln 2 plus a polynomial for ln(1 + f). The test compares bits, so regrouping these single
  // precision operations can break it.
  const float ln = k * std::bit_cast<float>(0x3f317215u) + f +
                   f2 * ((std::bit_cast<float>(0x3e6c6089u) * f + std::bit_cast<float>(0xbe8ef46du)) * f2 +
                         (std::bit_cast<float>(0x3ea9e519u) * f + std::bit_cast<float>(0xbeff712du)));
  const float t = (-1.0f * beta) * ln;
  const int64_t tb = std::bit_cast<int32_t>(t);
  // The leading one is set even for t = 0, which is harmless: E = 0 gives the shift of 31 below,
  // and that clears v.
  const int64_t m = (tb & 0x7fffff) | 0x800000, E = (tb >> 23) & 0xff;
  // v is m / (2 ln 2), rounded to nearest; the product needs up to 55 bits, hence the 64-bit
  // types.
  const int64_t v = (m * 1549081984LL + (1LL << 30)) >> 31;
  // The shift scales v to |t| / ln 2 in units of 2^-23. For t = -1, E = 127 gives n = -1, v =
  // 6051102 and u = 12102204, which is 1.442695 * 2^23. A negative n shifts left.
  const int64_t n = std::min<int64_t>(126 - E, 31);
  const int64_t u = n >= 0 ? v >> n : v << -n;
  // Added to the pattern of 1.0, whole powers of two land in the exponent field and the rest in
  // the fraction, where 1 + F stands in for 2^F.
  int64_t P = tb < 0 ? 0x3f800000 - u : 0x3f800000 + u;
  const int64_t F = (P >> 7) & 0xffff;
  // The correction bends 1 + F towards 2^F. At F = 0x8000, q1 = 2224512 and q3 = -719856, which is
  // -0.0858 in fraction units, so 1.5 becomes about 1.4142.
  const int64_t q1 = 0x1cf480 + ((F * 1277) >> 7);
  const int64_t q3 = ((((q1 * F) >> 16) - 2551968) * F) >> 16;
  return uint32_t(P + q3 - 626);
}

TEST(Fp16LrnPower, EqualsTheIntegerModelAndIsNearPow) {
  for (float b : {1.0f, 1.5f, 2.0f, 0.75f, 3.14159f, 10.0f, 100.0f, 1e4f, 0.01f, 1.0001f, 65504.0f})
    for (float beta : {0.0f, 0.5f, 0.75f, 1.0f, 2.0f, -0.5f, 0.001f}) {
      // power takes the exponent already negated, while power_model takes beta and negates it
      // itself.
      const float got = lrn::power(b, -1.0f * beta);
      EXPECT_EQ(std::bit_cast<uint32_t>(got), power_model(b, beta)) << b << " " << beta;
      // A ratio, because the results run from about 2e-10 (65504 squared, inverted) to 256.
      EXPECT_NEAR(double(got) / std::pow(double(b), -double(beta)), 1.0, 1.2e-4) << b << " " << beta;
    }
  // ln 1 = 0 leaves F and q3 at zero, so only the final -626 (0x272) remains: the power of 1 falls
  // short of 1.0 by about 3.7e-5.
  EXPECT_EQ(std::bit_cast<uint32_t>(lrn::power(1.0f, -0.75f)), 0x3f800000u - 0x272u);
  // Beyond the single range: the IEEE limits.
  EXPECT_EQ(lrn::exp_bits(-100.0f), 0.0f);
  EXPECT_EQ(lrn::exp_bits(100.0f), INFINITY);
}

OpTensor f_t(float v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}
OpTensor i_t(int32_t v) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<int32_t>{v});
  t.constant = true;
  return t;
}

std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  // Multiples of 1/256 up to 3.91 in magnitude are exact in half precision, and zero can occur.
  for (auto& h : v) h = round16((static_cast<int>(rng() % 2001) - 1000) / 256.0);
  return v;
}

// x (bias + alpha S)^(-beta) with S over the clipped window, in double.
std::vector<uint16_t> lrn_model(Dims const& e, std::vector<uint16_t> const& v, int r, float alpha, float beta,
                                float bias, bool across) {
  std::vector<uint16_t> out(v.size());
  auto at = [&](int b, int h, int w, int c) { return ((b * int(e[1]) + h) * int(e[2]) + w) * int(e[3]) + c; };
  for (int b = 0; b < int(e[0]); ++b)
    for (int h = 0; h < int(e[1]); ++h)
      for (int w = 0; w < int(e[2]); ++w)
        for (int c = 0; c < int(e[3]); ++c) {
          double s = 0;
          if (across) {
            // The window is cut at the ends, not wrapped or padded: c = 0 with r = 31 sums
            // channels 0 to 31. The sum is not divided by the window's size.
            for (int cc = std::max(0, c - r); cc <= std::min(int(e[3]) - 1, c + r); ++cc) s += std::pow(value16(v[at(b, h, w, cc)]), 2);
          } else {
            for (int hh = std::max(0, h - r); hh <= std::min(int(e[1]) - 1, h + r); ++hh)
              for (int ww = std::max(0, w - r); ww <= std::min(int(e[2]) - 1, w + r); ++ww)
                s += std::pow(value16(v[at(b, hh, ww, c)]), 2);
          }
          const double x = value16(v[at(b, h, w, c)]);
          out[at(b, h, w, c)] = round16(x * std::pow(double(bias) + double(alpha) * s, -double(beta)));
        }
  return out;
}

void expect_near(std::vector<uint16_t> const& got, std::vector<uint16_t> const& want, std::string const& what) {
  // A fatal assertion leaves only this helper, so the calling test carries on with its next case.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // With the sign removed, neighbouring halves differ by one as integers, even across a change
    // of exponent (0x3BFF, 0x3C00). Signs must match, so +0 against -0 fails.
    const int d = int(got[i] & 0x7FFF) - int(want[i] & 0x7FFF);
    ASSERT_TRUE(got[i] == want[i] || ((got[i] & 0x8000) == (want[i] & 0x8000) && std::abs(d) <= 1))
        << what << " at " << i << ": " << std::hex << got[i] << " vs " << want[i];
  }
}

TEST(Fp16LrnSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Operand tags are listed output first, and *n repeats a tag: Fe*2.ff*3.fi is the output, x,
  // three floats and the radius.
  const std::set<std::string> want = {
      "q::LrnAccChannelImp.fp16.tcm LrnAccChannelImp.fp16.tcm@Fe*2.ff*3.fi",
      "q::LrnAccChannelImp.fp16.tcm LrnAccChannelImp.fp16.tcm@Ce*2.ff*3.fi",
      "q::SummationAlongHeight.fp16.tcm SummationAlongHeight.fp16.tcm@Fi.Fe.fi",
      "q::SummationAlongWidth.fp16.tcm SummationAlongWidth.fp16.tcm@Fe*2.Fi.ff*3.fi",
      "q::SummationAlongHeight.fp16.tcm SummationAlongHeight.fp16.tcm@Ci.Ce.fi",
      "q::SummationAlongWidth.fp16.tcm SummationAlongWidth.fp16.tcm@Ce*2.Ci.ff*3.fi"};
  EXPECT_EQ(registered_in("norm/fp16_lrn.cpp"), want);
}

TEST(Fp16LrnGraphs, AcrossChannelsMatchesTheModel) {
  OpRunner runner;
  // 70 channels make two runs of 32 and one of 6, so windows cross from run to run.
  const Dims e = {1, 3, 5, 70};
  const auto v = moderate(count(e), 5);
  for (int r : {0, 1, 2, 5, 31})
    for (std::string tag : {"Fe", "Ce"}) {
      OpTensor out;
      out.tag = tag;
      out.dims = e;
      const std::string sig = "LrnAccChannelImp.fp16.tcm@" + tag + "*2.ff*3.fi";
      // The three floats are alpha, beta and bias, in that order.
      const auto res = runner.run(sig, {halves_t(tag, e, v), f_t(0.01f), f_t(0.75f), f_t(1.0f), i_t(r)}, out);
      ASSERT_EQ(res.status, 0);
      expect_near(decode(res.elements), lrn_model(e, v, r, 0.01f, 0.75f, 1.0f, true), sig + " r " + std::to_string(r));
    }
  // b = 1 (alpha 0, bias 1): every output equals its input.
  OpTensor out;
  out.tag = "Fe";
  out.dims = e;
  auto res = runner.run("LrnAccChannelImp.fp16.tcm@Fe*2.ff*3.fi",
                        {halves_t("Fe", e, v), f_t(0.0f), f_t(0.75f), f_t(1.0f), i_t(3)}, out);
  ASSERT_EQ(res.status, 0);
  // Exact equality can hold although the power of 1 is 3.7e-5 low: half a step of a normal half is
  // at least 2.4e-4 of its value, so the product rounds back to the input.
  EXPECT_EQ(decode(res.elements), v);
  // A radius above 31 is refused.
  res = runner.run("LrnAccChannelImp.fp16.tcm@Fe*2.ff*3.fi",
                   {halves_t("Fe", e, v), f_t(0.01f), f_t(0.75f), f_t(1.0f), i_t(32)}, out);
  EXPECT_EQ(res.status, 2);
}

TEST(Fp16LrnGraphs, WithinChannelsMatchesTheModel) {
  OpRunner runner;
  const Dims e = {2, 4, 5, 3};
  const auto v = moderate(count(e), 9);
  for (int r : {0, 1, 2, 9}) {
    OpTensor rows;
    rows.tag = "Fi";
    rows.dims = e;
    const auto rs = runner.run("SummationAlongHeight.fp16.tcm@Fi.Fe.fi", {halves_t("Fe", e, v), i_t(r)}, rows);
    ASSERT_EQ(rs.status, 0);
    OpTensor rin;
    rin.tag = "Fi";
    rin.dims = e;
    // The row sums are handed on as raw bytes and never decoded, so the test does not depend on
    // their scale.
    rin.elements = rs.elements;
    rin.constant = true;
    OpTensor out;
    out.tag = "Fe";
    out.dims = e;
    // Both ops must get the same r, since the model's window has equal reach in height and width.
    const auto res = runner.run("SummationAlongWidth.fp16.tcm@Fe*2.Fi.ff*3.fi",
                                {halves_t("Fe", e, v), rin, f_t(0.02f), f_t(0.5f), f_t(2.0f), i_t(r)}, out);
    ASSERT_EQ(res.status, 0);
    expect_near(decode(res.elements), lrn_model(e, v, r, 0.02f, 0.5f, 2.0f, false), "r " + std::to_string(r));
  }
}

// The crouton pair chained (row sums in a 32-bit crouton), over an odd
// width, a partial channel chunk and a window past H and W; the flat pair
// chained the same way agrees.
TEST(Fp16LrnGraphs, WithinChannelsOnCroutonsMatchesTheModel) {
  OpRunner runner;
  // Nine rows are one more than the eight a crouton holds, so windows also cross blocks in height.
  const Dims e = {2, 9, 5, 35};
  const auto v = moderate(count(e), 13);
  for (int r : {0, 1, 3, 12})
    for (std::string L : {"C", "F"}) {
      OpTensor rows;
      rows.tag = L + "i";
      rows.dims = e;
      OpTensor out;
      out.tag = L + "e";
      out.dims = e;
      const std::vector<OpTensor> in = {halves_t(L + "e", e, v), i_t(r), f_t(0.05f), f_t(0.75f), f_t(1.5f)};
      // The numbers index the graph inputs; output_of(0) is the first op's result. The radius is
      // input 1, shared by both ops, but comes last among the second op's operands.
      const std::vector<ChainOp> ops = {
          {"SummationAlongHeight.fp16.tcm@" + L + "i." + L + "e.fi", {0, 1}, rows},
          {"SummationAlongWidth.fp16.tcm@" + L + "e*2." + L + "i.ff*3.fi", {0, output_of(0), 2, 3, 4, 1}, out}};
      const auto res = runner.run_chain(in, ops);
      ASSERT_EQ(res.status, 0) << L << " r " << r;
      // Each layout is held to the model rather than to the other, so the two may differ by up to
      // two patterns.
      expect_near(decode(res.elements), lrn_model(e, v, r, 0.05f, 0.75f, 1.5f, false), L + " r " + std::to_string(r));
    }
}

}  // namespace
}  // namespace fp16_lrn_test
}  // namespace ops_int_test
