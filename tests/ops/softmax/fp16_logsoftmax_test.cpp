// Float16 log-softmax: the bit exponential and the split logarithm against
// models written from their definitions, the rows through the exported
// interface in both placements against a model of the row and within half
// precision of the exact log-softmax, and the registrations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registry.h"
#include "ops/softmax/fp16_logsoftmax.h"
#include "ops/common/log_exp_bits.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_logsoftmax_test {
namespace {

// Rebuilds float16 log-softmax from plain integer and float steps and holds the tested kernels and
// graph runs to it bit for bit. model_row subtracts the row maximum, scales by beta, adds
// model_term over 32 lanes and takes model_ln of the sum off each scaled difference. The two bit
// functions are compared with their models first; graph outputs from OpRunner are then compared
// with model_row, and the model itself with a double-precision log-softmax. The refusal and
// registration tests call register_builtin_ops before they touch the op or its records.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float bfloat(uint32_t b) { return std::bit_cast<float>(b); }

// e^d as the row kernel forms it, written out in 32-bit steps.
float model_term(float d) {
  const uint32_t y = fbits(d);
  // The hidden bit is set even for a zero input; the shift below then drops the whole mantissa, so
  // both zeros give the same term.
  const uint64_t m = (y & 0x7FFFFF) | 0x800000;
  const int e = (y >> 23) & 0xFF;
  const int s = std::min(126 - e, 31);
  // Multiplies by log2(e) / 2 with rounding; the missing factor of two is in the 126 of the shift.
  // For d = -1, s is -1, v is 6051102 and a is 12102204, which is 1.442695 * 2^23: log2 of the
  // result in steps of the float's mantissa.
  const uint64_t v = (m * 1549081984ull + 1073741824ull) >> 31;  // 0x5C551D80, 2^30
  const uint64_t a = s >= 0 ? v >> s : v << -s;
  const int64_t f = (y >> 31) ? 1065353216 - int64_t(a) : 1065353216 + int64_t(a);
  // Past |d| * log2(e) = 127 the exponent field would go below zero. For d = -88.1 the product is
  // about 127.1, so the term is exactly 0.
  if (f < 0) return 0.0f;
  // The upper 16 of the 23 mantissa bits are the fraction of the exponent. Read as a float, f is
  // linear between powers of two, and the cubic c bends that line towards 2^u.
  const int64_t u = (f >> 7) & 0xFFFF;
  int64_t c = ((((u * 1277) >> 7) + 1897600) * u) >> 16;
  c = (((c - 2551968) * u) >> 16) - 626;
  const int64_t g = f + c;
  return g < 0 ? 0.0f : bfloat(uint32_t(g));
}

float model_ln(float s) {
  // The subtracted constant is 2/3 as a float, so the reduced value lies in [2/3, 4/3) and t stays
  // near zero. For s = 200, k is 8 and t is 200/256 - 1 = -0.21875.
  const int32_t k = int32_t(fbits(s) - 0x3F2AAAABu) >> 23;
  const float t = bfloat(fbits(s) - (uint32_t(k) << 23)) - 1.0f;
  const float p = bfloat(0xBEFF712D) + t * (bfloat(0x3EA9E519) + t * (bfloat(0xBE8EF46D) + t * bfloat(0x3E6C6089)));
  return float(k) * bfloat(0x3F317215) + (t + (t * t) * p);
}

std::vector<uint16_t> model_row(std::vector<uint16_t> const& x, float beta) {
  // Starts from the lowest finite half, so a row of finite inputs ends with its true maximum.
  float m = -65504.0f;
  for (uint16_t h : x) m = std::max(m, float(Float16::from_bits(h)));
  std::vector<float> d(x.size());
  float lanes[32] = {};
  for (size_t j = 0; j < x.size(); ++j) {
    // The difference is rounded to half before beta multiplies it in float. Leaving out that
    // rounding, or moving it after beta, would change the output bits.
    d[j] = float(Float16(float(Float16::from_bits(x[j])) - m)) * beta;
    lanes[j % 32] += model_term(d[j]);
  }
  // Float addition is not associative, so the lanes are folded in a fixed order, 16 onto 16, then
  // 8, 4, 2 and 1, to reproduce the same sum.
  for (int s = 16; s > 0; s /= 2)
    for (int i = 0; i < s; ++i) lanes[i] += lanes[i + s];
  const float ln_s = model_ln(lanes[0]);
  std::vector<uint16_t> y(x.size());
  for (size_t j = 0; j < x.size(); ++j) y[j] = Float16(d[j] - ln_s).bits();
  return y;
}

TEST(Fp16LogSoftmaxBits, TheExponentialAndTheLogarithmFollowTheirDefinitions) {
  // The cubic's last constant remains when the fraction is 0, so e^0 is 626 float steps, about
  // 3.7e-5, below one.
  EXPECT_EQ(fbits(trisk::fp16_logsoftmax::term(0.0f)), 0x3F800000u - 626);
  EXPECT_EQ(fbits(trisk::fp16_logsoftmax::term(-0.0f)), 0x3F800000u - 626);
  for (float d : {-88.1f, -89.0f, -100.0f, -1e6f, -INFINITY, -65504.0f * 4}) EXPECT_EQ(trisk::fp16_logsoftmax::term(d), 0.0f) << d;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-87.0f, 0.0f);
  // The fixed values cover a shift that drops everything, a result just above the smallest normal
  // float, and positive inputs, which take the adding branch.
  std::vector<float> ds = {-1e-30f, -1e-7f, -0.5f, -0.6931472f, -1.0f, -2.0f, -10.0f, -87.3f, 0.25f, 3.0f, 40.0f};
  for (int i = 0; i < 2000; ++i) ds.push_back(u(rng));
  for (float d : ds) {
    const float got = trisk::fp16_logsoftmax::term(d);
    ASSERT_EQ(fbits(got), fbits(model_term(d))) << d;
    ASSERT_NEAR(got / std::exp(double(d)), 1.0, 2e-4) << d;
  }
  std::uniform_real_distribution<float> l(-30.0f, 30.0f);
  // The neighbours of 2/3 and 4/3 sit where k changes; the smallest normal and a value near the
  // largest float test the ends of the exponent range.
  std::vector<float> ss = {1.0f, 2.0f, 0x1p-126f, 0.6666666f, 0.6666667f, 1.3333333f, 200.0f, 3.4e38f};
  for (int i = 0; i < 2000; ++i) ss.push_back(std::exp2(l(rng)));
  for (float s : ss) {
    ASSERT_EQ(fbits(trisk::ops_int::ln_split(s)), fbits(model_ln(s))) << s;
    ASSERT_NEAR(trisk::ops_int::ln_split(s), std::log(double(s)), 2e-5 * std::max(1.0, std::fabs(std::log(double(s))))) << s;
  }
  float lanes[32];
  for (int i = 0; i < 32; ++i) lanes[i] = i == 0 ? 1e8f : 1.0f;
  // Floats near 1e8 are 8 apart, so adding 1, 2 and 4 changes nothing and 8 and 16 bring the sum
  // to 1e8 + 24. Another folding order would show up as another total.
  EXPECT_EQ(trisk::fp16_logsoftmax::lane_sum(lanes), ((((1e8f + 1) + 2) + 4) + 8) + 16);
}

