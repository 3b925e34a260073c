// Float16 fused deformable attention through the exported interface: the
// four reductions against a model of plain bilinear sampling with zeros
// outside, per-corner weights times the attention weight; queries wholly
// outside give 0, the x0 = -1 row still blends pixel (0, 0), float16 scales
// for wide maps, stores of D < 32 channels end at D; short scratch, D > 32
// and disagreeing shapes refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/resize/fp16_grid_sample.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_deform_attn_test {
namespace {

using namespace fp16_values;

const char* const kModes[] = {"sum", "mean", "max", "min"};

struct Scene {
  uint32_t B, H, W, D, P, Q;
  bool align;
  std::vector<uint16_t> value, loc, wt;  // [B,H,W,D], [B,P,Q,2], [B,P,Q,1]
};

std::vector<double> model(Scene const& s, int mode) {
  const float sx = float(value16(round16(s.align ? (double(s.W) - 1) / 2 : double(s.W) / 2)));
  const float sy = float(value16(round16(s.align ? (double(s.H) - 1) / 2 : double(s.H) / 2)));
  std::vector<double> r;
  for (uint32_t b = 0; b < s.B; ++b)
    for (uint32_t j = 0; j < s.Q; ++j)
      for (uint32_t c = 0; c < s.D; ++c) {
        float acc = mode == 2 ? -std::numeric_limits<float>::infinity()
                              : mode == 3 ? std::numeric_limits<float>::infinity() : 0.0f;
        for (uint32_t p = 0; p < s.P; ++p) {
          const uint32_t n = (b * s.P + p) * s.Q + j;
          float ix = float(value16(s.loc[2 * n])) * sx + sx, iy = float(value16(s.loc[2 * n + 1])) * sy + sy;
          if (!s.align) ix -= 0.5f, iy -= 0.5f;
          const float fx0 = std::floor(ix), fy0 = std::floor(iy);
          const float fx = ix - fx0, fy = iy - fy0;
          const float a = float(value16(s.wt[n]));
          auto px = [&](float x, float y) -> float {
            if (x < 0 || y < 0 || x >= float(s.W) || y >= float(s.H)) return 0.0f;
            return float(value16(s.value[((b * s.H + uint32_t(y)) * s.W + uint32_t(x)) * s.D + c]));
          };
          auto in = [&](float x, float y) { return x >= 0 && y >= 0 && x < float(s.W) && y < float(s.H); };
          const float w[4] = {((1 - fy) * (1 - fx)) * (in(fx0, fy0) ? a : 0.0f),
                              ((1 - fy) * fx) * (in(fx0 + 1, fy0) ? a : 0.0f),
                              (fy * (1 - fx)) * (in(fx0, fy0 + 1) ? a : 0.0f),
                              (fy * fx) * (in(fx0 + 1, fy0 + 1) ? a : 0.0f)};
          float v = px(fx0, fy0) * w[0];
          v = v + px(fx0 + 1, fy0) * w[1];
          v = v + px(fx0, fy0 + 1) * w[2];
          v = v + px(fx0 + 1, fy0 + 1) * w[3];
          if (mode == 2)
            acc = v > acc ? v : acc;
          else if (mode == 3)
            acc = v < acc ? v : acc;
          else
            acc = acc + v;
        }
        if (mode == 1) acc = acc * (1.0f / float(s.P));
        r.push_back(value16(round16(double(acc))));
      }
  return r;
}

std::vector<uint16_t> uniform(uint32_t n, double lo, double hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16(u(rng));
  return v;
}

Scene scene(uint32_t B, uint32_t H, uint32_t W, uint32_t D, uint32_t P, uint32_t Q, bool align, uint32_t seed) {
  Scene s{B, H, W, D, P, Q, align, uniform(B * H * W * D, -3, 3, seed), uniform(B * P * Q * 2, -1.4, 1.4, seed + 1),
          uniform(B * P * Q, -1, 1, seed + 2)};
  // Every third query wholly outside the map.
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t p = 0; p < P; ++p)
      for (uint32_t j = 0; j < Q; j += 3) s.loc[2 * ((b * P + p) * Q + j)] = round16(p % 2 ? 3.0 : -3.5);
  return s;
}

std::vector<double> values(std::vector<uint8_t> const& b) {
  std::vector<double> r;
  for (uint16_t h : decode(b)) r.push_back(value16(h));
  return r;
}

