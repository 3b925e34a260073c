// Float16 crouton masked softmax: the exponential and the reciprocal against
// models written from their definitions, graphs through the exported
// interface in both placements and both variants against a model of the
// rows and within half precision of the exact masked softmax, the refusals
// and the registrations.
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
#include "ops/softmax/fp16_masked_softmax.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_masked_softmax_test {
namespace {

namespace fm = trisk::fp16_masked_softmax;

// Holds the float16 masked softmax to a model whose row takes its maximum and sum from elements
// with mask code 0 and writes 0 for the rest. random_grid makes inputs and masks, model turns them
// into expected halves row by row, and run sends the same grid through OpRunner under a chosen tag
// and variant. Bit functions are compared first, then graphs with the model, and the model with a
// double-precision softmax. The last tests call the kernel directly with wrong extents and read
// the registration records after register_builtin_ops.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float bfloat(uint32_t b) { return std::bit_cast<float>(b); }
float half(uint16_t h) { return float(Float16::from_bits(h)); }

// Computes 2^-|t| by subtracting |t|, in steps of 2^-23, from the bits of 1.0; the sign of t is
// not used. For t = -1.5, f is the bits of 0.375 and the correction c brings it to about 0.35353,
// against an exact 0.35355.
float model_exp2(float t) {
  const uint32_t y = fbits(t);
  const uint32_t m = (y & 0x7FFFFF) | 0x800000;
  // The left shift stops at 5, which keeps u below 2^29 and the result positive. From |t| = 64 on,
  // the value wraps into exponents between 32 and 64: t = -64 gives about 2^-32, which still
  // rounds to 0 as a half.
  const int k = std::clamp(127 - int((y >> 23) & 0xFF), -5, 31);
  const uint32_t u = k >= 0 ? m >> k : m << -k;
  const uint32_t f = 0x3F800000u - u;
  // The fraction of the exponent, taken from the upper 16 mantissa bits, drives the cubic that
  // turns the linear mantissa into a power of two.
  const int64_t g = (f >> 7) & 0xFFFF;
  int64_t c = 0x1CF480 + ((g * 1277) >> 7);
  c = ((c * g) >> 16) - 0x26F0A0;
  c = ((c * g) >> 16) - 0x272;
  return bfloat(uint32_t(int64_t(f) + c));
}

// Takes 1/s as the inverse square root of s * s: a first guess from the halved exponent bits, then
// one Newton step. This holds for s >= 0, and s = 0 gives a large finite number instead of
// infinity.
float model_reciprocal(float s) {
  const float s2 = s * s;
  const float y = bfloat(0x5F3759DFu - (fbits(s2) >> 1));
  return y * (1.5f - ((0.5f * s2) * y) * y);
}

// One (b, h, w) row of d halves and mask codes.
std::vector<uint16_t> model_row(uint16_t const* x, uint16_t const* mask, uint32_t d, float beta) {
  // 1.442695 is log2(e), so the power of two taken below equals e^(beta * (x - m)).
  const float scale = beta * 1.442695f;
  // Excluded elements do not raise the maximum. If none takes part, m stays at minus infinity, but
  // it is then never used in a difference.
  float m = -INFINITY;
  for (uint32_t j = 0; j < d; ++j)
    if (mask[j] == 0) m = std::max(m, half(x[j]));
  float lanes[32] = {};
  std::vector<uint16_t> e(d);
  for (uint32_t j = 0; j < d; ++j) {
    const float v = mask[j] == 0 ? model_exp2((half(x[j]) - m) * scale) : 0.0f;
    // The sum takes the unrounded float while e keeps the term rounded to half. Summing the
    // rounded halves instead would give other bits.
    lanes[j % 32] += v;
    e[j] = Float16(v).bits();
  }
  for (int s = 16; s > 0; s /= 2)
    for (int i = 0; i < s; ++i) lanes[i] += lanes[i + s];
  const float r = model_reciprocal(lanes[0]);
  // The stored half is multiplied and rounded a second time. In a row with nothing taking part the
  // sum is 0, the factor is finite, and each output is 0 rather than NaN.
  for (auto& h : e) h = Float16(half(h) * r).bits();
  return e;
}

TEST(Fp16MaskedSoftmaxBits, TheExponentialAndTheReciprocalFollowTheirDefinitions) {
  EXPECT_EQ(fbits(fm::exp2_term(0.0f)), 0x3F800000u - 626);
  // Infinity has a zero mantissa field, so the capped shift yields about 2^-32: positive, yet
  // under the 1e-9 bound.
  const float tiny = fm::exp2_term(-INFINITY);
  EXPECT_GT(tiny, 0.0f);
  EXPECT_LT(tiny, 1e-9f);
  EXPECT_GT(fm::exp2_term(std::nanf("")), 0.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-60.0f, 0.0f);
  // The values from -63.9 on lie around and beyond the capped shift. They must agree with the
  // model's bits, but closeness to 2^t is asked only above -60.
  std::vector<float> ts = {-1e-30f, -1e-6f, -0.5f, -1.0f, -1.5f, -31.0f, -63.9f, -64.0f, -100.0f, -1e9f};
  for (int i = 0; i < 3000; ++i) ts.push_back(u(rng));
  for (float t : ts) {
    ASSERT_EQ(fbits(fm::exp2_term(t)), fbits(model_exp2(t))) << t;
    if (t > -60.0f) {
      ASSERT_NEAR(fm::exp2_term(t) / std::exp2(double(t)), 1.0, 2e-4) << t;
    }
  }
  // The square is 0, so the Newton step reduces to the first guess times 1.5.
  EXPECT_EQ(fm::reciprocal(0.0f), bfloat(0x5F3759DF) * 1.5f);
  // A row's sum is at least its maximum's own term, close to 1, so the range starts a little below
  // that.
  std::uniform_real_distribution<float> s(0.5f, 5000.0f);
  for (int i = 0; i < 2000; ++i) {
    const float v = s(rng);
    ASSERT_EQ(fbits(fm::reciprocal(v)), fbits(model_reciprocal(v))) << v;
    // One Newton step leaves a relative error of just under 0.2 percent, which sets this bound.
    ASSERT_NEAR(fm::reciprocal(v) * v, 1.0, 2e-3) << v;
  }
}

// x and mask run in parallel, flat, with the depth innermost; dims holds four extents whose
// product is the length of both.
struct Grid {
  std::vector<uint32_t> dims;
  std::vector<uint16_t> x, mask;
};

// Mask codes: mostly +0.0, then -0.0, 1.0 and a NaN, each excluding.
Grid random_grid(std::vector<uint32_t> dims, uint32_t seed, float spread, int excluded_percent) {
  Grid g{dims, {}, {}};
  const uint32_t n = dims[0] * dims[1] * dims[2] * dims[3];
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-spread, spread);
  // 0x0001 is the smallest positive half. Together with -0.0 it shows that the mask is judged by
  // its bits and not by a comparison with zero.
  const uint16_t codes[] = {0x8000, 0x3C00, 0x7E00, 0x0001};
  for (uint32_t i = 0; i < n; ++i) {
    g.x.push_back(Float16(u(rng)).bits());
    g.mask.push_back(int(rng() % 100) < excluded_percent ? codes[rng() % 4] : 0);
  }
  return g;
}

