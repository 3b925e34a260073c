// Float16 pooling through the exported interface: every row of the average
// op's kernel table (told by its debug trace) against a model of that
// kernel's arithmetic and against the padded reference (sum over the inside
// positions, divided by their count), the reference cases, the refused and
// empty geometries; the partial-sum scaling; max pooling of every batch by
// each of its loops against the test's general loop.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/pool/fp16_rounding.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/pool/pool_test_support.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_pool_test {
namespace {

using namespace fp16_values;
using pool_support::output;
using pool_support::trace_of;

unsigned low_byte_of(int status) { return static_cast<uint8_t>(status); }

// Halves in (-8, 8), rounded by the test's own rounding.
std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-8.0, 8.0);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16(u(rng));
  return v;
}

int count_of_text(zp_test::LogCapture const& log, std::string const& needle) {
  int n = 0;
  for (auto const& m : log.messages()) n += m.text.find(needle) != std::string::npos;
  return n;
}

// ---- the kernels' rounding ----

// Against the test's own rounding: every half, the midpoints between
// neighbouring halves and the floats next to them, random bit patterns.
TEST(Fp16PoolRounding, RoundingToHalfIsTheNearestEvenHalfKeptInSinglePrecision) {
  auto check = [](float f) {
    const uint16_t want = std::isnan(f) ? uint16_t(((std::bit_cast<uint32_t>(f) >> 16) & 0x8000) | 0x7E00 |
                                                   ((std::bit_cast<uint32_t>(f) >> 13) & 0x1FF))
                                        : round16(double(f));
    const float r = trisk::fp16_pool::round_to_half(f);
    ASSERT_EQ(trisk::fp16_pool::half_bits_of(r), want) << std::hexfloat << f;
    if (!nan16(want)) {
      ASSERT_EQ(double(r), value16(want)) << std::hexfloat << f;
    }
  };
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if (nan16(uint16_t(h))) continue;
    const float f = float(value16(uint16_t(h)));
    check(f);
    if ((h & 0x7FFF) < 0x7C00) {
      const float next = float(value16(uint16_t(h + 1)));
      const float mid = float((double(f) + double(next)) / 2);
      check(mid);
      check(std::nextafter(mid, 0.0f));
      check(std::nextafter(mid, 1e30f * (f < 0 ? -1 : 1)));
    }
  }
  for (float f : {65504.0f, 65519.996f, 65520.0f, 1e30f, -1e30f, 0x1p-25f, 0x1.000002p-25f, 0x1p-26f, 1e-40f,
                  std::bit_cast<float>(0x7FA01234u), std::bit_cast<float>(0xFFC00001u)}) {
    check(f);
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 2000000; ++i) check(std::bit_cast<float>(uint32_t(rng())));
}

// ---- the average op ----

struct Geometry {
  uint32_t wh, ww, sh, sw, sd = 1;
  std::vector<uint32_t> pb, so, total;  // (b, h, w, d)
  uint32_t oh() const { return (int64_t(total[1]) - wh + sh) / sh; }
  uint32_t ow() const { return (int64_t(total[2]) - ww + sw) / sw; }
};

// The input positions of output (b, y, x, c) that lie inside: f(value) each.
template <class F>
unsigned visit(Geometry const& g, Dims const& in, std::vector<uint16_t> const& v, uint32_t b, uint32_t y, uint32_t x,
               uint32_t c, F const& f) {
  unsigned n = 0;
  const int64_t ib = int64_t(b) + g.so[0], id = int64_t(c) * g.sd + int64_t(g.so[3]) - g.pb[3];
  if (ib >= in[0] || id < 0 || id >= in[3]) return 0;
  for (uint32_t i = 0; i < g.wh; ++i) {
    const int64_t r = int64_t(y) * g.sh + int64_t(g.so[1]) - g.pb[1] + i;
    if (r < 0 || r >= in[1]) continue;
    for (uint32_t j = 0; j < g.ww; ++j) {
      const int64_t col = int64_t(x) * g.sw + int64_t(g.so[2]) - g.pb[2] + j;
      if (col < 0 || col >= in[2]) continue;
      f(v[((ib * in[1] + r) * in[2] + col) * in[3] + id], i, j);
      ++n;
    }
  }
  return n;
}

