// ROI align: the derived signatures and size codes, the float reference
// against an exact float model, the crouton forms bit-exact against a model of
// their fixed-point steps, Pre + Post equal to the one-op form, and the
// refusals with their lines (earlier regions kept, nothing else written).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/resize/roi_align.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace roi_align_test {
namespace {

template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

OpTensor fi(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor ff(std::vector<float> v) { return tensor("ff", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor boxes(std::vector<float> v) { return tensor("ff", {1, 1, uint32_t(v.size() / 4), 4}, bytes_of(v)); }

TEST(RoiAlignSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  // 0x2 | n << 4 with n = 1 + inputs + 2 x outputs.
  EXPECT_EQ(registered("resize/roi_align.cpp"),
            (std::map<std::string, uint32_t>{{"RoiAlign@t*3.fi.t.fi*2", 0x92},
                                              {"RoiAlignPost@t*3.fi.t.fi*2.t.fi", 0xB2},
                                              {"RoiAlignPre@fi.t*3.fi*2.t*2", 0xA2}}));
  std::map<std::string, uint32_t> want;
  for (std::string t : {"cB", "CB", "cH", "CH"}) {
    want["RoiAlign@" + t + "*2.t.fi.t.fi*2"] = 0x92;
    want["RoiAlignPost@" + t + "*2.t.fi.t.fi*2.t.fi"] = 0xB2;
    want["RoiAlignPre@fi." + t + ".t*2.fi*2.t*2"] = 0xA2;
  }
  EXPECT_EQ(registered("resize/roi_align_opt.cpp"), want);
}

// ---- the models, from the stated steps ----

struct Geo {
  bool ok;
  float x1, y1, bw, bh;
  int32_t sh, sw;
};

Geo geo(float const* b, float hr, float wr, unsigned PH, unsigned PW, int32_t hs, int32_t ws) {
  const float x1 = b[0] * (1.0f / wr), y1 = b[1] * (1.0f / hr), x2 = b[2] * (1.0f / wr), y2 = b[3] * (1.0f / hr);
  if (x2 - x1 < 0.0f || y2 - y1 < 0.0f) return {false, 0, 0, 0, 0, 0, 0};
  const float rw = std::max(x2 - x1, 1.0f), rh = std::max(y2 - y1, 1.0f);
  Geo g{true, x1, y1, rw / float(PW), rh / float(PH), 0, 0};
  g.sh = hs > 0 ? hs : int32_t(std::ceil(g.bh));
  g.sw = ws > 0 ? ws : int32_t(std::ceil(g.bw));
  return g;
}

struct Tap {
  unsigned yl, xl, yh, xh;
  float w[4];
};

Tap tap(float y, float x, unsigned H, unsigned W) {
  if (y < -1.0f || y > float(H) || x < -1.0f || x > float(W)) return {0, 0, 0, 0, {0, 0, 0, 0}};
  const unsigned yi = y < 0 ? 0 : unsigned(y), xi = x < 0 ? 0 : unsigned(x);
  const float ly = y - float(yi), lx = x - float(xi), hy = 1.0f - ly, hx = 1.0f - lx;
  return {std::min(yi, H - 1), std::min(xi, W - 1), std::min(yi + 1, H - 1), std::min(xi + 1, W - 1),
          {hy * hx, hy * lx, ly * hx, ly * lx}};
}

struct Scene {
  uint32_t B, H, W, D, PH, PW;
  std::vector<float> rois;
  std::vector<int32_t> batch;
  float hr, wr;
  int32_t hs, ws;
  uint32_t R() const { return uint32_t(rois.size() / 4); }
};

std::vector<float> model_ref(Scene const& s, std::vector<float> const& f) {
  std::vector<float> out;
  for (uint32_t r = 0; r < s.R(); ++r) {
    const Geo g = geo(&s.rois[r * 4], s.hr, s.wr, s.PH, s.PW, s.hs, s.ws);
    const uint32_t n = uint32_t(s.batch[r]);
    const float sth = g.bh / float(g.sh), stw = g.bw / float(g.sw);
    for (uint32_t ph = 0; ph < s.PH; ++ph)
      for (uint32_t pw = 0; pw < s.PW; ++pw) {
        std::vector<float> acc(s.D, 0.0f);
        for (float y = g.y1 + float(ph) * g.bh + sth / 2.0f; y < g.y1 + float(ph + 1) * g.bh; y += sth)
          for (float x = g.x1 + float(pw) * g.bw + stw / 2.0f; x < g.x1 + float(pw + 1) * g.bw; x += stw) {
            const Tap t = tap(y, x, s.H, s.W);
            const unsigned ys[4] = {t.yl, t.yl, t.yh, t.yh}, xs[4] = {t.xl, t.xh, t.xl, t.xh};
            for (uint32_t c = 0; c < s.D; ++c)
              for (unsigned k = 0; k < 4; ++k)
                acc[c] = std::fma(t.w[k], f[((n * s.H + ys[k]) * s.W + xs[k]) * s.D + c], acc[c]);
          }
        for (uint32_t c = 0; c < s.D; ++c) out.push_back(acc[c] / float(g.sh * g.sw));
      }
  }
  return out;
}

std::vector<uint32_t> model_fixed(Scene const& s, std::vector<uint32_t> const& f, unsigned bits, int32_t zf,
                                  float sf, int32_t zo, float so) {
  const float K = bits == 8 ? 255.0f : 1024.0f, k = bits == 8 ? 1.0f / 255.0f : 1.0f / 1024.0f;
  const uint32_t top = bits == 8 ? 255 : 65535;
  std::vector<uint32_t> out;
  for (uint32_t r = 0; r < s.R(); ++r) {
    const Geo g = geo(&s.rois[r * 4], s.hr, s.wr, s.PH, s.PW, s.hs, s.ws);
    const uint32_t n = uint32_t(s.batch[r]);
    const uint32_t M = uint32_t(sf * k / float(g.sh * g.sw) / so * 2147483648.0f + 0.5f);
    for (uint32_t ph = 0; ph < s.PH; ++ph)
      for (uint32_t pw = 0; pw < s.PW; ++pw) {
        std::vector<uint32_t> acc(s.D, 0);
        for (int32_t iy = 0; iy < g.sh; ++iy)
          for (int32_t ix = 0; ix < g.sw; ++ix) {
            const float y = g.y1 + float(ph) * g.bh + (float(iy) + 0.5f) * g.bh / float(g.sh);
            const float x = g.x1 + float(pw) * g.bw + (float(ix) + 0.5f) * g.bw / float(g.sw);
            const Tap t = tap(y, x, s.H, s.W);
            uint32_t q[4], qs = 0;
            for (unsigned j = 0; j < 4; ++j) {
              const float p = t.w[j] * K;
              const float rq = std::trunc(p + (p < 0 ? -0.5f : 0.5f));
              q[j] = rq <= 0 ? 0 : rq >= float(top) ? top : uint32_t(rq);
              qs += q[j];
            }
            const unsigned ys[4] = {t.yl, t.yl, t.yh, t.yh}, xs[4] = {t.xl, t.xh, t.xl, t.xh};
            for (uint32_t c = 0; c < s.D; ++c) {
              for (unsigned j = 0; j < 4; ++j) acc[c] += q[j] * f[((n * s.H + ys[j]) * s.W + xs[j]) * s.D + c];
              acc[c] -= qs * uint32_t(zf);
            }
          }
        for (uint32_t c = 0; c < s.D; ++c) {
          int64_t p = (int64_t(int32_t(acc[c])) * int64_t(M) + (int64_t(1) << 30)) >> 31;
          p = std::min<int64_t>(std::max<int64_t>(p, INT32_MIN), INT32_MAX) + zo;
          out.push_back(uint32_t(std::min<int64_t>(std::max<int64_t>(p, 0), top)));
        }
      }
  }
  return out;
}

std::vector<uint8_t> code_bytes(std::vector<uint32_t> const& v, unsigned bits) {
  std::vector<uint8_t> b;
  for (uint32_t c : v) {
    b.push_back(uint8_t(c));
    if (bits == 16) b.push_back(uint8_t(c >> 8));
  }
  return b;
}
std::vector<uint32_t> codes_of(std::vector<uint8_t> const& b, unsigned bits) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i + bits / 8 <= b.size(); i += bits / 8) v.push_back(bits == 16 ? b[i] | b[i + 1] << 8 : b[i]);
  return v;
}

// Regions of every kind: inside, partly outside (extrapolating and past the
// far edges), zero-size, wholly outside, on the second image.
Scene scene() {
  Scene s{2, 5, 7, 40, 2, 3, {}, {}, 2.0f, 1.0f, 0, 2};
  s.rois = {0.5f, 1.0f, 5.0f, 8.0f,     // inside
            -1.0f, -2.0f, 3.0f, 6.0f,   // extrapolates below 0
            4.0f, 4.0f, 4.0f, 4.0f,     // zero size
            5.5f, 7.0f, 9.0f, 12.0f,    // past W and H
            20.0f, 30.0f, 22.0f, 33.0f, // wholly outside
            1.2f, 0.3f, 6.1f, 9.1f};
  s.batch = {0, 1, 0, 1, 0, 1};
  return s;
}

std::vector<OpTensor> roi_operands(Scene const& s) {
  return {boxes(s.rois), fi(s.batch), ff({s.hr, s.wr}), fi({s.hs}), fi({s.ws})};
}

TEST(RoiAlignReference, EqualsAnExactFloatModel) {
  OpRunner runner;
  for (int32_t hs : {0, 1, 3}) {
    Scene s = scene();
    s.hs = hs;
    std::vector<float> f(s.B * s.H * s.W * s.D);
    std::mt19937 rng(7 + hs);
    for (auto& v : f) v = float(int(rng() % 2001) - 1000) / 16.0f;
    auto ops = roi_operands(s);
    ops.insert(ops.begin(), tensor("ff", {s.B, s.H, s.W, s.D}, bytes_of(f)));
    const auto want = model_ref(s, f);
    auto r = runner.run("RoiAlign@t*3.fi.t.fi*2", ops, out_of("ff", {s.R(), s.PH, s.PW, s.D}));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(as<float>(r.elements), want) << hs;
    // Post runs the same body and does not read its table.
    ops.push_back(ff({-1.0f}));
    ops.push_back(fi({0}));
    r = runner.run("RoiAlignPost@t*3.fi.t.fi*2.t.fi", ops, out_of("ff", {s.R(), s.PH, s.PW, s.D}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(as<float>(r.elements), want) << hs;
  }
}

TEST(RoiAlignReference, TheStatedCases) {
  OpRunner runner;
  // Rows 0..3 of one column pair: f(y, x) = 10 y + x + 1; rows 2 and 3 of the
  // third case a step.
  const uint32_t H = 4, W = 2;
  std::vector<float> f(H * W);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) f[y * W + x] = float(10 * y + x + 1);
  auto run = [&](std::vector<float> const& feat, std::vector<float> box, int32_t hs, int32_t ws) {
    auto r = runner.run("RoiAlign@t*3.fi.t.fi*2",
                        {tensor("ff", {1, H, W, 1}, bytes_of(feat)), boxes(box), fi({0}), ff({1.0f, 1.0f}), fi({hs}),
                         fi({ws})},
                        out_of("ff", {1, 1, 1, 1}));
    EXPECT_EQ(r.status, 0);
    return as<float>(r.elements).at(0);
  };
  // y = -0.5: weights 1.5 and -0.5 on rows 0 and 1; x = 0.5 halves the columns.
  EXPECT_FLOAT_EQ(run(f, {0.0f, -1.0f, 0.0f, 0.0f}, 1, 1), 1.5f * 1.5f - 0.5f * 11.5f);
  // A zero-size box is one pixel wide and high: the sample at (y1 + 0.5, x1 + 0.5).
  EXPECT_FLOAT_EQ(run(f, {0.0f, 1.0f, 0.0f, 1.0f}, 1, 1), 0.5f * 11.5f + 0.5f * 21.5f);
  // Automatic counts: bin 2.3 gives ceilf = 3 samples at y = 0.383, 1.15, 1.917.
  std::vector<float> step(H * W, 0.0f);
  step[2 * W] = step[2 * W + 1] = 100.0f;
  const float y0 = 2.3f / 6.0f, y1 = 2.3f / 2.0f, y2 = 5.0f * 2.3f / 6.0f;
  auto row = [](float y) { return y < 1.0f ? 0.0f : y < 2.0f ? (y - 1.0f) * 100.0f : (3.0f - y) * 100.0f; };
  EXPECT_NEAR(run(step, {0.0f, 0.0f, 1.0f, 2.3f}, 0, 1), (row(y0) + row(y1) + row(y2)) / 3.0f, 1e-3f);
  // A sample past the far edge contributes nothing and still divides: 2 x 1
  // samples at y = 3.25 and 5.75 (beyond H = 4).
  EXPECT_FLOAT_EQ(run(f, {0.0f, 2.0f, 1.0f, 7.0f}, 2, 1), (0.5f * 31.0f + 0.5f * 32.0f) / 2.0f);
}

// ---- the crouton forms ----

struct Form {
  std::string t;
  unsigned bits;
};
const std::vector<Form> kForms = {{"cB", 8}, {"CB", 8}, {"cH", 16}, {"CH", 16}};

std::vector<uint32_t> feature_codes(Scene const& s, unsigned bits, uint32_t seed) {
  std::vector<uint32_t> f(s.B * s.H * s.W * s.D);
  std::mt19937 rng(seed);
  for (auto& v : f) v = bits == 8 ? rng() % 256 : rng() % 65536;
  return f;
}

TEST(RoiAlignCrouton, EveryFormIsTheFixedPointModel) {
  OpRunner runner;
  for (auto const& form : kForms)
    for (int32_t hs : {0, 2}) {
      Scene s = scene();
      s.hs = hs;
      const auto f = feature_codes(s, form.bits, form.bits + hs);
      const int32_t zf = form.bits == 8 ? 37 : 20000, zo = form.bits == 8 ? 100 : 30000;
      const float sf = 0.05f, so = 0.03f;
      auto ops = roi_operands(s);
      ops.insert(ops.begin(), tensor(form.t, {s.B, s.H, s.W, s.D}, code_bytes(f, form.bits), zf, sf));
      auto r = runner.run("RoiAlign@" + form.t + "*2.t.fi.t.fi*2", ops,
                          out_of(form.t, {s.R(), s.PH, s.PW, s.D}, zo, so));
      ASSERT_EQ(r.load, 0) << form.t;
      ASSERT_EQ(r.status, 0) << form.t;
      const auto got = codes_of(r.elements, form.bits);
      EXPECT_EQ(got, model_fixed(s, f, form.bits, zf, sf, zo, so)) << form.t << " " << hs;
      // Pooled codes, not a saturated block.
      EXPECT_GT(std::set<uint32_t>(got.begin(), got.end()).size(), 100u) << form.t;
    }
}

TEST(RoiAlignCrouton, MultipliersAtAndPast2To31ComeOutRight) {
  // Features step 600 over output step 1 with one sample: M = 600 / 255 x 2^31 > 2^31.
  OpRunner runner;
  Scene s{1, 3, 3, 3, 1, 1, {0.0f, 0.0f, 2.0f, 2.0f}, {0}, 1.0f, 1.0f, 1, 1};
  for (float sf : {0.01f, 255.0f, 300.0f}) {
    const std::vector<uint32_t> f = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                     28, 29, 30, 31, 32, 33, 34, 35, 36};
    auto ops = roi_operands(s);
    ops.insert(ops.begin(), tensor("cB", {1, 3, 3, 3}, code_bytes(f, 8), 10, sf));
    auto r = runner.run("RoiAlign@cB*2.t.fi.t.fi*2", ops, out_of("cB", {1, 1, 1, 3}, 0, 1.0f));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(codes_of(r.elements, 8), model_fixed(s, f, 8, 10, sf, 0, 1.0f)) << sf;
  }
  // M = 1.18 x 2^31: a positive sum stays positive and saturates at 255.
  std::vector<uint32_t> f(27, 14);
  auto ops = roi_operands(s);
  ops.insert(ops.begin(), tensor("cB", {1, 3, 3, 3}, code_bytes(f, 8), 10, 300.0f));
  auto r = runner.run("RoiAlign@cB*2.t.fi.t.fi*2", ops, out_of("cB", {1, 1, 1, 3}, 0, 1.0f));
  EXPECT_EQ(codes_of(r.elements, 8), (std::vector<uint32_t>{255, 255, 255}));
}

TEST(RoiAlignCrouton, PreThenPostEqualsRoiAlignAndSelectorZeroReadsTheFirstTable) {
  OpRunner runner;
  for (auto const& form : kForms) {
    Scene s = scene();
    s.hs = 2;  // every region the same counts, so that each can read table 0
    const auto f = feature_codes(s, form.bits, 3);
    const int32_t zf = form.bits == 8 ? 5 : 1000;
    const uint32_t words = s.PH * s.PW * 2 * 2 * 8 + 16;
    std::vector<OpTensor> in = {tensor(form.t, {s.B, s.H, s.W, s.D}, code_bytes(f, form.bits), zf, 0.02f),
                                boxes(s.rois),
                                fi(s.batch),
                                ff({s.hr, s.wr}),
                                fi({s.hs}),
                                fi({s.ws}),
                                ff({float(s.PH)}),
                                ff({float(s.PW)}),
                                ff({-1.0f}),
                                ff({0.0f})};
    const OpTensor out = result(form.t, {s.R(), s.PH, s.PW, s.D}, 9, 0.011f);
    const std::string pre = "RoiAlignPre@fi." + form.t + ".t*2.fi*2.t*2";
    const std::string post = "RoiAlignPost@" + form.t + "*2.t.fi.t.fi*2.t.fi";
    for (int sel : {8, 9}) {
      std::vector<ChainOp> ops = {
          {pre, {0, 1, 3, 4, 5, 6, 7}, result("fi", {s.R(), 1, 1, words})},
          {post, {0, 1, 2, 3, 4, 5, sel, output_of(0)}, out},
      };
      auto r = runner.run_chain(as_constants(in), ops);
      ASSERT_EQ(r.load, 0) << form.t;
      ASSERT_EQ(r.status, 0) << form.t << " " << sel;
      Scene want = s;
      if (sel == 9) {
        // Every region reads region 0's table: region 0's geometry, its own image.
        for (uint32_t k = 4; k < want.rois.size(); ++k) want.rois[k] = s.rois[k % 4];
      }
      EXPECT_EQ(codes_of(r.elements, form.bits), model_fixed(want, f, form.bits, zf, 0.02f, 9, 0.011f))
          << form.t << " " << sel;
      if (sel == 8) {
        auto one = runner.run("RoiAlign@" + form.t + "*2.t.fi.t.fi*2", {in[0], in[1], in[2], in[3], in[4], in[5]},
                              out);
        ASSERT_EQ(one.status, 0);
        EXPECT_EQ(one.elements, r.elements) << form.t;
      }
    }
  }
}

// ---- refusals ----

TEST(RoiAlignRefusals, NegativeSizesAndBadBatchesLogTheirLinesAnd255) {
  OpRunner runner;
  struct Case {
    std::string sig, line;
    std::vector<float> rois;
    std::vector<int32_t> batch;
  };
  const std::vector<float> neg = {1, 1, 3, 3, 4, 4, 2, 6};  // second region: x2 < x1
  const std::vector<float> good = {1, 1, 3, 3, 4, 4, 5, 6};
  const std::vector<Case> cases = {
      {"RoiAlign@t*3.fi.t.fi*2", "roi_align:89::ERROR:RoiAlign: Rois must have non negative size\n", neg, {0, 0}},
      {"RoiAlign@t*3.fi.t.fi*2", "roi_align:0::ERROR:RoiAlign: Batch indice out of range\n", good, {0, 1}},
      {"RoiAlign@t*3.fi.t.fi*2", "roi_align:0::ERROR:RoiAlign: Batch indice out of range\n", good, {0, -1}},
      {"RoiAlign@cB*2.t.fi.t.fi*2", "roi_align_opt:153::ERROR:RoiAlign: Rois must have non negative size\n", neg,
       {0, 0}},
      {"RoiAlign@cH*2.t.fi.t.fi*2", "roi_align_opt:157::ERROR:RoiAlign: Batch indice out of range\n", good, {0, 1}},
      {"RoiAlign@CB*2.t.fi.t.fi*2", "roi_align_opt:157::ERROR:RoiAlign: Batch indice out of range\n", good,
       {0, INT32_MIN}},
  };
  for (auto const& c : cases) {
    const std::string t = c.sig[c.sig.find('@') + 1] == 't' ? "ff" : c.sig.substr(c.sig.find('@') + 1, 2);
    zp_test::LogCapture log;
    auto r = runner.run(c.sig,
                        {tensor(t, {1, 8, 8, 4}, std::vector<uint8_t>(8 * 8 * 4 * element_bytes(t), 1)), boxes(c.rois),
                         fi(c.batch), ff({1.0f, 1.0f}), fi({1}), fi({1})},
                        out_of(t, {2, 2, 2, 4}));
    EXPECT_EQ(low_byte(r.status), 255u) << c.sig << " " << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.sig << " " << c.line;
  }
  // Pre and Post carry their own lines.
  zp_test::LogCapture log;
  std::vector<OpTensor> in = {tensor("cB", {1, 8, 8, 4}, std::vector<uint8_t>(256, 1)),
                              boxes(neg),
                              fi({0, 0}),
                              ff({1.0f, 1.0f}),
                              fi({1}),
                              fi({1}),
                              ff({2.0f}),
                              ff({2.0f}),
                              ff({-1.0f}),
                              tensor("fi", {2, 1, 1, 32}, bytes_of(std::vector<int32_t>(64, 0)))};
  auto r = runner.run_chain(as_constants(in), {{"RoiAlignPre@fi.cB.t*2.fi*2.t*2", {0, 1, 3, 4, 5, 6, 7},
                                                result("fi", {2, 1, 1, 32})}});
  EXPECT_EQ(low_byte(r.status), 255u);
  EXPECT_TRUE(log.contains("roi_align_opt:345::ERROR:RoiAlign: Rois must have non negative size\n"));
  r = runner.run_chain(as_constants(in), {{"RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", {0, 1, 2, 3, 4, 5, 8, 9},
                                           result("cB", {2, 2, 2, 4})}});
  EXPECT_EQ(low_byte(r.status), 255u);
  EXPECT_TRUE(log.contains("roi_align_opt:422::ERROR:RoiAlign: Rois must have non negative size\n"));
  in[1] = boxes(good);
  in[2] = fi({0, 3});
  r = runner.run_chain(as_constants(in), {{"RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", {0, 1, 2, 3, 4, 5, 8, 9},
                                           result("cB", {2, 2, 2, 4})}});
  EXPECT_EQ(low_byte(r.status), 255u);
  EXPECT_TRUE(log.contains("roi_align_opt:426::ERROR:RoiAlign: Batch indice out of range\n"));
}

TEST(RoiAlignRefusals, SelectorsPastTheTablesShortTablesAndBadRecordsGive255) {
  OpRunner runner;
  auto post = [&](float sel, OpTensor table) {
    return runner
        .run("RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi",
             {tensor("cB", {1, 4, 4, 2}, std::vector<uint8_t>(32, 7)), boxes({0, 0, 2, 2, 1, 1, 3, 3}), fi({0, 0}),
              ff({1.0f, 1.0f}), fi({1}), fi({1}), ff({sel}), table},
             out_of("cB", {2, 1, 1, 2}))
        .status;
  };
  // One record per region (1 x 1 cells, 1 x 1 samples): eight words.
  std::vector<float> rec(16, 0.0f);
  rec[4] = rec[12] = 1.0f;  // weight 1 on (0, 0)
  auto table = [](std::vector<float> const& w, uint32_t n, uint32_t per) {
    return tensor("fi", {n, 1, 1, per}, bytes_of(w));
  };
  EXPECT_EQ(post(-1.0f, table(rec, 2, 8)), 0);
  EXPECT_EQ(post(1.0f, table(rec, 2, 8)), 0);
  EXPECT_EQ(low_byte(post(2.0f, table(rec, 2, 8))), 255u);   // past the two tables
  EXPECT_EQ(low_byte(post(-2.0f, table(rec, 2, 8))), 255u);  // below -1
  EXPECT_EQ(low_byte(post(-1.0f, table(std::vector<float>(rec.begin(), rec.begin() + 8), 1, 8))), 255u);
  EXPECT_EQ(low_byte(post(-1.0f, table(std::vector<float>(14, 0.0f), 2, 7))), 255u);  // a run short of a record
  std::vector<int32_t> bad(16, 0);
  bad[2] = 4;  // y_high past H
  EXPECT_EQ(low_byte(post(-1.0f, tensor("fi", {2, 1, 1, 8}, bytes_of(bad)))), 255u);
  // Pre into a table with fewer runs than regions, or runs short of the records.
  auto pre = [&](std::vector<uint32_t> dims) {
    return runner
        .run("RoiAlignPre@fi.cB.t*2.fi*2.t*2",
             {tensor("cB", {1, 4, 4, 2}, std::vector<uint8_t>(32, 7)), boxes({0, 0, 2, 2, 1, 1, 3, 3}),
              ff({1.0f, 1.0f}), fi({2}), fi({1}), ff({1.0f}), ff({1.0f})},
             out_of("fi", dims))
        .status;
  };
  EXPECT_EQ(pre({2, 1, 1, 16}), 0);
  EXPECT_EQ(low_byte(pre({1, 1, 1, 16})), 255u);
  EXPECT_EQ(low_byte(pre({2, 1, 1, 15})), 255u);
}

TEST(RoiAlignRefusals, HugeSampleCountsAndMultipliersGive255) {
  OpRunner runner;
  auto run = [&](int32_t hs, float sf) {
    return runner
        .run("RoiAlign@cH*2.t.fi.t.fi*2",
             {tensor("cH", {1, 4, 4, 2}, std::vector<uint8_t>(64, 7), 0, sf), boxes({0, 0, 2, 2}), fi({0}),
              ff({1.0f, 1.0f}), fi({hs}), fi({INT32_MAX})},
             out_of("cH", {1, 1, 1, 2}))
        .status;
  };
  EXPECT_EQ(low_byte(run(2, 1.0f)), 255u);  // a region buffer past 32 bits
  // A box of infinite size: no automatic count.
  auto r = runner.run("RoiAlign@cB*2.t.fi.t.fi*2",
                      {tensor("cB", {1, 4, 4, 2}, std::vector<uint8_t>(32, 7)), boxes({0, 0, INFINITY, 2}), fi({0}),
                       ff({1.0f, 1.0f}), fi({1}), fi({0})},
                      out_of("cB", {1, 1, 1, 2}));
  EXPECT_EQ(low_byte(r.status), 255u);
  // M of 2^32 or more: features step 2^40 over output step 1.
  r = runner.run("RoiAlign@cB*2.t.fi.t.fi*2",
                 {tensor("cB", {1, 4, 4, 2}, std::vector<uint8_t>(32, 7), 0, 1099511627776.0f), boxes({0, 0, 2, 2}),
                  fi({0}), ff({1.0f, 1.0f}), fi({1}), fi({1})},
                 out_of("cB", {1, 1, 1, 2}));
  EXPECT_EQ(low_byte(r.status), 255u);
}

// Direct calls: a refused first region writes nothing; a refused second
// region keeps the first one's cells and writes none of its own.
TEST(RoiAlignRefusals, RefusedRegionsWriteNothing) {
  Tensors ts;
  auto& feat = ts.make<QUint8CroutonTensor>({1, 4, 4, 2}, 3, 0.1f);
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x)
      for (unsigned c = 0; c < 2; ++c) at(feat, 0, y, x, c) = uint8_t(10 * y + x + c);
  auto& out = ts.make<QUint8CroutonTensor>({2, 1, 1, 2}, 3, 0.1f);
  auto& regions = ts.make<PlainFloatTensor>({1, 1, 2, 4});
  auto& batch = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& ratios = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  auto& hs = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& ws = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(ratios, 0, 0, 0, 0) = at(ratios, 0, 0, 0, 1) = 1.0f;
  at(hs, 0, 0, 0, 0) = at(ws, 0, 0, 0, 0) = 1;
  const float rois[2][4] = {{0, 0, 2, 2}, {1, 1, 3, 3}};
  for (unsigned r = 0; r < 2; ++r)
    for (unsigned k = 0; k < 4; ++k) at(regions, 0, 0, r, k) = rois[r][k];
  at(batch, 0, 0, 0, 0) = 5;
  at(batch, 0, 0, 0, 1) = 0;
  auto align = [&] { return roi_align_qu8_qu16_impl<QUint8CroutonTensor, Tensor, Tensor>(out, feat, regions, batch, ratios, hs, ws); };
  EXPECT_EQ(align(), 255);
  EXPECT_TRUE(blocks_untouched(out));
  at(batch, 0, 0, 0, 0) = 0;
  at(batch, 0, 0, 0, 1) = 1;
  EXPECT_EQ(align(), 255);
  // Region 0 samples (1, 1): code 11 and 12; region 1 is left as it was.
  EXPECT_EQ(at(out, 0, 0, 0, 0), 11);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 12);
  EXPECT_EQ(at(out, 1, 0, 0, 0), kCanary);
  EXPECT_EQ(at(out, 1, 0, 0, 1), kCanary);
}

}  // namespace
}  // namespace roi_align_test
}  // namespace ops_int_test