// Batch, height and width are flattened into rows, as no row depends on another.
std::vector<uint16_t> model(Grid const& g, float beta) {
  const uint32_t d = g.dims[3], rows = uint32_t(g.x.size()) / d;
  std::vector<uint16_t> y;
  for (uint32_t r = 0; r < rows; ++r) {
    auto v = model_row(&g.x[r * d], &g.mask[r * d], d, beta);
    y.insert(y.end(), v.begin(), v.end());
  }
  return y;
}

OpTensor halves(std::string const& tag, std::vector<uint32_t> const& dims, std::vector<uint16_t> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = true;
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

std::vector<uint16_t> run(OpRunner& runner, std::string const& tag, bool v1, Grid const& g, float beta) {
  OpTensor out;
  out.tag = tag;
  out.dims = g.dims;
  const std::string sig = std::string("MaskedSoftmax.fp16.crouton") + (v1 ? "^010" : "") + "@" + tag + "*3.t";
  const auto r = runner.run(sig, {halves(tag, g.dims, g.x), halves(tag, g.dims, g.mask), scalar_beta(beta)}, out);
  // Expectations rather than assertions, because gtest's ASSERT macros need a function returning
  // void.
  EXPECT_EQ(r.load, 0) << sig;
  EXPECT_EQ(r.status, 0) << sig;
  return decode(r.elements);
}

TEST(Fp16MaskedSoftmaxGraphs, BothVariantsInBothPlacementsMatchTheModelAndTheExactValue) {
  OpRunner runner;
  struct Case {
    std::vector<uint32_t> dims;
    float beta, spread;
    int excluded;
  };
  // Depth 32 fills the lanes once, 45, 70 and 100 end in a partly filled group, and 1 and 3 never
  // fill one. The share of excluded elements goes from none to 95 percent.
  const Case cases[] = {{{2, 9, 5, 45}, 1.0f, 4.0f, 30},  {{1, 3, 6, 32}, 0.3f, 10.0f, 10},
                        {{1, 2, 3, 70}, 2.0f, 3.0f, 50},  {{1, 1, 1, 3}, 1.0f, 2.0f, 0},
                        {{1, 10, 4, 100}, 0.7f, 6.0f, 95}, {{1, 1, 2, 1}, 1.0f, 1.0f, 0}};
  for (auto const& c : cases) {
    const Grid g = random_grid(c.dims, c.dims[3] * 7 + c.dims[1], c.spread, c.excluded);
    const auto want = model(g, c.beta);
    for (std::string tag : {"ce", "Ce"})
      for (bool v1 : {false, true}) {
        zp_test::LogCapture log(11);
        const auto got = run(runner, tag, v1, g, c.beta);
        // One grid and one expected result serve all four runs, so placement and variant may not
        // change a single bit.
        ASSERT_EQ(got, want) << tag << " version " << v1 << " depth " << c.dims[3];
        EXPECT_TRUE(log.contains(
            std::string("fp16_masked_softmax:217:crouton fp16 maskedsoftmax (int masked_softmax_fp_crouton_impl(") +
            "OutTtype &, const InTtype &, const MaskTtype &, const Tensor &) [OutTtype = ConcreteTensor<Tdefs::" +
            (tag == "Ce" ? "F16Crouton_TCM" : "F16Crouton") + ">, InTtype = ConcreteTensor<Tdefs::" +
            (tag == "Ce" ? "F16Crouton_TCM" : "F16Crouton") + ">, MaskTtype = ConcreteTensor<Tdefs::" +
            (tag == "Ce" ? "F16Crouton_TCM" : "F16Crouton") + ">, VERSION = " + (v1 ? "1" : "0") + "])"));
      }
    // Against the exact masked softmax; rows with nothing taking part are 0.
    const uint32_t d = c.dims[3];
    for (size_t r = 0; r < g.x.size() / d; ++r) {
      double m = -INFINITY, s = 0;
      for (uint32_t j = 0; j < d; ++j)
        if (g.mask[r * d + j] == 0) m = std::max(m, double(half(g.x[r * d + j])));
      for (uint32_t j = 0; j < d; ++j)
        if (g.mask[r * d + j] == 0) s += std::exp(c.beta * (half(g.x[r * d + j]) - m));
      for (uint32_t j = 0; j < d; ++j) {
        const double y = g.mask[r * d + j] == 0 ? std::exp(c.beta * (half(g.x[r * d + j]) - m)) / s : 0.0;
        // The relative part covers the reciprocal's error and two roundings to half; the absolute
        // part covers results too small for full half precision.
        ASSERT_NEAR(half(want[r * d + j]), y, 3e-3 * y + 1e-5) << r << " " << j;
      }
    }
  }
}

TEST(Fp16MaskedSoftmaxGraphs, EqualInputsShareOneOverTheCountAndMinusZeroIsLeftOut) {
  OpRunner runner;
  Grid g{{1, 1, 1, 40}, std::vector<uint16_t>(40, Float16(2.5f).bits()), std::vector<uint16_t>(40, 0)};
  for (uint32_t j = 0; j < 40; j += 4) g.mask[j] = 0x8000;  // -0.0: 10 left out, 30 take part
  const auto got = run(runner, "ce", false, g, 1.0f);
  for (uint32_t j = 0; j < 40; ++j) {
    if (j % 4 == 0)
      EXPECT_EQ(got[j], 0) << j;
    else
      EXPECT_NEAR(half(got[j]), 1.0 / 30, 1e-4) << j;
  }
  // The depths past 40 in the last block hold +0.0 with mask code 0: were
  // they read, they would raise the maximum above these -20s and the stored
  // halves of 2^(-20 log2 e) would underflow to 0.
  for (auto& h : g.x) h = Float16(-20.0f).bits();
  const auto got2 = run(runner, "Ce", true, g, 1.0f);
  EXPECT_EQ(got2, model(g, 1.0f));
  for (uint32_t j = 1; j < 40; j += 4) EXPECT_NEAR(half(got2[j]), 1.0 / 30, 1e-4) << j;
  // Nothing taking part: every output 0.
  for (auto& c : g.mask) c = 0x8000;
  for (bool v1 : {false, true})
    for (uint16_t h : run(runner, "ce", v1, g, 1.0f)) EXPECT_EQ(h, 0) << v1;
}

TEST(Fp16MaskedSoftmaxBodies, AMaskOrOutputOfOtherExtentsIsRefusedAndNothingWritten) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& in = ts.make<F16CroutonTensor>({1, 2, 4, 64});
  auto& out = ts.make<F16CroutonTensor>({1, 2, 4, 64});
  auto& small_mask = ts.make<F16CroutonTensor>({1, 2, 4, 32});
  auto& mask = ts.make<F16CroutonTensor>({1, 2, 4, 64});
  auto& small_out = ts.make<F16CroutonTensor>({1, 1, 4, 64});
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(beta.raw_data()) = 1.0f;
  for (auto* t : {&in, &out, &small_mask, &mask, &small_out})
    for (unsigned i = 0; i < t->blocktab_len(); ++i) std::memset(*t->blocktab_at(i), 0x5A, 2048);
  zp_test::LogCapture log(0);
  // The wrong mask goes to variant 0 and the wrong output to variant 1. The extra parentheses keep
  // the commas of the template arguments from splitting the macro's arguments.
  EXPECT_EQ((masked_softmax_fp_crouton_impl<F16CroutonTensor, F16CroutonTensor, F16CroutonTensor, 0>(out, in, small_mask,
                                                                                                      beta)),
            255);
  EXPECT_EQ((masked_softmax_fp_crouton_impl<F16CroutonTensor, F16CroutonTensor, F16CroutonTensor, 1>(small_out, in, mask,
                                                                                                      beta)),
            255);
  EXPECT_TRUE(log.contains("masked softmax: the output or mask does not match the input's 1x2x4x64 blocks"));
  // out had the right extents and only its mask was wrong, so it must be as untouched as
  // small_out.
  for (auto* t : {&out, &small_out})
    for (unsigned i = 0; i < t->blocktab_len(); ++i) {
      auto const* p = static_cast<uint8_t const*>(*t->blocktab_at(i));
      for (int k = 0; k < 2048; ++k) ASSERT_EQ(p[k], 0x5A);
    }
}

TEST(Fp16MaskedSoftmaxSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "softmax/fp16_masked_softmax.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + sig);
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, 0x62u) << sig;
      // The flag must be nonzero exactly for the signatures without ^010.
      EXPECT_EQ(rec->impls[i].flag != 0, sig.find("^010") == std::string::npos) << sig;
      EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), "core") << sig;
    }
  }
  std::set<std::string> want;
  for (std::string t : {"ce", "Ce"}) {
    // Two variants in two placements make four entries; an additional or absent one breaks the set
    // comparison.
    want.insert("q::MaskedSoftmax.fp16.crouton MaskedSoftmax.fp16.crouton@" + t + "*3.t");
    want.insert("q::MaskedSoftmax.fp16.crouton^010 MaskedSoftmax.fp16.crouton^010@" + t + "*3.t");
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace fp16_masked_softmax_test
}  // namespace ops_int_test
