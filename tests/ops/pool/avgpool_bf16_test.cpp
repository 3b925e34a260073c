// Bfloat16 average pooling with padding through the exported interface: the
// padded reference (inside count, empty windows, infinities), each kernel
// row against a model of its arithmetic and against the reference, the
// geometries sent back to the reference, and the refused stride of 0.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/pool/pool_test_support.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace avgpool_bf16_test {
namespace {

using fp16_values::Dims;
using fp16_values::count;
using fp16_values::decode;
using fp16_values::halves_t;
using pool_support::output;
using pool_support::trace_of;

double bval(uint16_t h) { return double(std::bit_cast<float>(uint32_t{h} << 16)); }

// The nearest bfloat16 of a finite float by comparing the two neighbours
// (ties to the even one); NaN -> 0x7FA0.
uint16_t to_bf(float f) {
  if (std::isnan(f)) return 0x7FA0;
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t lo = uint16_t(u >> 16), hi = uint16_t(lo + 1);
  if ((u & 0xFFFF) == 0) return lo;
  const double dl = std::fabs(double(f) - bval(lo)), dh = std::fabs(bval(hi) - double(f));
  if (dl < dh) return lo;
  if (dh < dl) return hi;
  return (lo & 1) ? hi : lo;
}

// Multiples of 1/64 in (-8, 8): every window sum is exact in single precision.
std::vector<uint16_t> grid_values(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = to_bf(float(int(rng() % 1023) - 511) / 64.0f);
  return v;
}

struct Geometry {
  uint32_t wh, ww, sh, sw;
  std::vector<uint32_t> pb, so, total;
  uint32_t oh() const { return uint32_t((int64_t(total[1]) - wh + sh) / sh); }
  uint32_t ow() const { return uint32_t((int64_t(total[2]) - ww + sw) / sw); }
};

// The inside elements of output (b, y, x, c), in window order.
std::vector<uint16_t> window_of(Geometry const& g, Dims const& in, std::vector<uint16_t> const& v, uint32_t b,
                                uint32_t y, uint32_t x, uint32_t c, std::vector<uint32_t>* cols = nullptr) {
  std::vector<uint16_t> w;
  const int64_t ib = int64_t(b) + g.so[0], id = int64_t(c) + g.so[3] - g.pb[3];
  if (ib >= in[0] || id < 0 || id >= in[3]) return w;
  for (uint32_t i = 0; i < g.wh; ++i) {
    const int64_t r = int64_t(y) * g.sh + g.so[1] - g.pb[1] + i;
    if (r < 0 || r >= in[1]) continue;
    for (uint32_t j = 0; j < g.ww; ++j) {
      const int64_t col = int64_t(x) * g.sw + g.so[2] - g.pb[2] + j;
      if (col < 0 || col >= in[2]) continue;
      w.push_back(v[((ib * in[1] + r) * in[2] + col) * in[3] + id]);
      if (cols) cols->push_back(j);
    }
  }
  return w;
}

// Sum of the inside elements over their count, one rounding; none -> 0x7FA0.
std::vector<uint16_t> reference_model(Geometry const& g, Dims const& in, std::vector<uint16_t> const& v) {
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < g.total[0]; ++b)
    for (uint32_t y = 0; y < g.oh(); ++y)
      for (uint32_t x = 0; x < g.ow(); ++x)
        for (uint32_t c = 0; c < g.total[3]; ++c) {
          const auto w = window_of(g, in, v, b, y, x, c);
          float s = 0.0f;
          for (uint16_t h : w) s += float(bval(h));
          r.push_back(w.empty() ? uint16_t{0x7FA0} : to_bf(s / float(w.size())));
        }
  return r;
}

enum class Arith { area, split, quarters };

std::vector<uint16_t> kernel_model(Geometry const& g, Dims const& in, std::vector<uint16_t> const& v, Arith a) {
  const float scale = float(1.0 / (double(g.wh) * g.ww));
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < g.total[0]; ++b)
    for (uint32_t y = 0; y < g.oh(); ++y)
      for (uint32_t x = 0; x < g.ow(); ++x)
        for (uint32_t c = 0; c < g.total[3]; ++c) {
          std::vector<uint32_t> cols;
          const auto w = window_of(g, in, v, b, y, x, c, &cols);
          float res = 0;
          if (a == Arith::quarters) {
            res = (float(bval(w[0])) * 0.25f + float(bval(w[2])) * 0.25f) +
                  (float(bval(w[1])) * 0.25f + float(bval(w[3])) * 0.25f);
          } else if (a == Arith::split) {
            float e = 0, o = 0;
            for (size_t i = 0; i < w.size(); ++i) (cols[i] % 2 ? o : e) += float(bval(w[i]));
            res = (e + o) * scale;
          } else {
            float s = 0;
            for (uint16_t h : w) s += float(bval(h));
            res = s * scale;
          }
          r.push_back(to_bf(res));
        }
  return r;
}

