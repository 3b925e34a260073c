// Log-softmax: the constants, the two polynomials, a model of the quantized
// rows written from their definitions, graphs through the exported interface
// (flat and crouton, both placements) bit-exact against the model and within
// a code of the exact value, the reference, the refusals and the
// registrations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/common/log_exp_bits.h"
#include "ops/softmax/logsoftmax.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace logsoftmax_test {
namespace {

namespace ls = trisk::logsoftmax;

// Checks quantized log-softmax by rebuilding its fixed-point arithmetic and comparing codes
// exactly. model_row measures each code's distance from the row maximum, sums powers of two of it,
// and turns distance plus logarithm into an output code; exact_row does the same in double to
// bound the model's error. The constants and polynomials that model_row borrows from the library
// are tested on their own first. Graph tests then pass codes through run and decode for 8 and 16
// bits, flat and crouton. A float reference, refusals and registrations have tests of their own.
int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

TEST(LogSoftmaxConstants, MantissaShiftFormsAndOutputFactors) {
  struct Case {
    float p;
    uint32_t m8;
    int32_t s8;
    uint32_t m16;
    int32_t s16;
  };
  // Each factor is read as m / 2^s with m cut off, not rounded: 0.09016844 * 2^11 is 184.67 and
  // gives 184. The shift stops at 15 or 31, after which m shrinks instead: 2^-9 becomes 64 / 2^15,
  // and 2^-20 leaves nothing in the 8-bit form.
  for (auto c : {Case{1.0f, 128, 7, 32768, 15}, Case{0.0625f, 128, 11, 32768, 19}, Case{1.5f, 192, 7, 49152, 15},
                 Case{0x1p-8f, 128, 15, 32768, 23}, Case{0x1p-9f, 64, 15, 32768, 24},
                 Case{0x1p-20f, 0, 15, 32768 >> 4, 31}, Case{0.09016844f, 184, 11, 47274, 19}}) {
    const auto a = ls::mant_shift8(c.p), b = ls::mant_shift16(c.p);
    EXPECT_EQ(a.m, c.m8) << c.p;
    EXPECT_EQ(a.s, c.s8) << c.p;
    EXPECT_EQ(b.m, c.m16) << c.p;
    EXPECT_EQ(b.s, c.s16) << c.p;
  }
  // k_e carries log2(e) as 0x3FB8AA3B.
  const auto k = ls::constants8(1.0f, 0.0625f, 16.0f, -3);
  EXPECT_EQ(k.e.m, ls::mant_shift8(0.0625f * std::bit_cast<float>(0x3FB8AA3Bu)).m);
  EXPECT_EQ(k.b.m, 128u);
  EXPECT_EQ(k.m_out, 32768u);
  // 11 is the shift of 0.0625 and 131 the biased exponent of 16.0, so the output shift is 6.
  EXPECT_EQ(k.s_out, 11 + 126 - 131);
  EXPECT_EQ(k.zo, -3);
  struct Out16 {
    float inv;
    uint64_t m;
    int32_t s;
  };
  // Here inv equals m / 2^s with s between 0 and 16. Outside that range s is set to 16 and m takes
  // up the difference: 65536 is (32768 << 17) / 2^16 and 0.25 is 16384 / 2^16.
  for (auto c : {Out16{1.0f, 32768, 15}, Out16{32768.0f, 32768, 0}, Out16{65536.0f, uint64_t{32768} << 17, 16}, Out16{0.5f, 32768, 16}, Out16{0.25f, 16384, 16},
                 Out16{0x1p20f, uint64_t{32768} << 21, 16}, Out16{3.0f, 49152, 14}}) {
    const auto q = ls::constants16(1.0f, 1.0f, c.inv, 65535);
    EXPECT_EQ(q.m_out, c.m) << c.inv;
    EXPECT_EQ(q.s_out, c.s) << c.inv;
    // The largest 16-bit zero point must come back as a positive number.
    EXPECT_EQ(q.zo, 65535);
  }
}

TEST(LogSoftmaxPolynomials, TheQuadraticAndTheCubicApproximateTwoToTheFraction) {
  // All 65536 fractions are tried. The result is 2^14 times the power, and near the end it is held
  // at 32767, since 2^15 would not fit a signed 16-bit value.
  for (uint32_t u = 0; u < 65536; ++u) {
    const double want = 16384.0 * std::exp2(u / 65536.0);
    const int32_t got = ls::exp2_quadratic(u);
    ASSERT_LE(got, 32767);
    ASSERT_NEAR(got, std::min(want, 32767.0), 4.0) << u;
  }
  EXPECT_EQ(ls::exp2_quadratic(0), 16384);
  EXPECT_EQ(ls::exp2_quadratic(0xFFFF), 32767);
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t u = rng() & 0x7FFFFFFF;
    // The cubic itself to rounding, and 2^u to the cubic's own error.
    const double x = u / 0x1p31;
    // The three coefficients add up to about 1, so the cubic runs from 1 at x = 0 to 2 at x = 1
    // and joins the next power of two.
    const double cubic = 0x1p30 * (1 + x * (0x5862D2C9 / 0x1p31 + x * (0x1E74B4C8 / 0x1p31 + x * (0x0928786F / 0x1p31))));
    ASSERT_NEAR(double(ls::exp2_cubic(u)), cubic, 4.0) << u;
    ASSERT_NEAR(double(ls::exp2_cubic(u)) / (0x1p30 * std::exp2(x)), 1.0, 6e-4) << u;
  }
  EXPECT_EQ(ls::exp2_cubic(0), 0x40000000);
  EXPECT_EQ(ls::exp2_cubic(0x7FFFFFFF), 0x7FFFFFFF);
}

