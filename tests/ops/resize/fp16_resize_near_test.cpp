// Float16 nearest and trilinear resize through the exported interface: the
// nearest ops move every 16-bit code (NaN payloads, signed zeros) on flat and
// crouton, 4-D and 5-D, both variants; the 2x VTCM op and its refused scales;
// the trilinear op's identity, edge clamp and a double model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_resize_near_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::round16;
using fp16_values::value16;

// The op table's rows: the "^010" signatures carry the "^010" op names.
TEST(Fp16ResizeNearSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const char* const rows[] = {
      "q::ResizeNear_slice.tcm ResizeNear_slice.tcm_special@Ce*2.fi*2",
      "q::ResizeNear_slice ResizeNear_slice@fe*2.fi*2",
      "q::ResizeNear_slice.tcm ResizeNear_slice.tcm@Fe*2.fi*2",
      "q::ResizeNear_slice ResizeNear_slice@ce*2.fi*2",
      "q::ResizeNear_slice.tcm ResizeNear_slice.tcm@Ce*2.fi*2",
      "q::ResizeNear_slice^010 ResizeNear_slice^010@fe*2.fi*2",
      "q::ResizeNear_slice.tcm^010 ResizeNear_slice.tcm^010@Fe*2.fi*2",
      "q::ResizeNear_slice^010 ResizeNear_slice^010@ce*2.fi*2",
      "q::ResizeNear_slice.tcm^010 ResizeNear_slice.tcm^010@Ce*2.fi*2",
      "q::ResizeNear_slice.5D ResizeNear_slice.5D@fe*2.fi*3",
      "q::ResizeNear_slice.tcm.5D ResizeNear_slice.tcm.5D@Fe*2.fi*3",
      "q::ResizeNear_slice.5D ResizeNear_slice.5D@ce*2.fi*3",
      "q::ResizeNear_slice.tcm.5D ResizeNear_slice.tcm.5D@Ce*2.fi*3",
      "q::ResizeNear_slice.5D^010 ResizeNear_slice.5D^010@fe*2.fi*3",
      "q::ResizeNear_slice.tcm.5D^010 ResizeNear_slice.tcm.5D^010@Fe*2.fi*3",
      "q::ResizeNear_slice.5D^010 ResizeNear_slice.5D^010@ce*2.fi*3",
      "q::ResizeNear_slice.tcm.5D^010 ResizeNear_slice.tcm.5D^010@Ce*2.fi*3",
      "q::ResizeTrilinear.fp16 ResizeTrilinear.fp16@ce*2.t*8",
      "q::ResizeTrilinear.fp16.tcm ResizeTrilinear.fp16.tcm@Ce*2.t*8",
  };
  EXPECT_EQ(registered_in("resize/fp16_resize_near.cpp"), row_set(rows));
  // Typical ops: op flags 0x4.
  for (const char* row : rows) {
    const std::string sig = std::string(row).substr(std::string(row).find(' ') + 1);
    EXPECT_EQ(op_flags_of(sig, unsigned(fp16_values::tags_of(sig).size()) - 1), 0x4u) << sig;
  }
}

// A dimension record: output size, scale and offset in 32.32.
struct Axis {
  uint32_t out;
  double scale, offset;
};
int64_t fix(double v) { return int64_t(std::llround(v * 4294967296.0)); }
OpTensor record(Axis const& a) {
  const int64_t s = fix(a.scale), o = fix(a.offset);
  const std::vector<int32_t> w = {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(uint64_t(s) >> 32)),
                                  int32_t(uint32_t(o)), int32_t(uint32_t(uint64_t(o) >> 32)), 0, 0};
  return konst("fi", {1, 1, 1, 8}, bytes_of(w));
}
uint32_t index_of(Axis const& a, uint32_t k, uint32_t size) {
  return uint32_t(std::clamp<int64_t>(int64_t(std::floor(a.offset + k * a.scale)), 0, size - 1));
}