struct AvgRun {
  int status = -1;
  std::vector<uint16_t> out;
  std::string kernel;
  bool reference_warning = false;
};

AvgRun run_avg(OpRunner& runner, std::string const& tag, Dims const& in, std::vector<uint16_t> const& v,
            Geometry const& g, std::vector<uint32_t> in_pad = {}) {
  const std::string sig = tag == "cg" ? "AvgPool_with_pad@cg*2.s4*5" : "AvgPool_with_pad.tcm@Cg*2.s4*5";
  zp_test::LogCapture log(11);
  auto r = runner.run(sig,
                      {halves_t(tag, in, v, in_pad), shape4({1, g.wh, g.ww, 1}), shape4({1, g.sh, g.sw, 1}),
                       shape4(g.pb), shape4(g.so), shape4(g.total)},
                      output(tag, {g.total[0], g.oh(), g.ow(), g.total[3]}));
  EXPECT_EQ(r.load, 0);
  AvgRun a;
  a.status = r.status;
  a.out = decode(r.elements);
  a.kernel = trace_of(log, "avgpool bf16 pad kernel: ");
  a.reference_warning = log.contains("WARNING:Avgpool bf16 pad execute reference code! in = ") &&
                        log.contains("WARNING:avgpool pad execute... dims=");
  EXPECT_TRUE(log.contains("avgpool bf16 pad execute... dims=")) << "the debug line";
  return a;
}

TEST(Bf16AvgPoolSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("pool/avgpool_bf16.cpp"),
            (std::set<std::string>{"q::AvgPool_with_pad AvgPool_with_pad@cg*2.s4*5",
                                   "q::AvgPool_with_pad.tcm AvgPool_with_pad.tcm@Cg*2.s4*5"}));
}

// 3x3, stride 1, one element of padding all round: corners average 4
// elements, edges 6, the inside 9. On a plane of ones every output is 1.
TEST(Bf16AvgPoolReference, CornersAverageFourEdgesSixInsideNine) {
  OpRunner runner;
  const Dims in = {1, 4, 5, 32};
  const Geometry g{3, 3, 1, 1, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 6, 7, 32}};
  {
    const std::vector<uint16_t> ones(count(in), 0x3F80);
    const AvgRun a = run_avg(runner, "cg", in, ones, g);
    ASSERT_EQ(a.status, 0);
    EXPECT_TRUE(a.reference_warning);
    EXPECT_EQ(a.out, std::vector<uint16_t>(count(in), 0x3F80));
  }
  std::vector<uint16_t> v;
  for (uint32_t h = 0; h < 4; ++h)
    for (uint32_t w = 0; w < 5; ++w)
      for (uint32_t d = 0; d < 32; ++d) v.push_back(to_bf(float(h * 5 + w)));
  for (std::string tag : {"cg", "Cg"}) {
    const AvgRun a = run_avg(runner, tag, in, v, g);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.kernel, "reference");
    auto at = [&](uint32_t y, uint32_t x) { return a.out[(y * 5 + x) * 32 + 7]; };
    EXPECT_EQ(at(0, 0), to_bf(3.0f));              // (0 + 1 + 5 + 6) / 4
    EXPECT_EQ(at(0, 1), to_bf(21.0f / 6.0f));      // (0 + 1 + 2 + 5 + 6 + 7) / 6 = 3.5
    EXPECT_EQ(at(1, 1), to_bf(54.0f / 9.0f));      // 6
    EXPECT_EQ(at(3, 4), to_bf(16.0f));             // (13 + 14 + 18 + 19) / 4
    EXPECT_EQ(a.out, reference_model(g, in, v));
  }
}