// Puts the rows along the second extent and the depth last; rows must divide the number of halves.
OpTensor halves(std::string const& tag, uint32_t rows, std::vector<uint16_t> const& x) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, rows, 1, uint32_t(x.size() / rows)};
  t.elements = bytes_of(x);
  return t;
}

OpTensor scalar_beta(float b) {
  OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.constant = true;
  t.elements = bytes_of(std::vector<float>{b});
  return t;
}

std::vector<uint16_t> decode(std::vector<uint8_t> const& b) {
  std::vector<uint16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), b.size());
  return v;
}

TEST(Fp16LogSoftmaxGraphs, RowsMatchTheModelAndTheExactValueInBothPlacements) {
  OpRunner runner;
  struct Case {
    const char* what;
    uint32_t rows, depth;
    float beta, spread;
  };
  // Depths 33 and 65 leave one element over after full groups of 32 lanes, and depth 1 fills a
  // single lane.
  const Case cases[] = {{"depth 1", 3, 1, 1.0f, 5.0f},     {"depth 33", 4, 33, 1.0f, 4.0f},
                        {"depth 200", 2, 200, 0.5f, 20.0f}, {"large beta", 2, 64, 30.0f, 10.0f},
                        {"depth 65", 3, 65, 1.7f, 3.0f}};
  for (auto const& c : cases) {
    std::mt19937 rng(c.depth * 31 + c.rows);
    std::uniform_real_distribution<float> u(-c.spread, c.spread);
    std::vector<uint16_t> x(c.rows * c.depth);
    for (auto& h : x) h = Float16(u(rng)).bits();
    std::vector<uint16_t> want;
    for (uint32_t r = 0; r < c.rows; ++r) {
      auto row = model_row({x.begin() + r * c.depth, x.begin() + (r + 1) * c.depth}, c.beta);
      want.insert(want.end(), row.begin(), row.end());
    }
    // Input and expected row are built once outside this loop, so both placements must yield
    // identical bits.
    for (std::string tag : {"fe", "Fe"}) {
      zp_test::LogCapture log(11);
      const auto in = halves(tag, c.rows, x);
      OpTensor out = in;
      out.elements.clear();
      const auto r = runner.run("LogSoftmax@" + tag + "*2.t", {in, scalar_beta(c.beta)}, out);
      ASSERT_EQ(r.load, 0) << c.what << " " << tag;
      ASSERT_EQ(r.status, 0) << c.what << " " << tag;
      EXPECT_TRUE(log.contains(std::string("fp16_logsoftmax:131:fast logsoftmax (int logsoftmax_fp_impl(OutTtype &, "
                                           "const InTtype &, const Tensor &) [OutTtype = ConcreteTensor<Tdefs::") +
                               (tag == "fe" ? "PlainFloat16" : "PlainFloat16_TCM") + ">, InTtype = "))
          << tag;
      const auto got = decode(r.elements);
      ASSERT_EQ(got, want) << c.what << " " << tag;
    }
    // Within half precision and the approximations of the exact value.
    for (uint32_t r = 0; r < c.rows; ++r) {
      // The exact value is compared with want rather than with the output, which the assertions
      // above have already shown to be equal to it.
      double m = -1e9, s = 0;
      for (uint32_t j = 0; j < c.depth; ++j) m = std::max(m, double(float(Float16::from_bits(x[r * c.depth + j]))));
      for (uint32_t j = 0; j < c.depth; ++j)
        s += std::exp(c.beta * (double(float(Float16::from_bits(x[r * c.depth + j]))) - m));
      for (uint32_t j = 0; j < c.depth; ++j) {
        const double d = c.beta * (double(float(Float16::from_bits(x[r * c.depth + j]))) - m);
        const double y = d - std::log(s);
        ASSERT_NEAR(float(Float16::from_bits(want[r * c.depth + j])), y, 2e-3 * std::max(1.0, std::fabs(y)) + 2e-3)
            << c.what << " " << j;
      }
    }
  }
}

