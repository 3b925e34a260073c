// The float16 crouton bilinear resize through the exported interface: each
// case of its kernel choice (told by its trace line) against a model written
// here on flat (b, h, w, d) values, the general path against a double model
// of its 32.32 positions, and the refused flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "ops/resize/fp16_resize_bilinear.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/ops/resize/bilinear16_pads.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_resize_bilinear_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::round16;
using fp16_values::value16;

float f(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
uint16_t h16(float v) { return Float16(v).bits(); }

std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = h16(u(rng));
  return v;
}

// Flat (b, h, w, d) input values.
struct Img {
  Dims d;
  std::vector<uint16_t> v;
  uint16_t at(uint32_t b, uint32_t h, uint32_t w, uint32_t c) const {
    return v[((b * d[1] + std::min(h, d[1] - 1)) * d[2] + std::min(w, d[2] - 1)) * d[3] + c];
  }
};

using Elem = std::function<uint16_t(Img const&, uint32_t b, uint32_t y, uint32_t x, uint32_t c)>;

std::vector<uint16_t> model(Img const& in, Dims const& od, Elem const& e) {
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t y = 0; y < od[1]; ++y)
      for (uint32_t x = 0; x < od[2]; ++x)
        for (uint32_t c = 0; c < od[3]; ++c) r.push_back(e(in, b, y, x, c));
  return r;
}

// Plain grids by n from column 0, start row s: single-precision steps, one
// rounding.
float row_value(Img const& in, uint32_t b, uint32_t r, uint32_t x, uint32_t n, uint32_t c) {
  const uint32_t j = std::min(x / n, in.d[2] - 1);
  const float a = f(in.at(b, r, j, c)), q = f(in.at(b, r, j + 1, c));
  if (n == 2 && x % 2 == 0) return a;
  return a + float(x % n) / float(n) * (q - a);
}
Elem upscale(uint32_t n, uint32_t s) {
  return [n, s](Img const& in, uint32_t b, uint32_t y, uint32_t x, uint32_t c) -> uint16_t {
    const uint32_t H = in.d[1];
    if (n == 2) {
      const uint32_t r = std::min(s + 4 * (y / 8) + (y % 8) / 2, H - 1);
      const float a = row_value(in, b, r, x, 2, c);
      return y % 2 == 0 ? h16(a) : h16(0.5f * (a + row_value(in, b, r + 1, x, 2, c)));
    }
    if (n == 4) {
      const uint32_t r = std::min(s + 2 * (y / 8) + (y % 8) / 4, H - 1), ph = y % 4;
      const float u = row_value(in, b, r, x, 4, c), w = row_value(in, b, r + 1, x, 4, c);
      return ph == 0 ? h16(u) : ph == 1 ? h16(0.75f * u + 0.25f * w) : ph == 2 ? h16(0.5f * (u + w)) : h16(0.25f * u + 0.75f * w);
    }
    const uint32_t r = std::min(s + y / 8, H - 1);
    const float a = row_value(in, b, r, x, 8, c), q = row_value(in, b, r + 1, x, 8, c);
    const float delta = 0.125f * (q - a);
    float acc = a;
    for (uint32_t t = 0; t < y % 8; ++t) acc += delta;
    return h16(acc);
  };
}

// Half-pixel x2 from the first row and column the codes give.
Elem half_pixel(uint32_t first_row, uint32_t first_col) {
  return [=](Img const& in, uint32_t b, uint32_t y, uint32_t x, uint32_t c) -> uint16_t {
    const uint32_t H = in.d[1], W = in.d[2];
    auto hz = [&](uint32_t r) {
      const uint32_t w = std::min(first_col + x / 2, W - 1), wp = w ? w - 1 : 0;
      const float a = f(in.at(b, r, wp, c)), m = f(in.at(b, r, w, c)), q = f(in.at(b, r, w + 1, c));
      return x % 2 == 0 ? h16(a + 0.75f * (m - a)) : h16(m + 0.25f * (q - m));
    };
    const uint32_t h = std::min(first_row + y / 2, H - 1);
    const uint16_t m = hz(h);
    if (y % 2 == 0) return h == 0 ? m : h16(f(hz(h - 1)) + 0.75f * (f(m) - f(hz(h - 1))));
    return h == H - 1 ? m : h16(f(m) + 0.25f * (f(hz(h + 1)) - f(m)));
  };
}

Elem subsample(uint32_t sr, uint32_t sc) {
  return [=](Img const& in, uint32_t b, uint32_t y, uint32_t x, uint32_t c) {
    return in.at(b, sr + 2 * y, (sc & ~1u) + 2 * x, c);
  };
}

int64_t fixed(float v) {
  const double p = double(v) * 4294967296.0;
  return int64_t(p < 0 ? std::ceil(p - 0.5) : std::floor(p + 0.5));
}