// Windows that never meet the input give 0x7FA0; +inf stays; +inf with -inf
// gives 0x7FA0 on the reference and on a kernel.
TEST(Bf16AvgPoolReference, EmptyWindowsAndInfinities) {
  OpRunner runner;
  const Dims in = {1, 2, 2, 32};
  std::vector<uint16_t> v(count(in), 0x3F80);
  v[0] = 0x7F80;                       // (0, 0, 0) +inf
  v[(1 * 2 + 1) * 32 + 1] = 0x7F80;    // (1, 1, 1) +inf
  v[(0 * 2 + 1) * 32 + 1] = 0xFF80;    // (0, 1, 1) -inf
  // Pad 3 before: the first outputs' windows lie wholly in the padding.
  const Geometry g{2, 2, 2, 2, {0, 3, 3, 0}, {0, 0, 0, 0}, {1, 6, 6, 32}};
  const AvgRun a = run_avg(runner, "cg", in, v, g);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.kernel, "reference");
  EXPECT_EQ(a.out[0], 0x7FA0);           // (0, 0): rows -3, -2
  EXPECT_EQ(a.out[(1 * 3 + 1) * 32 + 0], 0x7F80);  // (1, 1) holds input (0, 0): +inf
  EXPECT_EQ(a.out[(1 * 3 + 1) * 32 + 2], 0x3F80);
  EXPECT_EQ(a.out, reference_model(g, in, v));
  // Every window of a padded 3x3 pool holds the whole plane: the reference.
  const Geometry p{3, 3, 1, 1, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 4, 4, 32}};
  const AvgRun c = run_avg(runner, "cg", in, v, p);
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.kernel, "reference");
  EXPECT_EQ(c.out[1], 0x7FA0);
  EXPECT_EQ(c.out[0], 0x7F80);
  EXPECT_EQ(c.out, reference_model(p, in, v));
  // The global kernel over the whole plane: channel 1 sums -inf and +inf.
  const Geometry k{2, 2, 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 2, 32}};
  const AvgRun b = run_avg(runner, "cg", in, v, k);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.kernel, "global");
  EXPECT_EQ(b.out[0], 0x7F80);
  EXPECT_EQ(b.out[1], 0x7FA0);
  EXPECT_EQ(b.out[2], 0x3F80);
  EXPECT_EQ(b.out, reference_model(k, in, v));
}

struct KernelCase {
  std::string what;
  Dims in;
  Geometry g;
  std::string kernel;
  Arith arith;
  bool exact;  // a power-of-two area: the reference's bytes too
  std::vector<uint32_t> in_pad = {};
};

TEST(Bf16AvgPoolKernels, EveryKernelRowMatchesItsModelAndTheReference) {
  OpRunner runner;
  const std::vector<KernelCase> cases = {
      {"global 5x7", {2, 5, 7, 40}, {5, 7, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 5, 7, 40}}, "global", Arith::split,
       false},
      {"global 4x4 of a larger plane, padding named", {1, 6, 6, 32},
       {4, 4, 3, 3, {0, 1, 1, 0}, {0, 1, 1, 0}, {1, 4, 4, 32}}, "global", Arith::split, true},
      {"2x2/2", {2, 8, 10, 40}, {2, 2, 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 8, 10, 40}}, "2x2 stride 2",
       Arith::quarters, true},
      {"2x2/2 from block row 1", {1, 17, 6, 32}, {2, 2, 2, 2, {0, 0, 0, 0}, {0, 8, 0, 0}, {1, 8, 6, 32}},
       "2x2 stride 2", Arith::quarters, true},
      {"stride 8 window 8x8", {1, 16, 24, 32}, {8, 8, 8, 8, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 16, 24, 32}}, "stride 8",
       Arith::area, true},
      {"stride 8 window 3x5", {1, 17, 21, 33}, {3, 5, 8, 8, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 17, 21, 33}}, "stride 8",
       Arith::area, false},
      {"stride 4 window 4x4", {1, 8, 12, 32}, {4, 4, 4, 4, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 12, 32}}, "stride 4",
       Arith::area, true},
      {"stride 1 window 3x3", {2, 5, 6, 40}, {3, 3, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 5, 6, 40}}, "stride 1",
       Arith::area, false},
      {"stride 1 window 1x1", {1, 3, 5, 64}, {1, 1, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 5, 64}}, "stride 1",
       Arith::area, true},
  };
  uint32_t seed = 500;
  for (auto const& c : cases)
    for (std::string tag : {"cg", "Cg"}) {
      SCOPED_TRACE(c.what + " " + tag);
      const auto v = grid_values(count(c.in), seed++);
      const AvgRun a = run_avg(runner, tag, c.in, v, c.g, c.in_pad);
      ASSERT_EQ(a.status, 0);
      EXPECT_EQ(a.kernel, c.kernel);
      EXPECT_FALSE(a.reference_warning);
      EXPECT_EQ(a.out, kernel_model(c.g, c.in, v, c.arith));
      const auto ref = reference_model(c.g, c.in, v);
      if (c.exact) {
        EXPECT_EQ(a.out, ref);
      } else {
        // sum x (1/n rounded) against sum / n: one bfloat16 step at most.
        ASSERT_EQ(a.out.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_LE(std::abs(int(a.out[i]) - int(ref[i])), 1) << i;
      }
    }
}