// Codes of every kind: NaNs with payloads, both zeros, infinities, subnormals.
std::vector<uint16_t> codes(uint32_t n) {
  const uint16_t special[] = {0x7C01, 0xFE13, 0x7DFF, 0x8000, 0x0000, 0x7C00, 0xFC00, 0x0001, 0x83FF};
  std::vector<uint16_t> v = fp16_values::noise(n, 17);
  for (uint32_t i = 0; i < n; i += 3) v[i] = special[(i / 3) % std::size(special)];
  return v;
}

std::vector<uint16_t> near_model(std::vector<uint16_t> const& v, Dims const& in, Axis const& b, Axis const& h,
                                 Axis const& w) {
  std::vector<uint16_t> r;
  for (uint32_t ob = 0; ob < b.out; ++ob) {
    const uint32_t ib = b.out == in[0] ? ob : index_of(b, ob, in[0]);
    for (uint32_t y = 0; y < h.out; ++y)
      for (uint32_t x = 0; x < w.out; ++x)
        for (uint32_t d = 0; d < in[3]; ++d)
          r.push_back(v[((ib * in[1] + index_of(h, y, in[1])) * in[2] + index_of(w, x, in[2])) * in[3] + d]);
  }
  return r;
}

TEST(Fp16ResizeNearOp, EveryLayoutAndVariantCopiesEveryCode) {
  struct Grid {
    const char* name;
    Dims in;
    Axis h, w;
  };
  // A slice the tile path serves, and one (taller than 8 rows) the general path serves.
  const Grid grids[] = {
      {"half pixel 3x5 to 6x9", {2, 3, 5, 40}, {6, 0.5, 0.0}, {9, 5.0 / 9, 0.0}},
      {"7x20 to 14x40", {2, 7, 20, 33}, {14, 0.5, 0.0}, {40, 0.5, 0.0}},
  };
  OpRunner runner;
  for (auto const& g : grids)
    for (std::string tag : {"fe", "Fe", "ce", "Ce"})
      for (bool five : {false, true})
        for (int v : {0, 1}) {
          std::string name = tag.back() == 'e' && std::isupper(tag[0]) ? "ResizeNear_slice.tcm" : "ResizeNear_slice";
          if (five) name += ".5D";
          if (v) name += "^010";
          const std::string sig = name + "@" + tag + "*2.fi*" + (five ? "3" : "2");
          SCOPED_TRACE(std::string(g.name) + " " + sig);
          const auto vals = codes(count(g.in));
          const Axis b = {g.in[0], 1.0, 0.0};
          std::vector<OpTensor> ins = {halves_t(tag, g.in, vals)};
          if (five) ins.push_back(record(b));
          ins.push_back(record(g.h));
          ins.push_back(record(g.w));
          const auto r = runner.run(sig, ins, fp16_values::out_t(tag, {g.in[0], g.h.out, g.w.out, g.in[3]}));
          ASSERT_EQ(r.load, 0);
          ASSERT_EQ(r.status, 0);
          EXPECT_EQ(decode(r.elements), near_model(vals, g.in, b, g.h, g.w));
        }
}

// The outer record of the 5-D ops resamples the outermost dimension.
TEST(Fp16ResizeNearOp, TheFiveDimensionalOuterRecordResamplesBatches) {
  OpRunner runner;
  const Dims in = {2, 3, 4, 32};
  const auto vals = codes(count(in));
  const Axis b = {4, 0.5, 0.0}, h = {3, 1.0, 0.0}, w = {4, 1.0, 0.0};
  for (std::string tag : {"fe", "ce"}) {
    const auto r = runner.run("ResizeNear_slice.5D@" + tag + "*2.fi*3", {halves_t(tag, in, vals), record(b), record(h), record(w)},
                              fp16_values::out_t(tag, {4, 3, 4, 32}));
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(decode(r.elements), near_model(vals, in, b, h, w)) << tag;
  }
}

OpTensor out_ce(std::string tag, Dims d) { return fp16_values::out_t(std::move(tag), std::move(d)); }