// The padded reference: single-precision sum of the inside elements in
// window order over their count, one rounding; none inside is 0 / 0, the
// quiet NaN 0x7E00.
std::vector<uint16_t> reference_model(Geometry const& g, Dims const& in, std::vector<uint16_t> const& v) {
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < g.total[0]; ++b)
    for (uint32_t y = 0; y < g.oh(); ++y)
      for (uint32_t x = 0; x < g.ow(); ++x)
        for (uint32_t c = 0; c < g.total[3]; ++c) {
          float s = 0.0f;
          const unsigned n = visit(g, in, v, b, y, x, c, [&](uint16_t h, uint32_t, uint32_t) { s += float(value16(h)); });
          r.push_back(n == 0 ? 0x7E00 : round16(double(s / float(n))));
        }
  return r;
}

// The kernels' arithmetic. Area: the single-precision sum times the factor,
// one rounding. 3x3: each row's sum rounded to half at every add, the rows'
// sums likewise, then times the half 1/9, 1/6 or 1/4 of the inside count.
enum class Arith { area, window3x3, copy };

std::vector<uint16_t> kernel_model(Geometry const& g, Dims const& in, std::vector<uint16_t> const& v, Arith a) {
  const float area = float(1.0 / (double(g.wh) * g.ww));
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < g.total[0]; ++b)
    for (uint32_t y = 0; y < g.oh(); ++y)
      for (uint32_t x = 0; x < g.ow(); ++x)
        for (uint32_t c = 0; c < g.total[3]; ++c) {
          if (a == Arith::area) {
            float s = 0.0f;
            visit(g, in, v, b, y, x, c, [&](uint16_t h, uint32_t, uint32_t) { s += float(value16(h)); });
            r.push_back(round16(double(s * area)));
          } else if (a == Arith::copy) {
            uint16_t got = 0;
            visit(g, in, v, b, y, x, c, [&](uint16_t h, uint32_t, uint32_t) { got = h; });
            r.push_back(got);
          } else {
            double rows[3] = {0, 0, 0};
            bool row_in[3] = {false, false, false};
            const unsigned n = visit(g, in, v, b, y, x, c, [&](uint16_t h, uint32_t i, uint32_t) {
              rows[i] = value16(round16(rows[i] + value16(h)));
              row_in[i] = true;
            });
            double col = 0;
            for (int i = 0; i < 3; ++i)
              if (row_in[i]) col = value16(round16(col + rows[i]));
            const uint16_t f = n == 9 ? 0x2F1C : n == 6 ? 0x3155 : 0x3400;
            r.push_back(round16(col * value16(f)));
          }
        }
  return r;
}

struct AvgRun {
  int status = -1;
  std::vector<uint16_t> out;
  std::string kernel;
  bool reference_warning = false;
};

AvgRun run_avg(OpRunner& runner, std::string const& tag, Dims const& in_dims, std::vector<uint16_t> const& v,
               Geometry const& g, std::vector<uint32_t> in_pad = {}, Dims out_dims = {}) {
  if (out_dims.empty()) out_dims = {g.total[0], g.oh(), g.ow(), g.total[3]};
  const std::string sig = tag == "ce" ? "AvgPool_with_pad@ce*2.s4*5" : "AvgPool_with_pad.tcm@Ce*2.s4*5";
  zp_test::LogCapture log(11);
  auto r = runner.run(sig,
                      {halves_t(tag, in_dims, v, in_pad), shape4({1, g.wh, g.ww, 1}), shape4({1, g.sh, g.sw, g.sd}),
                       shape4(g.pb), shape4(g.so), shape4(g.total)},
                      output(tag, out_dims));
  EXPECT_EQ(r.load, 0);
  AvgRun a;
  a.status = r.status;
  a.out = decode(r.elements);
  a.kernel = trace_of(log, "avgpool pad kernel: ");
  a.reference_warning = count_of_text(log, "WARNING:Avgpool pad execute reference code! in = ") == 1 &&
                        count_of_text(log, "WARNING:avgpool pad execute... dims=") == 1;
  EXPECT_TRUE(log.contains("avgpool pad execute... dims=")) << "the debug line";
  EXPECT_TRUE(log.contains("total_input_size=")) << "the debug line";
  return a;
}