// The general path in F: positions start + 2^-22 + i step in 32.32, below 0
// read at 0 with weight 0; each fraction's top 23 bits (exact in either F);
// top = a + fx (b - a), bottom = d + fx (e - d), out = top (1 - fy) +
// bottom fy, unrounded.
template <class F>
std::vector<F> general_values(Img const& in, Dims const& od, float vs, float vo, float hs, float ho) {
  auto axis = [](int64_t p, uint32_t n, uint32_t& i0, uint32_t& i1, F& fr) {
    if (p < 0) p = 0;
    i0 = uint32_t(std::min<int64_t>(p >> 32, n - 1));
    i1 = std::min(i0 + 1, n - 1);
    fr = F((uint64_t(p) & 0xFFFFFFFFu) >> 9) / F(8388608.0);
  };
  std::vector<F> r;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t y = 0; y < od[1]; ++y)
      for (uint32_t x = 0; x < od[2]; ++x)
        for (uint32_t c = 0; c < od[3]; ++c) {
          uint32_t y0, y1, x0, x1;
          F fy, fx;
          axis(fixed(vo) + 1024 + int64_t(y) * fixed(vs), in.d[1], y0, y1, fy);
          axis(fixed(ho) + 1024 + int64_t(x) * fixed(hs), in.d[2], x0, x1, fx);
          auto v = [&](uint32_t h, uint32_t w) { return F(value16(in.at(b, h, w, c))); };
          const F top = v(y0, x0) + fx * (v(y0, x1) - v(y0, x0));
          const F bot = v(y1, x0) + fx * (v(y1, x1) - v(y1, x0));
          const F t1 = top * (F(1) - fy), t2 = bot * fy;
          r.push_back(t1 + t2);
        }
  return r;
}
std::vector<double> general_double(Img const& in, Dims const& od, float vs, float vo, float hs, float ho) {
  return general_values<double>(in, od, vs, vo, hs, ho);
}

// One float16 unit at x.
double unit(double x) {
  int e = 0;
  std::frexp(std::max(std::fabs(x), std::ldexp(1.0, -14)), &e);
  return std::ldexp(1.0, e - 11);
}

struct Outcome {
  int status = -1;
  std::vector<uint16_t> out;
  std::string kernel;
  bool both_flags = false;
};

Outcome run(OpRunner& runner, std::string const& sig, std::string const& tag, Img const& in, Dims const& od, float ac,
        float hp, float vs, float vo, float hs, float ho) {
  zp_test::LogCapture log(11);
  auto r = runner.run(sig, {halves_t(tag, in.d, in.v), nf(ac), nf(hp), nf(vs), nf(vo), nf(hs), nf(ho)},
                      fp16_values::out_t(tag, od));
  EXPECT_EQ(r.load, 0) << sig;
  Outcome a;
  a.status = r.status;
  a.out = decode(r.elements);
  const std::string key = "resize bilinear fp16 kernel: ";
  for (auto const& m : log.messages()) {
    const size_t p = m.text.find(key);
    if (p != std::string::npos) {
      a.kernel = m.text.substr(p + key.size());
      while (!a.kernel.empty() && a.kernel.back() == '\n') a.kernel.pop_back();
    }
  }
  a.both_flags = log.contains("Can not set both align_corners and half_pixels_centers for ResizeBilinear!");
  return a;
}

const char* const kSig[2][2] = {{"ResizeBilinear.fp16@ce*2.t*6", "ResizeBilinear.fp16.tcm@Ce*2.t*6"},
                                {"ResizeBilinear.fp16^010@ce*2.t*6", "ResizeBilinear.fp16.tcm^010@Ce*2.t*6"}};

TEST(Fp16ResizeBilinearSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const char* const rows[] = {
      "q::ResizeBilinear.fp16 ResizeBilinear.fp16@ce*2.t*6",
      "q::ResizeBilinear.fp16.tcm ResizeBilinear.fp16.tcm@Ce*2.t*6",
      // The op table's rows name the "^010" ops by their own names.
      "q::ResizeBilinear.fp16^010 ResizeBilinear.fp16^010@ce*2.t*6",
      "q::ResizeBilinear.fp16.tcm^010 ResizeBilinear.fp16.tcm^010@Ce*2.t*6",
      "q::ResizeBilinear.fp16.flat ResizeBilinear.fp16.flat@fe*2.t*3",
      "q::ResizeBilinear.fp16.flat.tcm ResizeBilinear.fp16.flat.tcm@Fe*2.t*3",
      "q::ArgmaxResize.f16.depth ArgmaxResize.f16.depth@fi.ce.fi.t*6",
      "q::ArgmaxResize.f16.depth.tcm ArgmaxResize.f16.depth.tcm@Fi.Ce.Fi.t*6",
  };
  EXPECT_EQ(registered_in("resize/fp16_resize_bilinear.cpp"), row_set(rows));
  // Typical ops: op flags 0x4.
  for (const char* row : rows) {
    const std::string sig = std::string(row).substr(std::string(row).find(' ') + 1);
    EXPECT_EQ(op_flags_of(sig, unsigned(fp16_values::tags_of(sig).size()) - 1), 0x4u) << sig;
  }
}