// ---- the model ----

struct Quant {
  // A code stands for a real value through its step. The input needs no zero point here because
  // only differences of input codes are used.
  float beta, step_in, step_out;
  int32_t zo;
};

std::vector<int> model_row(std::vector<int> const& q, Quant const& p, bool q8) {
  const float kb = p.beta * p.step_in;
  const float ke = kb * std::bit_cast<float>(0x3FB8AA3Bu);
  const auto me = q8 ? ls::mant_shift8(ke) : ls::mant_shift16(ke);
  const auto mb = q8 ? ls::mant_shift8(kb) : ls::mant_shift16(kb);
  const int qmax = *std::max_element(q.begin(), q.end());
  uint64_t s = 0;
  // At these shifts the polynomial's result, below 2^15 or 2^31, is shifted out completely, so
  // capping n changes no sum and keeps the shift within the type.
  const unsigned cap = q8 ? 15 : 31, bits = q8 ? 16 : 31;
  for (int v : q) {
    const uint64_t t = uint64_t(qmax - v) * me.m;
    const uint64_t n = std::min<uint64_t>(t >> me.s, cap);
    const uint64_t f = (t << (bits - me.s)) & ((1ull << bits) - 1);
    // 2^-(n + f) equals 2^(1 - f) / 2^(n + 1), and inverting the bits gives 1 - f less one step.
    // For an exponent of 1.25, n is 1 and u about 0.75; the quadratic gives about 27554, halved to
    // 13777, and 13777 / 32768 is 0.4204, or 2^-1.25.
    const uint32_t u = uint32_t(~f & ((1ull << bits) - 1));
    s += q8 ? uint64_t(ls::exp2_quadratic(u)) >> n : uint64_t(ls::exp2_cubic(u)) >> n;
  }
  // The polynomials start at 2^14 and 2^30, and the inverted fraction adds one more factor of two,
  // hence 2^-15 and 2^-31.
  const float ln_s = trisk::ops_int::ln_split(float(s) * (q8 ? 0x1p-15f : 0x1p-31f));
  const uint32_t o = std::bit_cast<uint32_t>(1.0f / p.step_out);
  const int eo = int(o >> 23) & 0xFF;
  // The reciprocal of the output step as a 16-bit mantissa with its leading one, cut off below;
  // its exponent goes into the shift.
  int64_t mout = 32768 + ((o & 0x7FFFFF) >> 8);
  std::vector<int> y;
  if (q8) {
    const double l = std::round(std::ldexp(double(ln_s), mb.s));  // half away from zero
    const int sout = mb.s + 126 - eo;
    for (int v : q) {
      const int64_t pp = ((int64_t(qmax - v) * mb.m + int64_t(l)) * mout) >> 16;
      // w is the distance in sixteenths of an output code. With kQ8 and a distance of 16 codes,
      // leaving the logarithm aside, pp is 1024, sout is 6 and w is 256; the next line then yields
      // 255 - 16 = 239.
      const int64_t w = clampi(sout - 4 > 0 ? (pp + (1ll << (sout - 5))) >> (sout - 4) : pp << (4 - sout), -32768, 32767);
      y.push_back(int(clampi((16 * int64_t(int16_t(p.zo)) - w + 8) >> 4, 0, 255)));
    }
  } else {
    int sout = 142 - eo;
    // Keeps the final shift within 0 to 16 and moves the rest of the scaling into mout, as
    // constants16 does.
    if (sout < 0 || sout > 16) {
      mout = 126 - eo >= 0 ? mout >> (126 - eo) : mout << (eo - 126);
      sout = 16;
    }
    // Floor keeps the fraction in [0, 1) even if the logarithm comes out slightly below zero.
    const double lf = std::floor(double(ln_s));
    const int64_t ib = int64_t(lf), fb = int64_t((double(ln_s) - lf) * 0x1p31);
    for (int v : q) {
      const uint64_t pp = uint64_t(qmax - v) * mb.m;
      const int64_t ia = int64_t(pp >> mb.s), fa = int64_t((pp << (31 - mb.s)) & 0x7FFFFFFF);
      // Averaging the two fractions keeps them within 31 bits, and the total shift of 30 instead
      // of 31 restores the factor of two. Two fractions of 0.75 give 1.5 * mout, so the carry into
      // the whole part is not lost.
      const int64_t i = ia + ib, favg = (fa + fb) >> 1;
      const int64_t w = i * mout + (((favg * mout) >> 16) >> 14);
      // Adds half a code before the shift; with sout = 0 there is nothing to round, and the check
      // avoids a negative shift.
      y.push_back(int(clampi((int64_t(uint16_t(p.zo)) * (1ll << sout) - w + (sout ? 1ll << (sout - 1) : 0)) >> sout, 0, 65535)));
    }
  }
  return y;
}