// Within a few roundings of the reference: |k - r| no more than 2^-7 of the
// window's mean magnitude (each half rounding of a partial sum is off by at
// most 2^-11 of that sum's magnitude), plus the smallest subnormal.
void expect_near_reference(std::vector<uint16_t> const& got, std::vector<uint16_t> const& ref,
                           std::vector<uint16_t> const& mean_magnitude) {
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const double a = value16(got[i]), b = value16(ref[i]);
    EXPECT_LE(std::fabs(a - b), std::ldexp(value16(mean_magnitude[i]), -7) + std::ldexp(1.0, -24)) << i;
  }
}

std::vector<uint16_t> magnitudes(std::vector<uint16_t> v) {
  for (auto& h : v) h &= 0x7FFF;
  return v;
}

TEST(Fp16AvgPoolSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("pool/fp16_pool.cpp"),
            (std::set<std::string>{"q::AvgPool_with_pad AvgPool_with_pad@ce*2.s4*5",
                                   "q::AvgPool_with_pad.tcm AvgPool_with_pad.tcm@Ce*2.s4*5",
                                   "q::AvgPool.AccumPartials AvgPool.AccumPartials@ce.ff.nf.ni*2",
                                   "q::AvgPool.AccumPartials.tcm AvgPool.AccumPartials.tcm@Ce.Ff.nf.ni*2",
                                   "q::AvgPool.AccumPartials.tcm AvgPool.AccumPartials.tcm@Ce.ff.nf.ni*2",
                                   "q::MaxPool_valid MaxPool_valid@ce*2.s4*2",
                                   "q::MaxPool_valid.tcm MaxPool_valid.tcm@Ce*2.s4*2"}));
}

struct KernelCase {
  std::string what;
  Dims in;
  Geometry g;
  std::string kernel;  // the trace; "reference" for the fallback
  Arith arith;
};

std::vector<KernelCase> kernel_cases() {
  return {
      {"3x3/1 one-element padding", {2, 9, 10, 40}, {3, 3, 1, 1, 1, {0, 1, 1, 0}, {0, 0, 0, 0}, {2, 11, 12, 40}},
       "3x3 stride 1", Arith::window3x3},
      {"3x3/1 slice of a padded plane", {1, 6, 7, 32}, {3, 3, 1, 1, 1, {0, 2, 2, 0}, {0, 1, 1, 0}, {1, 8, 9, 32}},
       "3x3 stride 1", Arith::window3x3},
      {"global over the whole image", {2, 5, 7, 33}, {5, 7, 1, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 5, 7, 33}},
       "global", Arith::area},
      {"global 3x3 without padding", {1, 3, 3, 64}, {3, 3, 2, 2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 3, 64}},
       "global", Arith::area},
      {"3x3/2 with the bottom and right edges", {2, 8, 8, 40}, {3, 3, 2, 2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 9, 9, 40}},
       "3x3 stride 2", Arith::window3x3},
      {"3x3/2 inside", {1, 9, 11, 32}, {3, 3, 2, 2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 9, 11, 32}}, "3x3 stride 2",
       Arith::window3x3},
      {"2x2/2", {2, 8, 10, 40}, {2, 2, 2, 2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 8, 10, 40}}, "2x2 stride 2",
       Arith::area},
      {"1x1/2", {1, 9, 7, 40}, {1, 1, 2, 2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 9, 7, 40}}, "1x1 stride 2",
       Arith::copy},
      {"stride 8", {1, 16, 24, 32}, {8, 8, 8, 8, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 16, 24, 32}}, "stride 8",
       Arith::area},
      {"stride 1 window 2x2", {2, 5, 6, 40}, {2, 2, 1, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 5, 6, 40}},
       "stride 1 or 4", Arith::area},
      {"stride 4 window 4x4", {1, 8, 12, 32}, {4, 4, 4, 4, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 12, 32}},
       "stride 1 or 4", Arith::area},
  };
}

TEST(Fp16AvgPoolDispatch, EveryKernelRowIsTakenAndMatchesItsModelAndTheReference) {
  OpRunner runner;
  uint32_t seed = 100;
  for (auto const& c : kernel_cases()) {
    for (std::string tag : {"ce", "Ce"}) {
      SCOPED_TRACE(c.what + " " + tag);
      const auto v = moderate(count(c.in), seed++);
      const AvgRun a = run_avg(runner, tag, c.in, v, c.g);
      ASSERT_EQ(a.status, 0);
      EXPECT_EQ(a.kernel, c.kernel);
      EXPECT_FALSE(a.reference_warning);
      EXPECT_EQ(a.out, kernel_model(c.g, c.in, v, c.arith));
      expect_near_reference(a.out, reference_model(c.g, c.in, v), reference_model(c.g, c.in, magnitudes(v)));
    }
  }
}