struct Case {
  const char* name;
  int flag;
  Dims in, out;
  float hp, vs, vo, hs, ho;
  const char* kernel;
  Elem elem;  // empty: the general path, checked against the double model
};

TEST(Fp16ResizeBilinearOp, EachCaseOfTheKernelChoiceEqualsItsModel) {
  const std::vector<Case> cases = {
      {"1x1", 0, {2, 1, 1, 40}, {2, 3, 5, 40}, 0, 3.0f, 0.0f, 3.0f, 0.0f, "1x1",
       [](Img const& in, uint32_t b, uint32_t, uint32_t, uint32_t c) { return in.at(b, 0, 0, c); }},
      {"x4", 0, {1, 3, 3, 40}, {1, 12, 11, 40}, 0, 0.25f, 0.0f, 0.25f, 0.0f, "x4", upscale(4, 0)},
      {"x2", 0, {2, 5, 4, 40}, {2, 10, 8, 40}, 0, 0.5f, 0.0f, 0.5f, 0.0f, "x2", upscale(2, 0)},
      {"x2 from row 1", 1, {1, 5, 4, 32}, {1, 8, 7, 32}, 0, 0.5f, 1.0f, 0.5f, 0.0f, "x2", upscale(2, 1)},
      {"hpc x2", 0, {1, 4, 5, 33}, {1, 8, 10, 33}, 1, 0.5f, -0.25f, 0.5f, -0.25f, "hpc x2", half_pixel(0, 0)},
      {"hpc x2, flag 1, 8 rows", 1, {2, 7, 5, 33}, {2, 14, 10, 33}, 1, 0.5f, -0.25f, 0.5f, -0.25f, "hpc x2 8row",
       half_pixel(0, 0)},
      {"hpc x2, flag 1, 4 rows", 1, {1, 2, 5, 33}, {1, 4, 10, 33}, 1, 0.5f, -0.25f, 0.5f, -0.25f, "hpc x2",
       half_pixel(0, 0)},
      {"hpc x2 slice from row 8", 1, {1, 12, 3, 32}, {1, 8, 6, 32}, 1, 0.5f, 3.75f, 0.5f, -0.25f, "hpc x2 8row",
       half_pixel(4, 0)},
      {"x8", 0, {1, 2, 2, 32}, {1, 16, 13, 32}, 0, 0.125f, 0.0f, 0.125f, 0.0f, "x8", upscale(8, 0)},
      {"xhalf", 0, {1, 8, 10, 32}, {1, 4, 5, 32}, 0, 2.0f, 0.0f, 2.0f, 0.0f, "xhalf", subsample(0, 0)},
      {"xhalf from (1, 2)", 0, {1, 9, 10, 32}, {1, 4, 4, 32}, 0, 2.0f, 1.0f, 2.0f, 2.0f, "xhalf", subsample(1, 2)},
      {"0.5 with a horizontal start", 0, {1, 5, 5, 32}, {1, 9, 9, 32}, 0, 0.5f, 0.0f, 0.5f, 0.25f, "general", {}},
      {"0.25 with a horizontal start", 0, {1, 3, 3, 32}, {1, 9, 9, 32}, 0, 0.25f, 0.0f, 0.25f, 0.5f, "general", {}},
      {"0.125 high, 0.5 wide", 0, {1, 2, 5, 32}, {1, 9, 9, 32}, 0, 0.125f, 0.0f, 0.5f, 0.0f, "general", {}},
      {"2.0 with half pixels", 0, {1, 8, 8, 32}, {1, 4, 4, 32}, 1, 2.0f, 0.5f, 2.0f, 0.5f, "general", {}},
      {"aligned corners 5x7 to 9x3", 1, {1, 5, 7, 40}, {1, 9, 3, 40}, 0, 0.5f, 0.0f, 3.0f, 0.0f, "general", {}},
      {"half pixels 3/7", 0, {2, 7, 6, 36}, {2, 3, 14, 36}, 1, 7.0f / 3, 0.6666667f, 3.0f / 7, -0.2857143f, "general",
       {}},
  };
  OpRunner runner;
  uint32_t seed = 10;
  for (auto const& c : cases)
    for (int tcm = 0; tcm < 2; ++tcm) {
      SCOPED_TRACE(std::string(c.name) + (tcm ? " tcm" : ""));
      const Img in{c.in, moderate(count(c.in), seed++)};
      const Outcome a = run(runner, kSig[c.flag][tcm], tcm ? "Ce" : "ce", in, c.out, 0, c.hp, c.vs, c.vo, c.hs, c.ho);
      ASSERT_EQ(a.status, 0);
      EXPECT_EQ(a.kernel, c.kernel);
      ASSERT_EQ(a.out.size(), count(c.out));
      if (c.elem) {
        EXPECT_EQ(a.out, model(in, c.out, c.elem));
        continue;
      }
      const auto want = general_double(in, c.out, c.vs, c.vo, c.hs, c.ho);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_LE(std::fabs(value16(a.out[i]) - want[i]), unit(want[i])) << "element " << i;
    }
}