TEST(Fp16ResizeNearOp, TheVtcmTwoTimesOpCopiesEachPixelToABlockOfFour) {
  OpRunner runner;
  const Dims in = {2, 5, 6, 40};
  const auto vals = codes(count(in));
  const Axis h = {10, 0.5, 0.0}, w = {12, 0.5, 0.0};
  const auto r = runner.run("ResizeNear_slice.tcm_special@Ce*2.fi*2", {halves_t("Ce", in, vals), record(h), record(w)},
                            out_ce("Ce", {2, 10, 12, 40}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(decode(r.elements), near_model(vals, in, {2, 1.0, 0.0}, h, w));
}

TEST(Fp16ResizeNearOp, TheVtcmTwoTimesOpRefusesOtherScales) {
  OpRunner runner;
  const Dims in = {1, 4, 4, 32};
  const auto vals = codes(count(in));
  struct Bad {
    Axis h, w;
  };
  for (Bad c : {Bad{{16, 0.25, 0.0}, {8, 0.5, 0.0}}, Bad{{8, 0.5, 0.0}, {4, 1.0, 0.0}}, Bad{{4, 1.0, 0.0}, {4, 1.0, 0.0}}}) {
    zp_test::LogCapture log(0);
    const auto r = runner.run("ResizeNear_slice.tcm_special@Ce*2.fi*2", {halves_t("Ce", in, vals), record(c.h), record(c.w)},
                              out_ce("Ce", {1, c.h.out, c.w.out, 32}));
    EXPECT_EQ(uint8_t(r.status), 7u);
    EXPECT_TRUE(log.contains("are not one half")) << c.h.scale << " " << c.w.scale;
  }
}

// ---- trilinear ----

std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = Float16(u(rng)).bits();
  return v;
}

struct Tri {
  int status = -1;
  std::vector<uint16_t> out;
};

Tri trilinear(OpRunner& runner, std::string const& tag, Dims const& in, std::vector<uint16_t> const& v, Dims const& od,
              float sh, float sw) {
  const std::string sig = tag == "ce" ? "ResizeTrilinear.fp16@ce*2.t*8" : "ResizeTrilinear.fp16.tcm@Ce*2.t*8";
  // Only the third and the fifth parameter are read: the others carry values
  // that would show if they were.
  const auto r = runner.run(sig, {halves_t(tag, in, v), nf(9), nf(9), nf(sh), nf(9), nf(sw), nf(9), nf(9), nf(9)},
                            fp16_values::out_t(tag, od));
  EXPECT_EQ(r.load, 0);
  return {r.status, decode(r.elements)};
}

uint16_t at(std::vector<uint16_t> const& v, Dims const& d, uint32_t b, uint32_t h, uint32_t w, uint32_t c) {
  return v[((b * d[1] + h) * d[2] + w) * d[3] + c];
}

TEST(Fp16ResizeTrilinearOp, ScalesOfOneGiveTheInputBack) {
  OpRunner runner;
  const Dims d = {2, 5, 6, 40};
  const auto v = moderate(count(d), 3);
  for (std::string tag : {"ce", "Ce"}) {
    const Tri t = trilinear(runner, tag, d, v, d, 1.0f, 1.0f);
    ASSERT_EQ(t.status, 0) << tag;
    EXPECT_EQ(t.out, v) << tag;
  }
}

// Half-pixel 2x on rows: output row 0 reads row 0 alone, row 5 (at 2.25) the
// last row with itself.
TEST(Fp16ResizeTrilinearOp, TheLastIndexRepeatsTheEdge) {
  OpRunner runner;
  const Dims in = {1, 3, 4, 32}, od = {1, 6, 4, 32};
  const auto v = moderate(count(in), 4);
  const Tri t = trilinear(runner, "ce", in, v, od, 0.5f, 1.0f);
  ASSERT_EQ(t.status, 0);
  for (uint32_t w = 0; w < 4; ++w)
    for (uint32_t c = 0; c < 32; ++c) {
      EXPECT_EQ(at(t.out, od, 0, 0, w, c), at(v, in, 0, 0, w, c));
      EXPECT_EQ(at(t.out, od, 0, 5, w, c), at(v, in, 0, 2, w, c));
    }
}

// A trilinear axis tap: c = fma(i + 0.5, s, -0.5) in binary32, negative, -0
// and NaN to +0; i0 = floor(c) kept below n, i1 = i0 + 1 kept below n; the
// fraction c - floor(c) (exact in binary32) and its complement 1 - f.
struct TriTap {
  uint32_t i0, i1;
  float f, g;
};
TriTap tri_tap(uint32_t i, float s, uint32_t n) {
  float c = std::fma(float(i) + 0.5f, s, -0.5f);
  if (!(c > 0.0f)) c = 0.0f;
  const float fl = std::floor(c);
  const uint32_t i0 = fl >= float(n - 1) ? n - 1 : uint32_t(fl);
  return TriTap{i0, std::min(i0 + 1, n - 1), c - fl, 1.0f - (c - fl)};
}

// One run of 2x5x7x40 to 2x8x4x20 (scales 5/8, 7/4, depth 39/19) on values
// of the seed.
struct TriRun {
  Dims in, od;
  float sh, sw, sd;
  std::vector<uint16_t> v;
  Tri t;
};
TriRun tri_run(OpRunner& runner, uint32_t seed) {
  TriRun r{{2, 5, 7, 40}, {2, 8, 4, 20}, 5.0f / 8, 7.0f / 4, float(39.0 / 19.0), {}, {}};
  r.v = moderate(count(r.in), seed);
  r.t = trilinear(runner, "ce", r.in, r.v, r.od, r.sh, r.sw);
  return r;
}

// The coordinates as the op forms them (binary32, fused), the blend in double:
// within one float16 unit.
TEST(Fp16ResizeTrilinearOp, EqualsADoubleModelWithinOneUnit) {
  OpRunner runner;
  const TriRun r = tri_run(runner, 5);
  ASSERT_EQ(r.t.status, 0);
  auto const& [in, od, sh, sw, sd, v, t] = r;
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t y = 0; y < od[1]; ++y)
      for (uint32_t x = 0; x < od[2]; ++x)
        for (uint32_t c = 0; c < od[3]; ++c) {
          const TriTap th = tri_tap(y, sh, in[1]), tw = tri_tap(x, sw, in[2]), td = tri_tap(c, sd, in[3]);
          double want = 0;
          for (int dh = 0; dh < 2; ++dh)
            for (int dw = 0; dw < 2; ++dw)
              for (int dd = 0; dd < 2; ++dd) {
                const double fh = th.f, fw = tw.f, fd = td.f;
                const double wgt = (dh ? fh : 1 - fh) * (dw ? fw : 1 - fw) * (dd ? fd : 1 - fd);
                want += wgt * value16(at(v, in, b, dh ? th.i1 : th.i0, dw ? tw.i1 : tw.i0, dd ? td.i1 : td.i0));
              }
          int e = 0;
          std::frexp(std::max(std::fabs(want), std::ldexp(1.0, -14)), &e);
          ASSERT_LE(std::fabs(value16(at(t.out, od, b, y, x, c)) - want), std::ldexp(1.0, e - 11))
              << b << "," << y << "," << x << "," << c;
        }
}