// Corners of the one-element padding average 4 elements, edges 6: on a plane
// of ones each output is 1 (0x3C00) in the 3x3 kernels, and on a plane of
// the value (h + 1) the corner is the mean of its four.
TEST(Fp16AvgPoolDispatch, CornersDivideByFourAndEdgesBySix) {
  OpRunner runner;
  const Dims in = {1, 4, 5, 32};
  std::vector<uint16_t> v;
  for (uint32_t h = 0; h < 4; ++h)
    for (uint32_t w = 0; w < 5; ++w)
      for (uint32_t d = 0; d < 32; ++d) v.push_back(round16(double(h * 5 + w)));
  const Geometry g{3, 3, 1, 1, 1, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 6, 7, 32}};
  const AvgRun a = run_avg(runner, "ce", in, v, g);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.kernel, "3x3 stride 1");
  auto at = [&](uint32_t y, uint32_t x) { return value16(a.out[(y * 5 + x) * 32]); };
  // (0 + 1 + 5 + 6) x 1/4 = 3; (0 + 1 + 2 + 5 + 6 + 7) x 0x3155 = 21 x 0.16662598 = 3.49914... -> 3.5
  EXPECT_EQ(at(0, 0), 3.0);
  EXPECT_EQ(at(0, 1), value16(round16(21.0 * value16(0x3155))));
  // The interior: 54 x 0x2F1C (0.11108398) = 5.998535 -> 6.0 within rounding.
  EXPECT_EQ(at(1, 1), value16(round16(54.0 * value16(0x2F1C))));
  // The reference divides exactly.
  EXPECT_EQ(reference_model(g, in, v)[(0 * 5 + 1) * 32], round16(3.5));
}

struct RefCase {
  std::string what;
  Dims in;
  Geometry g;
};

// Geometries no kernel serves: no row of the table, or a row whose divisor
// is not the inside count (padding wider than one, padding under a 2x2 or a
// global window), or positions outside the input (channels by a step of 2,
// batches past the input): the reference after its warnings, 0 / 0 (a NaN)
// for empty windows.
TEST(Fp16AvgPoolDispatch, TheReferenceServesTheRestAndEmptyWindowsGiveNaN) {
  OpRunner runner;
  const std::vector<RefCase> cases = {
      {"3x3/3: no row", {1, 9, 9, 32}, {3, 3, 3, 3, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 9, 9, 32}}},
      {"3x3/1 with two rows of padding", {1, 6, 6, 32}, {3, 3, 1, 1, 1, {0, 2, 1, 0}, {0, 0, 0, 0}, {1, 9, 8, 32}}},
      {"2x2/2 under a padded top row", {1, 7, 8, 32}, {2, 2, 2, 2, 1, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 8, 8, 32}}},
      {"1x1 output over padding: the inside count, not the area",
       {1, 2, 2, 32},
       {3, 3, 2, 2, 1, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 3, 3, 32}}},
      {"windows wholly in the padding", {1, 4, 5, 40}, {3, 3, 1, 1, 1, {0, 4, 0, 0}, {0, 0, 0, 0}, {1, 8, 5, 40}}},
      {"channels by a step of 2 past the input", {1, 4, 4, 40}, {2, 2, 2, 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 4, 4, 40}}},
      {"batches past the input", {1, 4, 4, 32}, {2, 2, 2, 2, 1, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 4, 4, 32}}},
      {"3x3/1 padded three columns left", {1, 5, 5, 32}, {3, 3, 1, 1, 1, {0, 1, 3, 0}, {0, 0, 0, 0}, {1, 7, 9, 32}}},
  };
  uint32_t seed = 300;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = moderate(count(c.in), seed++);
    const AvgRun a = run_avg(runner, "ce", c.in, v, c.g);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.kernel, "reference");
    EXPECT_TRUE(a.reference_warning);
    EXPECT_EQ(a.out, reference_model(c.g, c.in, v));
  }
  {
    // The empty windows are 0 / 0, the quiet NaN, and the 1x1 output over a
    // corner is the mean of its four inside elements.
    const RefCase& e = cases[4];
    const AvgRun a = run_avg(runner, "ce", e.in, moderate(count(e.in), 9), e.g);
    for (uint32_t i = 0; i < 2 * 3 * 40; ++i) ASSERT_EQ(a.out[i], 0x7E00) << i;
    const RefCase& one = cases[3];
    const auto v = moderate(count(one.in), 10);
    const AvgRun b = run_avg(runner, "ce", one.in, v, one.g);
    for (uint32_t ch = 0; ch < 32; ++ch) {
      const float s = ((0.0f + float(value16(v[ch]))) + float(value16(v[32 + ch])) + float(value16(v[64 + ch]))) +
                      float(value16(v[96 + ch]));
      EXPECT_EQ(b.out[ch], round16(double(s / 4.0f))) << ch;
    }
    // Batches past the input: nothing read, no element inside: all NaN.
    const AvgRun z = run_avg(runner, "ce", cases[6].in, moderate(16 * 32, 11), cases[6].g);
    for (uint16_t h : z.out) ASSERT_EQ(h, 0x7E00);
  }
  {
    // 1x3x3x32 of 1.0, a 2x2 window by 3 behind three rows and columns of
    // padding (total 6x6): output (0, 0) covers rows and columns -3 and -2
    // alone, 0 / 0; output (1, 1) covers (0, 0), (0, 1), (1, 0), (1, 1): 1.0;
    // (0, 1) and (1, 0) no element either.
    const Geometry g{2, 2, 3, 3, 1, {0, 3, 3, 0}, {0, 0, 0, 0}, {1, 6, 6, 32}};
    for (char const* tag : {"ce", "Ce"}) {
      SCOPED_TRACE(tag);
      const AvgRun a = run_avg(runner, tag, {1, 3, 3, 32}, std::vector<uint16_t>(9 * 32, 0x3C00), g);
      ASSERT_EQ(a.status, 0);
      ASSERT_EQ(a.out.size(), 4u * 32);
      for (uint32_t c = 0; c < 32; ++c) {
        EXPECT_EQ(a.out[0 * 32 + c], 0x7E00) << c;
        EXPECT_EQ(a.out[1 * 32 + c], 0x7E00) << c;
        EXPECT_EQ(a.out[2 * 32 + c], 0x7E00) << c;
        EXPECT_EQ(a.out[3 * 32 + c], 0x3C00) << c;
      }
    }
  }
}