// zo - (k_b delta + ln sum e^(-k_b delta)) / step_out, exactly.
std::vector<double> exact_row(std::vector<int> const& q, Quant const& p) {
  // Returns unrounded, unclamped values; callers clamp them to the code range themselves.
  const double kb = double(p.beta) * p.step_in;
  const int qmax = *std::max_element(q.begin(), q.end());
  double s = 0;
  for (int v : q) s += std::exp(-kb * (qmax - v));
  std::vector<double> y;
  for (int v : q) y.push_back(p.zo - (kb * (qmax - v) + std::log(s)) / p.step_out);
  return y;
}

OpTensor codes(std::string const& tag, std::vector<uint32_t> dims, std::vector<int> const& q, float step) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  // An arbitrary input zero point: it cancels in every difference from the maximum, so it must not
  // show in the results.
  t.offset = 7;
  t.step = step;
  const bool q8 = tag[1] == 'B';
  for (int v : q) {
    // 16-bit codes are stored low byte first, and decode puts them together in the same order.
    t.elements.push_back(uint8_t(v));
    if (!q8) t.elements.push_back(uint8_t(v >> 8));
  }
  t.constant = is_crouton(tag);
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

std::vector<int> decode(std::vector<uint8_t> const& b, bool q8) {
  std::vector<int> v;
  for (size_t i = 0; i < b.size(); i += q8 ? 1 : 2) v.push_back(q8 ? b[i] : b[i] | (b[i + 1] << 8));
  return v;
}

std::vector<int> run(OpRunner& runner, std::string const& tag, std::vector<uint32_t> const& dims,
                     std::vector<int> const& q, Quant const& p) {
  OpTensor out;
  out.tag = tag;
  out.dims = dims;
  out.offset = p.zo;
  out.step = p.step_out;
  const auto r = runner.run("LogSoftmax@" + tag + "*2.t", {codes(tag, dims, q, p.step_in), scalar_beta(p.beta)}, out);
  EXPECT_EQ(r.load, 0) << tag;
  EXPECT_EQ(r.status, 0) << tag;
  return decode(r.elements, tag[1] == 'B');
}