// The eight products in their order over the output's batches (the input's
// first od[0] batches).
std::vector<uint16_t> eight_terms(Dims const& in, Dims const& od, float sh, float sw, float sd,
                                  std::vector<uint16_t> const& v) {
  std::vector<uint16_t> want;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t y = 0; y < od[1]; ++y)
      for (uint32_t x = 0; x < od[2]; ++x)
        for (uint32_t c = 0; c < od[3]; ++c) {
          const TriTap h = tri_tap(y, sh, in[1]), w = tri_tap(x, sw, in[2]), d = tri_tap(c, sd, in[3]);
          auto E = [&](uint32_t hh, uint32_t ww, uint32_t dd) { return float(value16(at(v, in, b, hh, ww, dd))); };
          float s = d.f * (w.g * (h.g * E(h.i0, w.i0, d.i1)));
          s = std::fma(w.g * (h.g * E(h.i0, w.i0, d.i0)), d.g, s);
          s = std::fma(w.f * (h.g * E(h.i0, w.i1, d.i0)), d.g, s);
          s = std::fma(w.f * (h.g * E(h.i0, w.i1, d.i1)), d.f, s);
          s = std::fma(w.g * (h.f * E(h.i1, w.i0, d.i0)), d.g, s);
          s = std::fma(w.g * (h.f * E(h.i1, w.i0, d.i1)), d.f, s);
          s = std::fma(w.f * (h.f * E(h.i1, w.i1, d.i0)), d.g, s);
          s = std::fma(w.f * (h.f * E(h.i1, w.i1, d.i1)), d.f, s);
          want.push_back(round16(double(s)));
        }
  return want;
}