OpRunner::Result run(OpRunner& runner, std::string const& mode, Scene const& s, uint32_t scratch_halves = 0,
                     Dims out = {}) {
  if (scratch_halves == 0) scratch_halves = 3 * s.P * s.Q;
  if (out.empty()) out = {s.B, 1, s.Q, s.D};
  OpTensor value = halves_t("Fe", {s.B, s.H, s.W, s.D}, s.value);
  OpTensor loc = halves_t("Fe", {s.B, s.P, s.Q, 2}, s.loc);
  OpTensor wt = halves_t("Fe", {s.B, s.P, s.Q, 1}, s.wt);
  return runner.run("fused_deform_attn.fp16." + mode + "@Fe*5.t", {value, loc, wt, float_t(s.align ? 1.0f : 0.0f)},
                    {out_t("Fe", out), out_t("Fe", {1, 1, 1, scratch_halves})}, 0);
}

TEST(Fp16DeformAttnSignatures, TheFourReductionsAreRegistered) {
  std::set<std::string> want;
  for (const char* m : kModes)
    want.insert(std::string("q::fused_deform_attn.fp16.") + m + " fused_deform_attn.fp16." + m + "@Fe*5.t");
  EXPECT_EQ(registered_in("resize/fp16_deform_attn.cpp"), want);
}

TEST(Fp16DeformAttn, EveryModeMatchesTheModel) {
  OpRunner runner;
  struct Shape {
    uint32_t B, H, W, D, P, Q;
  } shapes[] = {
      {2, 5, 6, 32, 4, 70},  // the D = 32, P = 4 fast path
      {1, 4, 7, 32, 8, 9},   // P = 8
      {2, 3, 4, 20, 3, 65},
      {1, 6, 5, 1, 2, 11},
      {1, 1, 1, 7, 5, 4},
  };
  uint32_t seed = 1;
  for (auto const& sh : shapes)
    for (bool align : {false, true}) {
      const Scene s = scene(sh.B, sh.H, sh.W, sh.D, sh.P, sh.Q, align, seed += 5);
      for (int m = 0; m < 4; ++m) {
        auto r = run(runner, kModes[m], s);
        ASSERT_EQ(r.load, 0) << kModes[m];
        ASSERT_EQ(r.status, 0) << kModes[m];
        ASSERT_EQ(values(r.elements), model(s, m)) << kModes[m] << " D " << sh.D << " P " << sh.P << " align " << align;
      }
    }
}

TEST(Fp16DeformAttn, WorkedPoints) {
  OpRunner runner;
  // A 2 x 4 map of one channel: pixel (x, y) holds 1 + x + 4y.
  Scene s{1, 2, 4, 1, 2, 4, false, {}, {}, {}};
  for (uint32_t i = 0; i < 8; ++i) s.value.push_back(round16(1.0 + i));
  // Without aligned corners pixel x's centre is (2x + 1) / 4 - 1, row y's y - 0.5.
  // Query 0: both points on centres (1, 0) and (2, 1), weights 0.5 and -0.25.
  // Query 1: both points outside. Query 2: point at ix = -0.5 on row 0 (x0 = -1,
  // fx = 0.5) with weight 1, and one outside. Query 3: ix = -0.75 on row 1 (x0 = -1,
  // fx = 0.25), weight 2, and the centre of (3, 1) with weight 1.
  const double lx[2][4] = {{-0.25, 3.0, -1.0, -1.125}, {0.25, -3.0, 5.0, 0.75}};
  const double ly[2][4] = {{-0.5, 0.0, -0.5, 0.5}, {0.5, 0.0, 0.0, 0.5}};
  const double a[2][4] = {{0.5, 1.0, 1.0, 2.0}, {-0.25, 1.0, 1.0, 1.0}};
  for (uint32_t p = 0; p < 2; ++p)
    for (uint32_t j = 0; j < 4; ++j) {
      s.loc.push_back(round16(lx[p][j]));
      s.loc.push_back(round16(ly[p][j]));
      s.wt.push_back(round16(a[p][j]));
    }
  const double p0 = 2.0 * 0.5, p1 = 7.0 * -0.25;  // query 0's two samples
  const double q2 = 1.0 * 0.5;                   // half of pixel (0, 0)
  const double q3a = 5.0 * 0.25 * 2, q3b = 8.0;  // a quarter of pixel (0, 1) x 2; pixel (3, 1)
  const std::vector<double> want[4] = {
      {p0 + p1, 0, q2, q3a + q3b},
      {(p0 + p1) / 2, 0, q2 / 2, (q3a + q3b) / 2},
      {p0, 0, q2, q3b},  // outside points count as samples of 0
      {p1, 0, 0, q3a},
  };
  for (int m = 0; m < 4; ++m) {
    auto r = run(runner, kModes[m], s);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(values(r.elements), want[m]) << kModes[m];
    EXPECT_EQ(values(r.elements), model(s, m)) << kModes[m];
  }
}