// The global and the 2x2/2 kernels are chosen whatever before_pad says and
// read their windows from the input record (row 0, column 0 here): a window
// as large as the input is its whole plane divided by the window area, not
// the reference's clipped window over its count.
TEST(Bf16AvgPoolKernels, GlobalAnd2x2KernelsIgnoreBeforePad) {
  OpRunner runner;
  struct Case {
    std::string what;
    Dims in;
    Geometry g;
    std::string kernel;
    Arith arith;
  };
  const std::vector<Case> cases = {
      {"global, window the whole input", {1, 4, 6, 40}, {4, 6, 1, 1, {0, 1, 2, 0}, {0, 0, 0, 0}, {1, 4, 6, 40}},
       "global", Arith::split},
      {"global, depth pad too", {2, 5, 3, 32}, {5, 3, 2, 2, {0, 2, 1, 3}, {0, 0, 0, 0}, {2, 5, 3, 32}}, "global",
       Arith::split},
      {"2x2/2", {1, 8, 8, 32}, {2, 2, 2, 2, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 8, 8, 32}}, "2x2 stride 2",
       Arith::quarters},
  };
  uint32_t seed = 700;
  for (auto const& c : cases)
    for (std::string tag : {"cg", "Cg"}) {
      SCOPED_TRACE(c.what + " " + tag);
      const auto v = grid_values(count(c.in), seed++);
      const AvgRun a = run_avg(runner, tag, c.in, v, c.g);
      ASSERT_EQ(a.status, 0);
      EXPECT_EQ(a.kernel, c.kernel);
      EXPECT_FALSE(a.reference_warning);
      // The windows the record gives: those of the same geometry without pads.
      Geometry unpadded = c.g;
      unpadded.pb = {0, 0, 0, 0};
      EXPECT_EQ(a.out, kernel_model(unpadded, c.in, v, c.arith));
      EXPECT_NE(a.out, reference_model(c.g, c.in, v));
    }
}

// Geometries whose windows leave the input, or whose records would not reach
// the reference's positions, or that no kernel row takes: the reference.
TEST(Bf16AvgPoolKernels, TheReferenceServesWhatTheKernelsCannot) {
  OpRunner runner;
  const std::vector<std::pair<std::string, std::pair<Dims, Geometry>>> cases = {
      {"stride 4x2", {{1, 8, 8, 32}, {4, 4, 4, 2, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 8, 32}}}},
      {"2x2 stride 2x1", {{1, 8, 8, 32}, {2, 2, 2, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 8, 32}}}},
      {"2x2/2 past the bottom edge", {{1, 7, 8, 32}, {2, 2, 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 8, 32}}}},
      {"stride 1 past the right edge", {{1, 4, 5, 32}, {3, 3, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 4, 7, 32}}}},
      {"global over padding", {{1, 3, 3, 32}, {5, 5, 1, 1, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 5, 5, 32}}}},
      {"start row not on a block row", {{1, 12, 8, 32}, {2, 2, 2, 2, {0, 0, 0, 0}, {0, 3, 0, 0}, {1, 8, 8, 32}}}},
      {"3x3 stride 3", {{1, 9, 9, 32}, {3, 3, 3, 3, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 9, 9, 32}}}},
  };
  uint32_t seed = 900;
  for (auto const& [what, dg] : cases) {
    SCOPED_TRACE(what);
    const auto& [in, g] = dg;
    const auto v = grid_values(count(in), seed++);
    const AvgRun a = run_avg(runner, "cg", in, v, g);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.kernel, "reference");
    EXPECT_TRUE(a.reference_warning);
    EXPECT_EQ(a.out, reference_model(g, in, v));
  }
}

TEST(Bf16AvgPoolRefusals, AStrideOfZeroIsStatusSevenBeforeAnyPath) {
  OpRunner runner;
  const Dims in = {1, 4, 4, 32};
  const auto v = grid_values(count(in), 3);
  for (auto const& [sh, sw] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 0}, {0, 0}}) {
    zp_test::LogCapture log(0);
    auto r = runner.run("AvgPool_with_pad@cg*2.s4*5",
                        {halves_t("cg", in, v), shape4({1, 2, 2, 1}), shape4({1, sh, sw, 1}), shape4({0, 0, 0, 0}),
                         shape4({0, 0, 0, 0}), shape4({1, 4, 4, 32})},
                        output("cg", {1, 4, 4, 32}));
    EXPECT_EQ(static_cast<uint8_t>(r.status), 7u) << sh << "x" << sw;
    EXPECT_TRUE(log.contains("does not fit the region"));
    EXPECT_FALSE(log.contains("reference code"));
    // A failed run leaves the runner's 0xEE fill in place of the output.
    EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(count(in), 0xEEEE));
  }
}

}  // namespace
}  // namespace avgpool_bf16_test
}  // namespace ops_int_test