// Log-softmax is never above zero, so the zero points sit at or near the top code. 8-bit codes
// reach down to 255 * 0.0625, about 16 below zero, and 16-bit codes to about 63.5 below.
const Quant kQ8{1.0f, 0.0625f, 0.0625f, 255};
const Quant kQ16{1.0f, 1.0f / 2048, 1.0f / 1024, 65000};

TEST(LogSoftmaxGraphs, QuantizedRowsMatchTheModelAndTheExactValueFlatAndCrouton) {
  OpRunner runner;
  for (bool q8 : {true, false})
    for (uint32_t d : {1u, 33u, 200u}) {
      const Quant p = q8 ? kQ8 : kQ16;
      const std::vector<uint32_t> dims = {2, 3, 5, d};
      const uint32_t rows = 30;
      std::mt19937 rng(d * 3 + q8);
      const int hi = q8 ? 255 : 65535, spread = q8 ? 160 : 40000;
      std::vector<int> q(rows * d);
      // The spread is wider than half the code range, so part of the codes are clamped to 0 or to
      // the top and the rows include the largest possible distances.
      for (auto& v : q) v = std::clamp(hi / 2 + int(rng() % (2 * spread + 1)) - spread, 0, hi);
      std::vector<int> want;
      // The model must first be within one code of the exact value; only then does it serve as the
      // bit-exact expectation for the graphs.
      for (uint32_t r = 0; r < rows; ++r) {
        const std::vector<int> row(q.begin() + r * d, q.begin() + (r + 1) * d);
        const auto m = model_row(row, p, q8);
        const auto x = exact_row(row, p);
        for (uint32_t j = 0; j < d; ++j)
          ASSERT_LE(std::abs(m[j] - std::clamp(x[j], 0.0, double(hi))), 1.0) << q8 << " d " << d << " " << r << " " << j;
        want.insert(want.end(), m.begin(), m.end());
      }
      // One expected vector serves four tags, so neither the layout nor the placement may alter a
      // code.
      for (std::string pl : {"f", "F", "c", "C"}) {
        const std::string tag = pl + (q8 ? "B" : "H");
        ASSERT_EQ(run(runner, tag, dims, q, p), want) << tag << " depth " << d;
      }
    }
}

TEST(LogSoftmaxGraphs, EqualRowsDepthOneAndExponentsThatAddNothing) {
  OpRunner runner;
  for (bool q8 : {true, false}) {
    const Quant p = q8 ? kQ8 : kQ16;
    const int hi = q8 ? 255 : 65535;
    const std::string f = q8 ? "fB" : "fH", c = q8 ? "cB" : "cH";
    // All equal: zo - ln(D) / step_out.
    for (uint32_t d : {1u, 2u, 33u, 200u}) {
      const std::vector<int> q(d, q8 ? 77 : 30000);
      for (auto const& tag : {f, c}) {
        const auto got = run(runner, tag, {1, 1, 1, d}, q, p);
        // For 200 equal 8-bit codes, ln(200) / 0.0625 is 84.8, which puts the outputs near 170.
        for (int v : got) EXPECT_NEAR(v, p.zo - std::log(double(d)) / p.step_out, 1.0) << tag << " " << d;
        if (d == 1) {
          EXPECT_EQ(got[0], p.zo) << tag;
        }
      }
    }
    // A code whose exponent delta k_e reaches 15 (8-bit) or 31 (16-bit) is
    // shifted out: the maximum's output is that of depth 1.
    const double ke = double(p.beta) * p.step_in * 1.4426950408889634;
    const int far = 0, top = q8 ? 255 : 65535;
    // Guards the premise of the test: the exponent is about 23 for 8 bits and 46 for 16 bits, so
    // the far code adds nothing to the sum.
    ASSERT_GE(ke * (top - far), q8 ? 15.0 : 31.0);
    for (auto const& tag : {f, c}) {
      const auto got = run(runner, tag, {1, 1, 1, 2}, {top, far}, p);
      EXPECT_EQ(got[0], p.zo) << tag;
      // With a logarithm of zero, only the scaled distance is left. It gives code 0 for 8 bits;
      // for 16 bits, 65000 - 32767.5 rounds to 32233.
      EXPECT_EQ(got[1], std::clamp(int(std::lround(p.zo - (top - far) * double(p.step_in) / p.step_out)), 0, hi)) << tag;
    }
  }
}