TEST(Fp16DeformAttn, WideMapsUseTheScaleRoundedToFloat16) {
  OpRunner runner;
  // W = 2049: W / 2 = 1024.5 is 1024 in float16, so g = 0 lands on ix = 1023.5
  // (pixels 1023 and 1024 in equal parts) rather than on pixel 1024's centre.
  Scene s{1, 1, 2049, 2, 1, 1, false, {}, {round16(0.0), round16(0.0)}, {round16(1.0)}};
  for (uint32_t i = 0; i < 2049 * 2; ++i) s.value.push_back(round16(double(i % 512)));
  auto r = run(runner, "sum", s);
  ASSERT_EQ(r.status, 0);
  const double v1023 = (2 * 1023) % 512, v1024 = (2 * 1024) % 512;
  EXPECT_EQ(values(r.elements)[0], value16(round16(0.5 * v1023 + 0.5 * v1024)));
  EXPECT_EQ(values(r.elements), model(s, 0));
}

TEST(Fp16DeformAttn, ShortScratchDeepValuesAndDisagreeingShapesAreRefused) {
  OpRunner runner;
  const Scene s = scene(1, 3, 4, 8, 2, 5, false, 3);
  {
    zp_test::LogCapture log(0);
    auto r = run(runner, "sum", s, 3 * 2 * 5 - 1);
    EXPECT_EQ(uint8_t(r.status), 2u);
    EXPECT_TRUE(log.contains("scratch of"));
  }
  {
    const Scene deep = scene(1, 3, 4, 33, 2, 5, false, 4);
    zp_test::LogCapture log(0);
    auto r = run(runner, "max", deep);
    EXPECT_EQ(uint8_t(r.status), 2u);
    EXPECT_TRUE(log.contains("value depth 33"));
  }
  for (Dims out : {Dims{1, 1, 6, 8}, Dims{1, 1, 5, 9}}) {
    zp_test::LogCapture log(0);
    auto r = run(runner, "mean", s, 0, out);
    EXPECT_EQ(uint8_t(r.status), 2u);
    EXPECT_TRUE(log.contains("do not fit"));
  }
}

// Direct call: D = 20 channels per query end at D, and the row loads at the
// map's last pixel stay inside the value plane.
TEST(Fp16DeformAttn, StoresOfFewerThanThirtyTwoChannelsEndAtD) {
  using Fe = PlainFloat16Tensor_TCM;
  Tensors ts;
  const Scene s = scene(1, 3, 4, 20, 3, 7, true, 9);
  auto& out = ts.make<Fe>({1, 1, 7, 20});
  auto& scratch = ts.make<Fe>({1, 1, 1, 3 * 3 * 7});
  auto& value = ts.make<Fe>({1, 3, 4, 20});
  auto& loc = ts.make<Fe>({1, 3, 7, 2});
  auto& wt = ts.make<Fe>({1, 3, 7, 1});
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(align.raw_data()) = 1.0f;
  std::memcpy(value.raw_data(), s.value.data(), 2 * s.value.size());
  std::vector<uint16_t> l = s.loc;
  l[0] = 0x3C00, l[1] = 0x3C00;  // query 0, point 0 on the last pixel
  std::memcpy(loc.raw_data(), l.data(), 2 * l.size());
  std::memcpy(wt.raw_data(), s.wt.data(), 2 * s.wt.size());
  Scene m = s;
  m.loc = l;
  for (int mode : {0, 2}) {
    const auto st = mode == 0 ? fused_deform_attn_ci_impl_fp16<0>(out, scratch, value, loc, wt, align)
                              : fused_deform_attn_ci_impl_fp16<2>(out, scratch, value, loc, wt, align);
    ASSERT_EQ(st, 0);
    std::vector<double> got;
    for (uint32_t i = 0; i < 7 * 20; ++i) got.push_back(value16(static_cast<uint16_t*>(out.raw_data())[i]));
    EXPECT_EQ(got, model(m, mode));
    auto const* tail = static_cast<uint8_t const*>(out.raw_data()) + 7 * 20 * 2;
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(tail[i], kCanary) << i;
    auto const* stail = static_cast<uint8_t const*>(scratch.raw_data()) + 6 * 3 * 7;
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(stail[i], kCanary) << i;
  }
}

}  // namespace
}  // namespace fp16_deform_attn_test
}  // namespace ops_int_test
