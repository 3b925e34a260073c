// Float16 grid sampling of crouton images: the same output as the flat ops
// on the same image (each batch its own image), the flag-1 tie table, the
// depth-64 body equal to the general one, fetches that stay inside their
// block, and inputs with leading pads or disagreeing depths refused.
#include <gtest/gtest.h>

#include <cstring>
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
namespace fp16_grid_sample_crt_test {
namespace {

using namespace fp16_values;

// Vectors 0-8 of 32 equal words: spans, their reciprocals, origin, scales.
std::vector<int32_t> consts_table(float span_x, float span_y, float origin, float scale_x, float scale_y) {
  const float v[9] = {span_x, span_y, 0, 1.0f / span_x, 1.0f / span_y, 0, origin, scale_x, scale_y};
  std::vector<int32_t> w(9 * 32);
  for (unsigned k = 0; k < 9; ++k)
    for (unsigned l = 0; l < 32; ++l) std::memcpy(&w[k * 32 + l], &v[k], 4);
  return w;
}
std::vector<int32_t> usual(uint32_t H, uint32_t W, bool align) {
  return align ? consts_table(float(W) - 1, float(H) - 1, 0.0f, (float(W) - 1) / 2, (float(H) - 1) / 2)
               : consts_table(float(W), float(H), -0.5f, float(W) / 2, float(H) / 2);
}

struct Scene {
  Dims in;
  uint32_t Ho, Wo;
  bool align;
  int32_t pad;
  std::vector<uint16_t> img, grid;
  std::vector<int32_t> consts;
  std::vector<uint32_t> lead = {};  // leading pads of the crouton input
};

std::vector<uint16_t> finite(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-4.0, 4.0);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16(u(rng));
  return v;
}

Scene scene(Dims in, uint32_t Ho, uint32_t Wo, bool align, int32_t pad, uint32_t seed) {
  Scene s{in, Ho, Wo, align, pad, finite(count(in), seed), {}, usual(in[1], in[2], align)};
  std::mt19937 rng(seed + 7);
  std::uniform_real_distribution<double> u(-1.3, 1.3);
  for (uint32_t i = 0; i < in[0] * Ho * Wo * 2; ++i) {
    const uint32_t k = rng() % 8;
    s.grid.push_back(k == 0 ? uint16_t(rng() % 2 ? 0x0000 : 0x8000)
                            : k == 1 ? round16(2.0 * double(rng() % (in[2] + 2)) / in[2] - 1.0) : round16(u(rng)));
  }
  return s;
}

OpRunner::Result run(OpRunner& runner, std::string const& sig, Scene const& s, Dims out_dims = {}) {
  const auto tags = tags_of(sig);
  if (out_dims.empty()) out_dims = {s.in[0], s.Ho, s.Wo, s.in[3]};
  OpTensor ct = mask_t(0);
  ct.dims = {1, 1, 1, uint32_t(s.consts.size())};
  ct.elements = bytes_of(s.consts);
  std::vector<OpTensor> ins = {halves_t(tags[1], s.in, s.img, s.lead), halves_t(tags[2], {s.in[0], s.Ho, s.Wo, 2}, s.grid),
                               float_t(s.align ? 1.0f : 0.0f)};
  const bool flat = tags[1] == "fe" || tags[1] == "Fe";
  if (flat && sig.find("nearest") == std::string::npos) ins.push_back(mask_t(0));
  ins.push_back(mask_t(s.pad));
  ins.push_back(mask_t(0));
  ins.push_back(ct);
  return runner.run(sig, ins, out_t(tags[0], out_dims));
}

const char* const kMixes[] = {"fe.ce.fe", "fe.ce.Fe", "fe.Ce.fe", "fe.Ce.Fe", "Fe.ce.fe", "Fe.ce.Fe", "Fe.Ce.fe", "Fe.Ce.Fe"};

std::vector<std::string> signatures() {
  std::vector<std::string> r;
  for (const char* name : {"GridSample.nearest.hfcrt", "GridSample.nearest.hfcrt^010", "GridSample.d32align.hfcrt",
                           "GridSample.fp16.largeact.d32align.hfcrt"})
    for (const char* m : kMixes) r.push_back(std::string(name) + "@" + m + ".t.fi*3");
  return r;
}

TEST(Fp16GridSampleCrtSignatures, EveryMixIsACandidateOfTheLostRows) {
  std::set<std::string> want;
  for (auto const& sig : signatures()) {
    std::string name = sig.substr(0, sig.find('@'));
    if (name.find('^') != std::string::npos) name = name.substr(0, name.find('^'));
    want.insert("q::" + name + " " + sig);
  }
  EXPECT_EQ(registered_in("resize/fp16_grid_sample_crt.cpp"), want);
}

TEST(Fp16GridSampleCrt, CroutonAndFlatInputsOfOneImageAgreeBatchByBatch) {
  OpRunner runner;
  uint32_t seed = 1;
  for (auto const& sig : signatures()) {
    const bool nearest = sig.find("nearest") != std::string::npos;
    // The flag-1 ties differ from the flat ones outside zeros padding.
    const bool flag1 = sig.find("^010") != std::string::npos;
    for (uint32_t C : {3u, 40u, 64u})
      for (int32_t pad : {0, 1, 2, 6}) {
        if (flag1 && pad != 0) continue;
        const Scene s = scene({2, 9, 7, C}, 2, 37, pad == 2, pad, seed++);
        auto r = run(runner, sig, s);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        auto f = run(runner, nearest ? "GridSample.nearest@fe*3.t.fi*3" : "GridSample@fe*3.t.fi*4", s);
        ASSERT_EQ(f.status, 0);
        ASSERT_EQ(decode(r.elements), decode(f.elements)) << sig << " C " << C << " pad " << pad;
      }
  }
}

TEST(Fp16GridSampleCrt, EachBatchSamplesItsOwnImage) {
  OpRunner runner;
  // With aligned corners -1 and +1 are the first and last pixel centres: the
  // four corners of each batch's own 4 x 4 image.
  Scene s = scene({2, 4, 4, 32}, 1, 4, true, 1, 5);
  s.grid.clear();
  const uint32_t xs[4] = {0, 3, 0, 3}, ys[4] = {0, 0, 3, 3};
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t p = 0; p < 4; ++p) {
      s.grid.push_back(xs[p] ? 0x3C00 : 0xBC00);
      s.grid.push_back(ys[p] ? 0x3C00 : 0xBC00);
    }
  for (const char* sig : {"GridSample.d32align.hfcrt@fe.ce.fe.t.fi*3", "GridSample.nearest.hfcrt@fe.ce.fe.t.fi*3"}) {
    auto r = run(runner, sig, s);
    ASSERT_EQ(r.status, 0);
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), 2u * 4 * 32);
    for (uint32_t b = 0; b < 2; ++b)
      for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t c = 0; c < 32; ++c)
          ASSERT_EQ(got[(b * 4 + p) * 32 + c], s.img[((b * 4 + ys[p]) * 4 + xs[p]) * 32 + c]) << sig << " b " << b << " p " << p;
  }
}