// A window one beyond the region gives an empty output; a larger one, where
// an unsigned size would wrap, and a zero stride are refused with 7 and an
// error line before anything is written.
TEST(Fp16AvgPoolGeometry, WrappedSizesAreRefusedAndAWindowOneBeyondIsEmpty) {
  OpRunner runner;
  const Dims in = {1, 3, 3, 32};
  const auto v = moderate(count(in), 5);
  {
    zp_test::LogCapture log(1);
    const Geometry g{4, 3, 1, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 3, 32}};
    EXPECT_EQ(g.oh(), 0u);
    auto r = runner.run("AvgPool_with_pad@ce*2.s4*5",
                        {halves_t("ce", in, v), shape4({1, 4, 3, 1}), shape4({1, 1, 1, 1}), shape4(g.pb), shape4(g.so),
                         shape4(g.total)},
                        output("ce", {1, 1, 1, 32}));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(log.contains("ERROR"));
  }
  for (auto const& [wh, ww, sh] : std::vector<std::array<uint32_t, 3>>{{5, 3, 1}, {3, 5, 1}, {9, 9, 2}, {3, 3, 0}}) {
    zp_test::LogCapture log(0);
    auto r = runner.run("AvgPool_with_pad@ce*2.s4*5",
                        {halves_t("ce", in, v), shape4({1, wh, ww, 1}), shape4({1, sh, 1, 1}), shape4({0, 0, 0, 0}),
                         shape4({0, 0, 0, 0}), shape4({1, 3, 3, 32})},
                        output("ce", {1, 3, 3, 32}));
    EXPECT_EQ(low_byte_of(r.status), 7u) << wh << "x" << ww << "/" << sh;
    EXPECT_TRUE(log.contains("does not fit the region")) << wh << "x" << ww;
  }
  {
    // An output smaller than the pooled extent.
    zp_test::LogCapture log(0);
    auto r = runner.run("AvgPool_with_pad@ce*2.s4*5",
                        {halves_t("ce", in, v), shape4({1, 1, 1, 1}), shape4({1, 1, 1, 1}), shape4({0, 0, 0, 0}),
                         shape4({0, 0, 0, 0}), shape4({1, 3, 3, 32})},
                        output("ce", {1, 2, 3, 32}));
    EXPECT_EQ(low_byte_of(r.status), 7u);
    EXPECT_TRUE(log.contains("cannot hold"));
  }
}