TEST(LogSoftmaxReference, RowsOfAnyTensorWithNaNSkippedInTheMaximum) {
  OpRunner runner;
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> x;
    float beta;
  };
  for (auto const& c : {Case{{1, 2, 3, 4}, 1.0f}, Case{{nan, 2, -3, 0.5f}, 0.7f}, Case{{-0.0f, 0.0f, -1.0f}, 2.0f},
                        Case{{5}, 1.0f}}) {
    const uint32_t d = uint32_t(c.x.size());
    OpTensor in;
    in.tag = "ff";
    in.dims = {1, 1, 1, d};
    in.elements = bytes_of(c.x);
    OpTensor out = in;
    out.elements.clear();
    zp_test::LogCapture log(11);
    const auto r = runner.run("LogSoftmax@t*3", {in, scalar_beta(c.beta)}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(log.contains(
        "logsoftmax:20:reference logsoftmax (int logsoftmax_ref(Ttype &, const Ttype &, const Tensor &) [Ttype = Tensor])"));
    std::vector<float> got(d);
    std::memcpy(got.data(), r.elements.data(), 4 * d);
    float m = -INFINITY, s = 0;
    // A comparison with NaN is false, so NaN never becomes the maximum. It still enters the sum
    // below, which makes every output of that row NaN.
    for (float v : c.x)
      if (v > m) m = v;
    for (float v : c.x) s += expf(c.beta * (v - m));
    for (uint32_t j = 0; j < d; ++j) {
      // The fused operation rounds once. A separate multiply and add could differ in the last bit
      // and fail the exact comparison.
      const float want = fmaf(c.beta, c.x[j] - m, -logf(s));
      // A NaN is left out of the maximum but not out of the sum.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[j])) << j;
      } else {
        EXPECT_EQ(got[j], want) << j;
      }
    }
  }
}

TEST(LogSoftmaxBodies, AnOutputOfOtherExtentsIsRefusedAndKeptUnwritten) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 2, 16});
  // Half the input's rows: the input holds 32 codes and this output has room for 16.
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 16});
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(beta.raw_data()) = 1.0f;
  std::memset(in.raw_data(), 3, 32);
  std::memset(out.raw_data(), 0xA5, 16);
  zp_test::LogCapture log(0);
  EXPECT_EQ((logsoftmax_approx_impl<QuantUint8Tensor, QuantUint8Tensor>(out, in, beta)), 255);
  EXPECT_TRUE(log.contains("logsoftmax: the output's extents"));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[i], 0xA5);
  auto& cin = ts.make<QUint16CroutonTensor>({1, 2, 2, 40});
  // The depth differs by one, so a near match of the extents must be refused as well.
  auto& cout = ts.make<QUint16CroutonTensor>({1, 2, 2, 39});
  for (unsigned i = 0; i < cout.blocktab_len(); ++i) std::memset(*cout.blocktab_at(i), 0x5A, 2048);
  EXPECT_EQ((logsoftmax_approx_crouton_impl<QUint16CroutonTensor, QUint16CroutonTensor>(cout, cin, beta)), 255);
  for (unsigned i = 0; i < cout.blocktab_len(); ++i)
    for (int k = 0; k < 2048; ++k) ASSERT_EQ(static_cast<uint8_t*>(*cout.blocktab_at(i))[k], 0x5A);
}

TEST(LogSoftmaxSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "softmax/logsoftmax.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + sig);
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, 0x52u) << sig;
      EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), "core") << sig;
    }
  }
  // One entry for the float reference, then eight for two code widths in two layouts and two
  // placements.
  std::set<std::string> want = {"q::LogSoftmax LogSoftmax@t*3"};
  for (std::string t : {"fB", "FB", "cB", "CB", "fH", "FH", "cH", "CH"}) want.insert("q::LogSoftmax LogSoftmax@" + t + "*2.t");
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace logsoftmax_test
}  // namespace ops_int_test