// The general path's rounding points in single precision, bit for bit:
// positions from start + 2^-22 + i step in 32.32 (below 0 read at 0), each
// fraction's top 23 bits as (1 + f) - 1, top = a + fx (b - a), bottom = d +
// fx (e - d), out = top (1 - fy) + bottom fy, one rounding to float16.
std::vector<uint16_t> general_single(Img const& in, Dims const& od, float vs, float vo, float hs, float ho) {
  std::vector<uint16_t> want;
  for (float v : general_values<float>(in, od, vs, vo, hs, ho)) want.push_back(round16(double(v)));
  return want;
}

TEST(Fp16ResizeBilinearOp, TheGeneralPathRoundsOnceFromItsSinglePrecisionSteps) {
  OpRunner runner;
  struct G {
    Dims in, out;
    float hp, vs, vo, hs, ho;
  };
  const G gs[] = {{{1, 5, 7, 40}, {1, 9, 3, 40}, 0, 0.5f, 0.0f, 3.0f, 0.0f},
                  {{2, 7, 6, 36}, {2, 3, 14, 36}, 1, 7.0f / 3, 0.6666667f, 3.0f / 7, -0.2857143f},
                  {{1, 3, 3, 32}, {1, 9, 9, 32}, 0, 0.25f, 0.0f, 0.25f, 0.5f}};
  uint32_t seed = 31;
  for (G const& g : gs)
    for (int flag = 0; flag < 2; ++flag) {
      const Img in{g.in, moderate(count(g.in), seed++)};
      const Outcome a = run(runner, kSig[flag][0], "ce", in, g.out, 0, g.hp, g.vs, g.vo, g.hs, g.ho);
      ASSERT_EQ(a.status, 0);
      ASSERT_EQ(a.kernel, "general");
      EXPECT_EQ(a.out, general_single(in, g.out, g.vs, g.vo, g.hs, g.ho)) << "flag " << flag;
    }
}

// Inputs and outputs whose data starts inside a block (leading pads in
// height, width, depth, batch) on every path of the kernel choice: each
// logical element is the model's (the fixed-ratio paths' own, not the
// general path's), as on unpadded croutons.
TEST(Fp16ResizeBilinearOp, TensorsStartingInsideABlockTakeEveryPath) {
  struct P {
    const char* kernel;
    int flag;
    Dims in, out;
    float hp, vs, vo, hs, ho;
    Elem elem;  // empty: the general path's single-precision model
  };
  const P cases[] = {
      {"1x1", 0, {2, 1, 1, 40}, {2, 3, 5, 40}, 0, 3.0f, 0.0f, 3.0f, 0.0f,
       [](Img const& in, uint32_t b, uint32_t, uint32_t, uint32_t c) { return in.at(b, 0, 0, c); }},
      {"x4", 0, {1, 3, 3, 40}, {1, 12, 11, 40}, 0, 0.25f, 0.0f, 0.25f, 0.0f, upscale(4, 0)},
      {"x2", 0, {2, 5, 4, 40}, {2, 10, 8, 40}, 0, 0.5f, 0.0f, 0.5f, 0.0f, upscale(2, 0)},
      {"x2", 1, {1, 5, 4, 32}, {1, 8, 7, 32}, 0, 0.5f, 1.0f, 0.5f, 0.0f, upscale(2, 1)},
      {"hpc x2", 0, {1, 4, 5, 33}, {1, 8, 10, 33}, 1, 0.5f, -0.25f, 0.5f, -0.25f, half_pixel(0, 0)},
      {"hpc x2 8row", 1, {2, 7, 5, 33}, {2, 14, 10, 33}, 1, 0.5f, -0.25f, 0.5f, -0.25f, half_pixel(0, 0)},
      // Rows 3 .. 8 inside the input: the 8-row form's own step.
      {"hpc x2 8row", 1, {1, 12, 3, 32}, {1, 8, 6, 32}, 1, 0.5f, 3.75f, 0.5f, -0.25f, half_pixel(4, 0)},
      {"x8", 0, {1, 2, 2, 33}, {1, 16, 13, 33}, 0, 0.125f, 0.0f, 0.125f, 0.0f, upscale(8, 0)},
      {"xhalf", 0, {1, 9, 10, 32}, {1, 4, 5, 32}, 0, 2.0f, 1.0f, 2.0f, 2.0f, subsample(1, 2)},
      {"general", 0, {2, 7, 6, 36}, {2, 3, 14, 36}, 1, 7.0f / 3, 0.6666667f, 3.0f / 7, -0.2857143f, {}},
      {"general", 1, {1, 5, 7, 40}, {1, 9, 3, 40}, 0, 0.5f, 0.0f, 3.0f, 0.0f, {}},
  };
  uint32_t seed = 70;
  for (P const& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " flag " + std::to_string(c.flag));
    const Img in{c.in, moderate(count(c.in), seed++)};
    const auto want = c.elem ? model(in, c.out, c.elem) : general_single(in, c.out, c.vs, c.vo, c.hs, c.ho);
    const bilinear16_pads::Params p({0.0f, c.hp, c.vs, c.vo, c.hs, c.ho});
    zp_test::LogCapture log(11);
    bilinear16_pads::check_layouts<F16CroutonTensor>(
        c.in, c.out, in.v, want, [&](F16CroutonTensor& o, F16CroutonTensor const& i) {
          auto* fn = c.flag == 1 ? &fp16_resize_bilinear_opt<F16CroutonTensor, 1>
                                 : &fp16_resize_bilinear_opt<F16CroutonTensor, 0>;
          return fn(o, i, p[0], p[1], p[2], p[3], p[4], p[5]);
        });
    EXPECT_TRUE(log.contains(std::string("resize bilinear fp16 kernel: ") + c.kernel + "\n"));
  }
}