TEST(Fp16LogSoftmaxGraphs, EqualRowsGiveMinusLnDOfTheCorrectedTerms) {
  OpRunner runner;
  for (uint32_t d : {1u, 2u, 33u, 200u}) {
    std::vector<uint16_t> x(2 * d, Float16(-3.25f).bits());
    // The second row sits at another level, but its differences from its own maximum are zero too.
    // Neither the level nor beta may reach the output, so both rows share one expected value.
    for (uint32_t j = d; j < 2 * d; ++j) x[j] = Float16(100.0f).bits();
    const auto in = halves("fe", 2, x);
    OpTensor out = in;
    out.elements.clear();
    const auto r = runner.run("LogSoftmax@fe*2.t", {in, scalar_beta(0.8f)}, out);
    ASSERT_EQ(r.status, 0);
    // Each term is 1 - 626 * 2^-23; the sum of d of them, its logarithm.
    const float want = -model_ln(float(d) * bfloat(0x3F800000u - 626));
    for (uint16_t h : decode(r.elements)) EXPECT_EQ(h, Float16(want).bits()) << d;
    EXPECT_NEAR(want, -std::log(double(d)), 1e-3) << d;
  }
}

TEST(Fp16LogSoftmaxGraphs, AnOutputOfOtherExtentsIsRefusedAndKeptUnwritten) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& in = ts.make<PlainFloat16Tensor>({1, 1, 1, 16});
  // Depth 8 against the input's 16: a kernel that went ahead would write past this output.
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 8});
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(beta.raw_data()) = 1.0f;
  std::memset(in.raw_data(), 0, 32);
  auto* ys = static_cast<uint16_t*>(out.raw_data());
  // A recognisable pattern, so that a write made before the refusal is noticed.
  for (int i = 0; i < 8; ++i) ys[i] = 0xABCD;
  zp_test::LogCapture log(0);
  EXPECT_EQ(logsoftmax_fp_impl(out, in, beta), 255);
  EXPECT_TRUE(log.contains("logsoftmax: the output's extents"));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ys[i], 0xABCD);
}

TEST(Fp16LogSoftmaxSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from its stored length. If no record matches, got stays empty and the
    // final comparison fails.
    if (std::string(rec->short_path, rec->short_path_len) != "softmax/fp16_logsoftmax.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, 0x52u);
      EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), "core");
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"q::LogSoftmax LogSoftmax@fe*2.t", "q::LogSoftmax LogSoftmax@Fe*2.t"}));
}

}  // namespace
}  // namespace fp16_logsoftmax_test
}  // namespace ops_int_test