TEST(Fp16GridSampleCrt, FlagOneTiesOnTheBinary32Fraction) {
  OpRunner runner;
  // One point, y on row 0 (scale_y = 0), ix = scale_x x g + scale_x with
  // aligned corners: the fraction is set by the scale.
  struct Case {
    uint16_t g;
    float scale;
    int32_t pad;
    uint32_t flag0_col, flag1_col;
  } cases[] = {
      {0x3C00, 1.25f, 1, 2, 2},      // 2.5, even: stays
      {0x3C00, 1.250025f, 1, 2, 2},  // 2.50005: still a tie in binary32
      {0x3C00, 1.25005f, 1, 2, 3},   // 2.5001: one half in float16, above the tie bound in binary32
      {0x3C00, 1.75f, 1, 4, 4},      // 3.5, odd: up
      {0x0000, 2.5f, 1, 3, 3},       // +0.0: up
      {0x8000, 2.5f, 1, 2, 2},       // -0.0: stays
      {0x3C00, 1.2499f, 1, 2, 2},    // 2.4998: below one half
      {0x3C00, 1.25005f, 0, 2, 2},   // zeros padding: the float16 test in both
      {0x3C00, 1.25005f, 7, 2, 3},   // another mode: the binary32 test, zeros padding
      {0x3C00, 1.25005f, 2, 2, 3},   // reflection (span 5 keeps 2.5001 in place)
  };
  for (auto const& c : cases) {
    Scene s{{1, 1, 6, 2}, 1, 1, true, c.pad, {}, {c.g, 0x3C00}, consts_table(5.0f, 1.0f, 0.0f, c.scale, 0.0f)};
    for (uint32_t i = 0; i < 12; ++i) s.img.push_back(round16(double(i + 1)));
    for (int flag : {0, 1}) {
      const std::string sig = flag ? "GridSample.nearest.hfcrt^010@fe.ce.fe.t.fi*3" : "GridSample.nearest.hfcrt@fe.ce.fe.t.fi*3";
      auto r = run(runner, sig, s);
      ASSERT_EQ(r.status, 0);
      const uint32_t col = flag ? c.flag1_col : c.flag0_col;
      EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{s.img[2 * col], s.img[2 * col + 1]}))
          << sig << " scale " << c.scale << " pad " << c.pad;
    }
  }
}