TEST(Fp16ResizeBilinearOp, PaddedTensorsKeepTheRefusalsThatGuardTheKernels) {
  const bilinear16_pads::Params p({0.0f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f});
  zp_test::LogCapture quiet(0);
  bilinear16_pads::check_refusals<F16CroutonTensor>([&](F16CroutonTensor& o, F16CroutonTensor const& i) {
    return fp16_resize_bilinear_opt<F16CroutonTensor, 0>(o, i, p[0], p[1], p[2], p[3], p[4], p[5]);
  });
}

// The last row of an aligned-corners resize reads the last input row: its
// corners are the input's.
TEST(Fp16ResizeBilinearOp, AlignedCornersKeepTheCorners) {
  OpRunner runner;
  const Img in{{1, 5, 7, 33}, moderate(5 * 7 * 33, 3)};
  const Outcome a = run(runner, kSig[0][0], "ce", in, {1, 9, 4, 33}, 1, 0, 0.5f, 0.0f, 2.0f, 0.0f);
  ASSERT_EQ(a.status, 0);
  for (uint32_t c = 0; c < 33; ++c) {
    EXPECT_EQ(a.out[c], in.at(0, 0, 0, c));
    EXPECT_EQ(a.out[(8 * 4 + 3) * 33 + c], in.at(0, 4, 6, c));
  }
}

TEST(Fp16ResizeBilinearOp, ScaleTwoCopiesEveryCode) {
  OpRunner runner;
  const Dims d = {1, 6, 8, 32};
  Img in{d, fp16_values::noise(count(d), 21)};
  in.v[0] = 0x7C01;  // a signalling NaN payload
  in.v[1] = 0x8000;
  const Outcome a = run(runner, kSig[0][0], "ce", in, {1, 3, 4, 32}, 0, 0, 2.0f, 0.0f, 2.0f, 0.0f);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.kernel, "xhalf");
  EXPECT_EQ(a.out, model(in, {1, 3, 4, 32}, subsample(0, 0)));
  EXPECT_EQ(a.out[0], 0x7C01);
  EXPECT_EQ(a.out[1], 0x8000);
}

TEST(Fp16ResizeBilinearOp, BothFlagsAreStatusSevenBeforeAnyKernel) {
  OpRunner runner;
  const Img in{{1, 4, 4, 32}, moderate(4 * 4 * 32, 4)};
  for (int flag = 0; flag < 2; ++flag) {
    const Outcome a = run(runner, kSig[flag][0], "ce", in, {1, 8, 8, 32}, 1, 1, 0.5f, -0.25f, 0.5f, -0.25f);
    EXPECT_EQ(uint8_t(a.status), 7u);
    EXPECT_TRUE(a.both_flags);
    EXPECT_EQ(a.kernel, "");
  }
}