// ---- AccumPartials ----

TEST(Fp16AvgPoolAccumPartials, SumsTimesTheReciprocalOfTheCountColumnOneZero) {
  OpRunner runner;
  const Dims pd = {2, 1, 3, 40};  // 120 sums per batch; the first 40 of each are read
  std::vector<float> sums(count(pd));
  std::mt19937 rng(7);
  for (auto& s : sums) s = float(int(rng() % 20001) - 10000) / 16.0f;
  for (std::string sig : {"AvgPool.AccumPartials@ce.ff.nf.ni*2", "AvgPool.AccumPartials.tcm@Ce.Ff.nf.ni*2",
                          "AvgPool.AccumPartials.tcm@Ce.ff.nf.ni*2"}) {
    const auto tags = tags_of(sig);
    for (int32_t n : {1, 3}) {
      SCOPED_TRACE(sig + " n=" + std::to_string(n));
      OpTensor part;
      part.tag = tags[1];
      part.dims = pd;
      part.elements = bytes_of(sums);
      auto r = runner.run(sig, {part, nf(123.0f), ni(99), ni(n)},
                          output(tags[0], {2, 1, 2, 40}));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      const float recip = 1.0f / float(n);
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t c = 0; c < 40; ++c) {
          const uint16_t want = round16(double(sums[b * 120 + c] * recip));
          EXPECT_EQ(got[(b * 2 + 0) * 40 + c], want) << b << " " << c;
          EXPECT_EQ(got[(b * 2 + 1) * 40 + c], 0x0000) << b << " " << c;
        }
      if (n == 1) {
        for (uint32_t c = 0; c < 40; ++c) EXPECT_EQ(got[c], round16(double(sums[c])));
      }
    }
  }
}

TEST(Fp16AvgPoolAccumPartials, SumsShortOfTheOutputAreRefused) {
  OpRunner runner;
  OpTensor part;
  part.tag = "ff";
  part.dims = {1, 1, 1, 16};
  part.elements = bytes_of(std::vector<float>(16, 1.0f));
  zp_test::LogCapture log(0);
  auto r = runner.run("AvgPool.AccumPartials@ce.ff.nf.ni*2",
                      {part, nf(1.0f), ni(1), ni(1)},
                      output("ce", {1, 1, 1, 32}));
  EXPECT_EQ(low_byte_of(r.status), 7u);
  EXPECT_TRUE(log.contains("AccumPartials"));
}

// ---- max pooling ----

// The general loop: the float16 maximum from -inf over the window in row
// order (the first of equal values stays; a NaN never replaces).
std::vector<uint16_t> max_model(Dims const& in, std::vector<uint16_t> const& v, uint32_t wh, uint32_t ww,
                                uint32_t sh, uint32_t sw) {
  const uint32_t oh = (int64_t(in[1]) - wh + sh) / sh, ow = (int64_t(in[2]) - ww + sw) / sw;
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < in[0]; ++b)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x)
        for (uint32_t c = 0; c < in[3]; ++c) {
          uint16_t m = 0xFC00;
          for (uint32_t i = 0; i < wh; ++i)
            for (uint32_t j = 0; j < ww; ++j) {
              const uint16_t h = v[((b * in[1] + y * sh + i) * in[2] + x * sw + j) * in[3] + c];
              if (!nan16(h) && !nan16(m) && value16(h) > value16(m)) m = h;
            }
          r.push_back(m);
        }
  return r;
}

// Halves with zeros of both signs, infinities and NaNs among them.
std::vector<uint16_t> max_values(uint32_t n, uint32_t seed) {
  auto v = moderate(n, seed);
  std::mt19937 rng(seed);
  const uint16_t special[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE01};
  for (auto& h : v)
    if (rng() % 8 == 0) h = special[rng() % 6];
  return v;
}

struct MaxCase {
  std::string what;
  Dims in;
  uint32_t wh, ww, sh, sw;
  std::vector<uint32_t> pad;
  std::string kernel;
};