// The eight products in the stated order, bit for bit: coordinates
// fma(i + 0.5, s, -0.5) in single precision (negative, -0 and NaN to +0),
// i0 = floor(c) clamped, f = c - floor(c), g = 1 - f; then
// s = fd (gw (gh E001)), and seven fused steps; one rounding to float16.
TEST(Fp16ResizeTrilinearOp, TheEightTermsInTheirOrderBitForBit) {
  OpRunner runner;
  const TriRun r = tri_run(runner, 8);
  ASSERT_EQ(r.t.status, 0);
  auto const& [in, od, sh, sw, sd, v, t] = r;
  EXPECT_EQ(t.out, eight_terms(in, od, sh, sw, sd, v));
}

// The loop runs over the output's batches: fewer than the input has take the
// input's first batches.
TEST(Fp16ResizeTrilinearOp, FewerOutputBatchesTakeTheFirstInputBatches) {
  OpRunner runner;
  const Dims in = {3, 5, 7, 40};
  const auto v = moderate(count(in), 9);
  struct Case {
    Dims od;
    float sh, sw;
  };
  for (Case const& k : {Case{{1, 5, 7, 40}, 1.0f, 1.0f}, Case{{2, 8, 4, 20}, 5.0f / 8, 7.0f / 4}}) {
    const Tri t = trilinear(runner, "ce", in, v, k.od, k.sh, k.sw);
    ASSERT_EQ(t.status, 0) << k.od[0];
    const float sd = float(double(in[3] - 1) / double(k.od[3] - 1));
    EXPECT_EQ(t.out, eight_terms(in, k.od, k.sh, k.sw, sd, v)) << k.od[0];
  }
  // Scales of one into one batch: input batch 0 itself.
  const Tri t = trilinear(runner, "Ce", in, v, {1, 5, 7, 40}, 1.0f, 1.0f);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.out, std::vector<uint16_t>(v.begin(), v.begin() + count({1, 5, 7, 40})));
}

// One output slice of depth: it samples depth 0 (there is no spacing to
// divide by).
TEST(Fp16ResizeTrilinearOp, OneOutputSliceSamplesDepthZero) {
  OpRunner runner;
  const Dims in = {1, 3, 3, 8}, od = {1, 3, 3, 1};
  const auto v = moderate(count(in), 6);
  const Tri t = trilinear(runner, "ce", in, v, od, 1.0f, 1.0f);
  ASSERT_EQ(t.status, 0);
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(at(t.out, od, 0, h, w, 0), at(v, in, 0, h, w, 0));
}

TEST(Fp16ResizeTrilinearOp, MoreOutputBatchesThanInputAreStatusSeven) {
  OpRunner runner;
  const Dims in = {2, 3, 3, 8};
  zp_test::LogCapture log(0);
  const Tri t = trilinear(runner, "ce", in, moderate(count(in), 7), {3, 3, 3, 8}, 1.0f, 1.0f);
  EXPECT_EQ(uint8_t(t.status), 7u);
  EXPECT_TRUE(log.contains("resize trilinear fp16: output 3x3x3x8 does not go with input 2x3x3x8"));
}

}  // namespace
}  // namespace fp16_resize_near_test
}  // namespace ops_int_test