// Called on its tensors: the refused flags leave every block as it was.
TEST(Fp16ResizeBilinearOp, BothFlagsWriteNothing) {
  Tensors ts;
  auto& in = ts.make<F16CroutonTensor>({1, 4, 4, 32});
  auto& out = ts.make<F16CroutonTensor>({1, 8, 8, 32});
  fp16_values::fill_blocks(in, moderate(4 * 4 * 32, 8));
  const std::vector<uint16_t> before(8 * 8 * 32, 0x5A5A);
  fp16_values::fill_blocks(out, before);
  auto scalar = [&](float v) -> PlainFloatTensor& {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  };
  zp_test::LogCapture log(0);
  EXPECT_EQ((fp16_resize_bilinear_opt<F16CroutonTensor, 0>(out, in, scalar(1), scalar(1), scalar(0.5f),
                                                           scalar(-0.25f), scalar(0.5f), scalar(-0.25f))),
            7);
  EXPECT_TRUE(log.contains("Can not set both align_corners and half_pixels_centers for ResizeBilinear!"));
  EXPECT_EQ(fp16_values::read_blocks(out), before);
  // The same call with one flag writes.
  EXPECT_EQ((fp16_resize_bilinear_opt<F16CroutonTensor, 0>(out, in, scalar(0), scalar(1), scalar(0.5f),
                                                           scalar(-0.25f), scalar(0.5f), scalar(-0.25f))),
            0);
  EXPECT_NE(fp16_values::read_blocks(out), before);
}

// Steps and starts that send positions far past the image read its edges.
TEST(Fp16ResizeBilinearOp, GridsPastTheImageReadItsEdges) {
  OpRunner runner;
  const Img in{{1, 3, 4, 32}, moderate(3 * 4 * 32, 5)};
  struct G {
    float vs, vo, hs, ho;
  };
  for (G g : {G{0.5f, 100.0f, 0.5f, 0.0f}, G{0.25f, 1e9f, 0.25f, 0.0f}, G{0.125f, 7.0f, 0.125f, 0.0f},
              G{2.0f, 50.0f, 2.0f, 60.0f}, G{0.5f, 1e30f, 0.5f, 1e30f}, G{1e30f, 0.0f, -1e30f, 0.0f},
              G{0.0f, 2.5f, 0.0f, 9.0f}}) {
    SCOPED_TRACE(std::to_string(g.vs) + " " + std::to_string(g.vo));
    const Outcome a = run(runner, kSig[0][0], "ce", in, {1, 5, 6, 32}, 0, 0, g.vs, g.vo, g.hs, g.ho);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.out.size(), 5u * 6 * 32);
    // Every output value is a value of the input's or between them.
    for (uint16_t h : a.out) {
      const double v = value16(h);
      EXPECT_TRUE(std::fabs(v) <= 4.0) << v;
    }
  }
}

// ---- the flat half-pixel op ----

// Output row R (and column) samples (R + 0.5) / n - 0.5 of the input: rows
// blended first in single precision, then columns, one rounding; a position
// below 0 reads column 0 alone.
std::vector<uint16_t> flat_model(Img const& in, uint32_t n, uint32_t r0, uint32_t rows) {
  const uint32_t H = in.d[1], W = in.d[2], D = in.d[3];
  std::vector<uint16_t> out;
  for (uint32_t b = 0; b < in.d[0]; ++b)
    for (uint32_t r = 0; r < rows; ++r) {
      const double p = (r0 + r + 0.5) / n - 0.5;
      const double fl = std::floor(p);
      const float fy = float(p - fl);
      const uint32_t ya = uint32_t(std::clamp<double>(fl, 0, H - 1)), yb = uint32_t(std::clamp<double>(fl + 1, 0, H - 1));
      auto v = [&](uint32_t x, uint32_t c) {
        const float a = f(in.at(b, ya, x, c));
        return a + fy * (f(in.at(b, yb, x, c)) - a);
      };
      for (uint32_t x = 0; x < n * W; ++x)
        for (uint32_t c = 0; c < D; ++c) {
          const double q = (x + 0.5) / n - 0.5;
          if (q < 0) {
            out.push_back(h16(v(0, c)));
            continue;
          }
          const uint32_t c0 = uint32_t(std::floor(q)), c1 = std::min(c0 + 1, W - 1);
          const float fx = float(q - std::floor(q));
          out.push_back(h16(v(c0, c) + fx * (v(c1, c) - v(c0, c))));
        }
    }
  return out;
}