TEST(Fp16MaxPool, EveryLoopOnEveryBatchEqualsTheGeneralLoop) {
  OpRunner runner;
  const std::vector<MaxCase> cases = {
      {"2x2/2 at the block origin", {2, 8, 10, 40}, 2, 2, 2, 2, {}, "2x2 stride 2"},
      {"3x3/2 at the block origin", {2, 9, 9, 33}, 3, 3, 2, 2, {}, "3x3 stride 2"},
      {"2x2/2 off the block origin", {2, 8, 10, 40}, 2, 2, 2, 2, {0, 1, 1, 0}, "stride 2"},
      {"3x2/2 odd column start", {2, 7, 9, 32}, 3, 2, 2, 2, {0, 0, 3, 0}, "stride 2"},
      {"stride 2 window 9 wide", {2, 5, 20, 32}, 2, 9, 2, 2, {}, "stride 2"},
      {"stride 1 3x3", {2, 6, 7, 40}, 3, 3, 1, 1, {}, "stride 1"},
      {"stride 1 window 31 wide", {2, 3, 33, 32}, 2, 31, 1, 1, {0, 2, 1, 0}, "stride 1"},
      {"stride 1 window 32 wide", {2, 3, 33, 32}, 1, 32, 1, 1, {}, "general"},
      {"stride 2 window 10 wide", {2, 4, 21, 32}, 2, 10, 2, 2, {}, "general"},
      {"3x3/3", {2, 9, 9, 32}, 3, 3, 3, 3, {}, "general"},
      {"2x3/1x2", {2, 6, 9, 40}, 2, 3, 1, 2, {}, "general"},
      {"depth start inside a chunk", {2, 6, 6, 40}, 2, 2, 2, 2, {0, 0, 0, 3}, "general"},
  };
  uint32_t seed = 500;
  for (auto const& c : cases) {
    for (std::string tag : {"ce", "Ce"}) {
      SCOPED_TRACE(c.what + " " + tag);
      const auto v = max_values(count(c.in), seed++);
      const uint32_t oh = (c.in[1] - c.wh + c.sh) / c.sh, ow = (c.in[2] - c.ww + c.sw) / c.sw;
      zp_test::LogCapture log(11);
      const std::string sig = tag == "ce" ? "MaxPool_valid@ce*2.s4*2" : "MaxPool_valid.tcm@Ce*2.s4*2";
      auto r = runner.run(sig, {halves_t(tag, c.in, v, c.pad), shape4({1, c.wh, c.ww, 1}), shape4({1, c.sh, c.sw, 1})},
                          output(tag, {c.in[0], oh, ow, c.in[3]}));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(trace_of(log, "maxpool valid kernel: "), c.kernel);
      const auto got = decode(r.elements);
      const auto want = max_model(c.in, v, c.wh, c.ww, c.sh, c.sw);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
      // Batch 1 is computed, not left as it was.
      const size_t half = want.size() / 2;
      EXPECT_EQ(std::vector<uint16_t>(got.begin() + half, got.end()),
                max_model({1, c.in[1], c.in[2], c.in[3]},
                          std::vector<uint16_t>(v.begin() + v.size() / 2, v.end()), c.wh, c.ww, c.sh, c.sw));
    }
  }
}

TEST(Fp16MaxPool, AWindowOneBeyondIsEmptyAndLargerOnesAreRefused) {
  OpRunner runner;
  const Dims in = {1, 4, 5, 32};
  const auto v = max_values(count(in), 3);
  {
    zp_test::LogCapture log(1);
    auto r = runner.run("MaxPool_valid@ce*2.s4*2", {halves_t("ce", in, v), shape4({1, 5, 2, 1}), shape4({1, 1, 1, 1})},
                        output("ce", {1, 1, 4, 32}));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(log.contains("ERROR"));
  }
  for (auto const& [wh, ww, s] : std::vector<std::array<uint32_t, 3>>{{6, 2, 1}, {2, 7, 1}, {2, 2, 0}}) {
    zp_test::LogCapture log(0);
    auto r = runner.run("MaxPool_valid@ce*2.s4*2", {halves_t("ce", in, v), shape4({1, wh, ww, 1}), shape4({1, s, s, 1})},
                        output("ce", {1, 4, 5, 32}));
    EXPECT_EQ(low_byte_of(r.status), 7u) << wh << "x" << ww;
    EXPECT_TRUE(log.contains("does not fit the input"));
  }
}

}  // namespace
}  // namespace fp16_pool_test
}  // namespace ops_int_test