TEST(Fp16GridSampleCrt, DepthSixtyFourBodyEqualsTheGeneralBody) {
  OpRunner runner;
  // The first 64 channels of a 96-deep image (general body) against the
  // 64-deep image (its own body).
  for (int flag : {0, 1})
    for (int32_t pad : {0, 1, 2}) {
      Scene deep = scene({2, 5, 6, 96}, 3, 11, false, pad, 40 + pad);
      Scene s = deep;
      s.in[3] = 64;
      s.img.clear();
      for (uint32_t i = 0; i < count(deep.in); ++i)
        if (i % 96 < 64) s.img.push_back(deep.img[i]);
      const std::string sig = flag ? "GridSample.nearest.hfcrt^010@Fe.Ce.Fe.t.fi*3" : "GridSample.nearest.hfcrt@fe.ce.fe.t.fi*3";
      auto a = run(runner, sig, s), b = run(runner, sig, deep);
      ASSERT_EQ(a.status, 0);
      ASSERT_EQ(b.status, 0);
      const auto va = decode(a.elements), vb = decode(b.elements);
      std::vector<uint16_t> cut;
      for (uint32_t i = 0; i < vb.size(); ++i)
        if (i % 96 < 64) cut.push_back(vb[i]);
      EXPECT_EQ(va, cut) << flag << " " << pad;
    }
}

TEST(Fp16GridSampleCrt, LeadingPadsAndDisagreeingDepthsAreRefused) {
  OpRunner runner;
  for (auto lead : {std::vector<uint32_t>{0, 1, 0, 0}, std::vector<uint32_t>{0, 0, 2, 0}, std::vector<uint32_t>{0, 0, 0, 4}}) {
    Scene s = scene({1, 4, 5, 8}, 1, 3, false, 0, 3);
    s.lead = lead;
    for (const char* sig : {"GridSample.d32align.hfcrt@fe.ce.fe.t.fi*3", "GridSample.nearest.hfcrt^010@fe.ce.fe.t.fi*3"}) {
      zp_test::LogCapture log(0);
      auto r = run(runner, sig, s);
      EXPECT_EQ(uint8_t(r.status), 2u) << sig;
      EXPECT_TRUE(log.contains("leading padding")) << sig;
    }
  }
  const Scene s = scene({1, 4, 5, 8}, 1, 3, false, 0, 3);
  for (Dims out : {Dims{1, 1, 3, 16}, Dims{1, 1, 4, 8}}) {
    zp_test::LogCapture log(0);
    auto r = run(runner, "GridSample.nearest.hfcrt@fe.ce.fe.t.fi*3", s, out);
    EXPECT_EQ(uint8_t(r.status), 2u);
    EXPECT_TRUE(log.contains("do not agree"));
  }
}

// Direct call on one block: the pixel in block row 7, column 3 (its first
// channel is halfword 961) is read without leaving the block.
TEST(Fp16GridSampleCrt, TheLastOddColumnOfABlockIsFetchedInsideIt) {
  using fe = PlainFloat16Tensor;
  using ce = F16CroutonTensor;
  Tensors ts;
  auto& in = ts.make<ce>({1, 8, 4, 32});
  auto& grid = ts.make<fe>({1, 1, 1, 2});
  auto& out = ts.make<fe>({1, 1, 1, 32});
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& pad = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& unused = ts.make<Int32Tensor>({1, 1, 1, 1});
  const auto k = usual(8, 4, true);
  auto& consts = ts.make<Int32Tensor>({1, 1, 1, uint32_t(k.size())});
  std::memcpy(consts.raw_data(), k.data(), 4 * k.size());
  *static_cast<float*>(align.raw_data()) = 1.0f;
  *static_cast<int32_t*>(pad.raw_data()) = 0;
  const auto img = finite(8 * 4 * 32, 11);
  fill_blocks(in, img);
  // (+1, +1) with aligned corners: pixel (3, 7) exactly.
  const uint16_t g[2] = {0x3C00, 0x3C00};
  std::memcpy(grid.raw_data(), g, 4);
  const std::vector<uint16_t> want(img.begin() + (7 * 4 + 3) * 32, img.begin() + (7 * 4 + 4) * 32);
  ASSERT_EQ((gridsample_d32align_hf_crt2flat_impl<fe, ce, fe>(out, in, grid, align, pad, unused, consts)), 0);
  EXPECT_EQ(std::vector<uint16_t>(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t*>(out.raw_data()) + 32), want);
  for (int flag : {0, 1}) {
    std::memset(out.raw_data(), 0, 64);
    const auto st = flag ? gridsample_nearest_hf_crt2flat<fe, ce, fe, 1>(out, in, grid, align, pad, unused, consts)
                         : gridsample_nearest_hf_crt2flat<fe, ce, fe, 0>(out, in, grid, align, pad, unused, consts);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(std::vector<uint16_t>(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t*>(out.raw_data()) + 32), want);
  }
  auto const* tail = static_cast<uint8_t const*>(out.raw_data()) + 64;
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(tail[i], kCanary);
}

}  // namespace
}  // namespace fp16_grid_sample_crt_test
}  // namespace ops_int_test