TEST(Fp16ResizeBilinearFlatOp, TwoAndFourTimesEqualTheModelOnWholeImagesAndSlices) {
  OpRunner runner;
  struct C {
    uint32_t n, r0, rows;
  };
  uint32_t seed = 40;
  for (std::string tag : {"fe", "Fe"})
    for (C c : {C{2, 0, 10}, C{2, 4, 3}, C{2, 9, 1}, C{4, 0, 20}, C{4, 6, 5}, C{4, 19, 1}}) {
      SCOPED_TRACE(tag + " x" + std::to_string(c.n) + " from " + std::to_string(c.r0));
      const Img in{{2, 5, 6, 33}, moderate(2 * 5 * 6 * 33, seed++)};
      const Dims od = {2, c.rows, c.n * 6, 33};
      const std::string sig = tag == "fe" ? "ResizeBilinear.fp16.flat@fe*2.t*3" : "ResizeBilinear.fp16.flat.tcm@Fe*2.t*3";
      const auto r = runner.run(sig, {halves_t(tag, in.d, in.v), nf(7), nf(7), nf(float(c.r0))}, fp16_values::out_t(tag, od));
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      EXPECT_EQ(got, flat_model(in, c.n, c.r0, c.rows));
      // The first and last rows of the image: input rows 0 and 4 blended only along the row.
      if (c.r0 == 0 || c.r0 + c.rows == 5 * c.n) {
        const uint32_t y = c.r0 == 0 ? 0 : c.rows - 1, src = c.r0 == 0 ? 0 : 4;
        Img row{{1, 1, 6, 33}, {}};
        for (uint32_t x = 0; x < 6; ++x)
          for (uint32_t d = 0; d < 33; ++d) row.v.push_back(in.at(0, src, x, d));
        const auto want = flat_model(row, c.n, 0, 1);
        EXPECT_EQ(std::vector<uint16_t>(got.begin() + y * c.n * 6 * 33, got.begin() + (y + 1) * c.n * 6 * 33), want);
      }
    }
}

// First rows far past either end read the edge rows.
TEST(Fp16ResizeBilinearFlatOp, FirstRowsFarOutReadTheEdges) {
  OpRunner runner;
  const Img in{{1, 3, 4, 8}, moderate(96, 51)};
  for (float r0 : {1e30f, -1e30f, 4e9f}) {
    const auto r = runner.run("ResizeBilinear.fp16.flat@fe*2.t*3", {halves_t("fe", in.d, in.v), nf(0), nf(0), nf(r0)},
                              fp16_values::out_t("fe", {1, 2, 8, 8}));
    ASSERT_EQ(r.status, 0) << r0;
    Img row{{1, 1, 4, 8}, {}};
    for (uint32_t x = 0; x < 4; ++x)
      for (uint32_t d = 0; d < 8; ++d) row.v.push_back(in.at(0, r0 > 0 ? 2 : 0, x, d));
    const auto one = flat_model(row, 2, 0, 1);
    std::vector<uint16_t> want(one);
    want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(decode(r.elements), want) << r0;
  }
}

// An output width other than four times the input's is treated as 2x: the
// 2x rows (columns 0 to 2W, the last one repeating input column W - 1, like
// column 2W - 1) up to the output's width, no line, status 0.
TEST(Fp16ResizeBilinearFlatOp, OtherWidthsAreTreatedAsTwoTimes) {
  OpRunner runner;
  const Img in{{1, 3, 4, 8}, moderate(96, 50)};
  const auto twice = flat_model(in, 2, 0, 6);  // 8 columns per row
  for (uint32_t w : {4u, 6u, 9u, 12u}) {
    zp_test::LogCapture log(0);
    const auto r = runner.run("ResizeBilinear.fp16.flat@fe*2.t*3", {halves_t("fe", in.d, in.v), nf(0), nf(0), nf(0)},
                              fp16_values::out_t("fe", {1, 6, w, 8}));
    ASSERT_EQ(r.status, 0) << w;
    EXPECT_FALSE(log.contains("ERROR")) << w;
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), size_t{6} * w * 8);
    for (uint32_t y = 0; y < 6; ++y)
      for (uint32_t x = 0; x < std::min(w, 9u); ++x)
        for (uint32_t c = 0; c < 8; ++c)
          ASSERT_EQ(got[(y * w + x) * 8 + c], twice[(y * 8 + std::min(x, 7u)) * 8 + c]) << w << " " << y << " " << x;
  }
}

// ---- the arg-max resize ----

OpTensor labels_t(std::string tag, Dims d, std::vector<int32_t> const& v) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(d);
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// The 4x upscale of the scores (asymmetric, edges repeated) rounded to
// float16, then the first channel of the largest value.
std::vector<int32_t> argmax_model(Img const& in, std::vector<int32_t> const& coarse, uint32_t first, uint32_t rows,
                                  uint32_t cols) {
  const uint32_t H = in.d[1], W = in.d[2], D = in.d[3];
  std::vector<int32_t> out;
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < cols; ++x) {
      const uint32_t y = std::min(first + r / 4, H - 1), y1 = std::min(y + 1, H - 1);
      std::set<int32_t> seen;
      for (uint32_t c = 8 * (x / 32); c <= 8 * (x / 32) + 8; ++c) {
        seen.insert(coarse[y * W + std::min(c, W - 1)]);
        seen.insert(coarse[y1 * W + std::min(c, W - 1)]);
      }
      if (seen.size() == 1 && *seen.begin() != -1) {
        out.push_back(*seen.begin());
        continue;
      }
      const uint32_t c0 = std::min(x / 4, W - 1), c1 = std::min(c0 + 1, W - 1);
      const float wx = float(x % 4) / 4, wr = float(r % 4) / 4;
      int32_t best = 0;
      float bv = -INFINITY;
      for (uint32_t d = 0; d < D; ++d) {
        auto row = [&](uint32_t yy) {
          const float a = f(in.at(0, yy, c0, d));
          return a + wx * (f(in.at(0, yy, c1, d)) - a);
        };
        const float t = row(y), u = row(y1);
        const float v = f(h16(r % 4 == 2 ? 0.5f * (t + u) : (1 - wr) * t + wr * u));
        if (v > bv) best = int32_t(d), bv = v;
      }
      out.push_back(best);
    }
  return out;
}

struct ArgmaxRun {
  int status;
  std::vector<int32_t> labels;
};

ArgmaxRun run_argmax(OpRunner& runner, bool tcm, Img const& in, std::vector<int32_t> const& coarse, Dims const& od,
                     float ac, float hp, float p3, float p4) {
  const std::string ce = tcm ? "Ce" : "ce", fi = tcm ? "Fi" : "fi";
  const std::string sig = tcm ? "ArgmaxResize.f16.depth.tcm@Fi.Ce.Fi.t*6" : "ArgmaxResize.f16.depth@fi.ce.fi.t*6";
  const auto r = runner.run(sig,
                            {halves_t(ce, in.d, in.v), labels_t(fi, {1, in.d[1], in.d[2], 1}, coarse), nf(ac), nf(hp),
                             nf(p3), nf(p4), nf(0), nf(0)},
                            fp16_values::out_t(fi, od));
  EXPECT_EQ(r.load, 0);
  std::vector<int32_t> v(r.elements.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), r.elements.data(), r.elements.size());
  return {r.status, v};
}

TEST(Fp16ArgmaxResizeOp, LabelsEqualTheModelWithTiesAndTheCoarseShortcut) {
  OpRunner runner;
  const uint32_t H = 4, W = 20, D = 5;
  Img in{{1, H, W, D}, moderate(H * W * D, 60)};
  // Channels 1 and 3 equal and largest at input column 5: the lower index wins.
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 4; x < 7; ++x) {
      in.v[(y * W + x) * D + 1] = h16(7.0f);
      in.v[(y * W + x) * D + 3] = h16(7.0f);
    }
  // Coarse labels: columns 0-8 all 2 (group 0 takes the shortcut, whatever the
  // scores say), the rest distinct; a uniform -1 in group 2 is no label.
  std::vector<int32_t> coarse(H * W);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) coarse[y * W + x] = x <= 8 ? 2 : x >= 16 ? -1 : int32_t(100 + x + y);
  for (bool tcm : {false, true})
    for (uint32_t first : {0u, 1u}) {
      SCOPED_TRACE(std::string(tcm ? "tcm" : "ddr") + " from " + std::to_string(first));
      const uint32_t rows = 4 * (H - first);
      const ArgmaxRun a = run_argmax(runner, tcm, in, coarse, {1, rows, 4 * W, 1}, 0, 0, 4, float(first));
      ASSERT_EQ(a.status, 0);
      const auto want = argmax_model(in, coarse, first, rows, 4 * W);
      EXPECT_EQ(a.labels, want);
      EXPECT_EQ(a.labels[0], 2);
      if (first == 0) {
        EXPECT_EQ(a.labels[20], 2) << "the shortcut over the tied columns";
      }
    }
  // Without the shortcut the tie gives channel 1.
  std::vector<int32_t> mixed(H * W);
  for (uint32_t i = 0; i < H * W; ++i) mixed[i] = int32_t(i);
  const ArgmaxRun b = run_argmax(runner, false, in, mixed, {1, 4 * H, 4 * W, 1}, 0, 0, 4, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(b.labels, argmax_model(in, mixed, 0, 4 * H, 4 * W));
  EXPECT_EQ(b.labels[20], 1);
}

TEST(Fp16ArgmaxResizeOp, FlagsAndAZeroDivisorAreStatusSeven) {
  OpRunner runner;
  const Img in{{1, 2, 8, 4}, moderate(64, 61)};
  const std::vector<int32_t> coarse(16, 0);
  struct Bad {
    float ac, hp, p3;
    const char* line;
  };
  for (Bad c : {Bad{1, 0, 4, "Can not set either align_corners or half_pixels_centers for ResizeBilinear!"},
                Bad{0, 1, 4, "Can not set either align_corners or half_pixels_centers for ResizeBilinear!"},
                Bad{0, 0, 0, "a divisor below 1"}, Bad{0, 0, 0.25f, "a divisor below 1"}}) {
    zp_test::LogCapture log(0);
    const ArgmaxRun a = run_argmax(runner, false, in, coarse, {1, 8, 32, 1}, c.ac, c.hp, c.p3, 0);
    EXPECT_EQ(uint8_t(a.status), 7u) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace fp16_resize_bilinear_test
}  // namespace ops_int_test
